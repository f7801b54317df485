#pragma once
// A JSON document kept in one file that several threads and several
// processes change (the desktop window and a command-line job run at once).
// Every change is a read-modify-write that holds the in-process lock of the
// file and an advisory lock (flock) on "<file>.lock" beside it; the new text
// goes to a temporary name unique to the writer and is renamed over the
// file, so readers, who take no lock, always see a whole document.
#include <filesystem>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace lt {

// Holds both locks of one store file for a scope. Nesting on one thread is
// allowed (the inner one takes nothing more). Throws lt::Error when the lock
// file cannot be made or the lock is not granted within a few seconds.
class StoreLock {
public:
    explicit StoreLock(const std::filesystem::path& store_file);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    struct Entry;  // one per store file, kept for the process's life

private:
    Entry* entry_;
};

// Writes `text` to a temporary file beside `store_file` with a name unique
// to this writer, flushes it to disk and renames it over the store. Takes
// no lock: call it inside a StoreLock (or through update_json_store).
// Temporary files of this store left by writers that were killed are
// removed first.
// Creates the folder when needed; throws lt::Error on failure, leaving the
// old store intact.
void write_store_text(const std::filesystem::path& store_file, std::string_view text);

// The store's usual text: two-space indentation, non-ASCII kept as is.
std::string dump_store_json(const Json& doc);

// One read-modify-write of a store under its locks: `load` reads the current
// document (a store decides what a missing or damaged file gives), `change`
// edits it, `dump` makes the text that is written. Returns the written
// document. Failures of `change` or of writing reach the caller and leave the
// store as it was.
Json update_json_store(const std::filesystem::path& store_file, const std::function<Json()>& load,
                       const std::function<void(Json&)>& change,
                       const std::function<std::string(const Json&)>& dump = dump_store_json);

// Limits of a patch handed to a store from outside: deeper nesting or more
// text would make a store file that takes ages to write and to read back.
inline constexpr int kMaxPatchDepth = 64;
inline constexpr size_t kMaxPatchBytes = size_t{1} << 20;
// nullopt within the limits, else the German reason ("zu tief verschachtelt
// ...", "größer als 1 MiB").
std::optional<std::string> patch_limit_fault(const Json& patch);

}  // namespace lt
