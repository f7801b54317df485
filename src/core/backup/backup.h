#pragma once
// ZIP backups of photos and videos, taken before their metadata are written
// so that any write can be undone by hand. Photos, videos and RAW files are
// stored (they are compressed already) and copied in 8 MiB chunks, so files
// of any size take bounded memory and a cancel takes effect within one
// chunk; small compressible files (sidecars) are deflated; ZIP64 is used
// wherever sizes or offsets need it (core/backup/zip_writer.h).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace lt::backup {

inline constexpr size_t BACKUP_CHUNK_BYTES = 8 * 1024 * 1024;
// Archives kept in the backup folder (any whole *.zip there counts).
inline constexpr size_t BACKUP_KEEP = 20;

// The caller asked the backup to stop; the partial archive is gone.
class BackupCancelled : public Error {
public:
    explicit BackupCancelled(std::source_location where = std::source_location::current()) : Error("", where) {}
};

// The backup could not be written; no partial archive is left behind.
LT_DECLARE_ERROR(BackupError);

using CancelCheck = std::function<bool()>;
// (zero-based index among all given paths, number of given paths, base name)
using BackupProgress = std::function<void(size_t index, size_t total, const std::string& name)>;

// Copies the files that exist, in order, into a new archive
// "<label>_<YYYY-mm-dd_HHMMSS>.zip" (local time at the start) in
// `backup_dir`, created with its parents when missing. The archive is
// written under a temporary name carrying the process id and gets its
// final name only when complete; unfinished archives of processes that are
// gone are removed first. A second backup within the same second is
// named "...-2.zip", "...-3.zip". Entries are named by base name; a base
// name seen before becomes "name (2).jpg", "name (3).jpg". Missing files are
// skipped (no progress call) but still count in the index and total. After
// success only the newest BACKUP_KEEP archives of the folder stay.
// `should_cancel` is asked before every file and every chunk; true removes
// the partial archive and raises BackupCancelled. Any other failure removes
// the partial archive and raises BackupError. A failure inside `on_progress`
// is ignored. Returns the archive's path.
std::filesystem::path make_photo_backup(const std::vector<std::filesystem::path>& photo_paths,
                                        const std::filesystem::path& backup_dir, const std::string& label = "geotag",
                                        const CancelCheck& should_cancel = {}, const BackupProgress& on_progress = {});

// --- building blocks, public for tests ---

// "IMG_1.jpg" while unused, else "IMG_1 (2).jpg", "IMG_1 (3).jpg", ...;
// the chosen name is added to `used`.
std::string _unique_entry_name(const std::string& base, std::set<std::string>& used);
// Deletes all but the `keep` newest whole *.zip files of `dir` (by
// modification time); broken archives neither count nor go. Failures are
// ignored.
void _apply_retention(const std::filesystem::path& dir, size_t keep = BACKUP_KEEP);
// True when the file ends in a ZIP end record (ZIP64 included) that closes
// its central directory: a truncated or empty file is no whole archive.
bool _is_whole_archive(const std::filesystem::path& path);

}  // namespace lt::backup
