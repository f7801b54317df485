#pragma once
// The fresh files replace_file and replace_file_with write beside their
// target, and what is left of them when a process dies before its rename:
// ".NAME.lt-PID-XXXXXX" in the target's folder, hidden, with a suffix no
// reader takes for a photo, and named after the process that writes it, so
// that a later write into the folder can tell a dead process's leftover
// from a file another process is writing right now.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace lt {

// The mkstemp template of the fresh file for `target`. The name is cut so
// that the longest file names still leave room for the suffix.
std::string replace_temp_template(const std::filesystem::path& target);

// The process that wrote the fresh file named `name`, or nullopt when the
// name is no such file's.
std::optional<pid_t> replace_temp_owner(const std::string& name);

// Removes the fresh files in `dir` whose process no longer runs (never this
// process's, never another running one's) and returns how many. Each folder
// is looked at once a minute at most: a batch of photos pays for one look.
// Failures are ignored: a leftover that stays harms nothing.
int remove_dead_replace_leftovers(const std::filesystem::path& dir);

}  // namespace lt
