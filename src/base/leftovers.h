#pragma once
// Temporary files of writers that were killed mid-write. Every writer that
// may be killed while its file is unfinished puts its process id into the
// temporary name; the next start of the same operation removes the files
// whose process is gone. A file of a running process is never touched, so
// two instances (the window and a command-line job) can share a folder.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lt {

// True while a process with this id exists, whoever owns it.
bool process_running(pid_t pid);

// The process id a leftover's file name carries, or nullopt when the name
// is not one of the leftovers looked for.
using LeftoverOwner = std::function<std::optional<pid_t>(const std::string& name)>;

// Removes the regular files (links are not followed) directly in `dir`
// whose owner is a process that no longer runs. Failures are ignored: a
// leftover that stays is tried again next time. Returns the removed paths.
std::vector<std::filesystem::path> remove_leftovers(const std::filesystem::path& dir, const LeftoverOwner& owner);

// The process id in a name unique_temp_path() made: "<target>.<pid>.<n>.tmp"
// where <target> is `target_name`, or any name when `target_name` is empty.
std::optional<pid_t> unique_temp_owner(std::string_view name, std::string_view target_name = {});

// A decimal process id (digits only, no sign, no leading zero), or nullopt.
std::optional<pid_t> pid_of_text(std::string_view digits);

}  // namespace lt
