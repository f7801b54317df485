#pragma once
// Opening a file the user named only when it is a regular file. A device
// (/dev/zero reads until memory runs out), a named pipe (blocks forever),
// a socket or a folder is refused without being read, and without an open
// that could block. Every reader of user-named track files goes through
// this; each gives its own message for the problem.
#include <filesystem>

namespace lt {

enum class FileProblem {
    none,
    missing,      // nothing at the path (or a dangling link)
    folder,       // a folder
    not_regular,  // a device, pipe or socket
    unreadable,   // no permission, or the open failed otherwise
};

// The problem with reading `path` as a regular file (links followed), or
// none. Does not open it.
FileProblem regular_file_problem(const std::filesystem::path& path);

// Opens `path` read-only (close-on-exec, blocking reads) when it is a
// regular file, else returns -1 and sets `problem`. The type is checked on
// the opened descriptor, so a path swapped for a pipe after a check is
// still refused.
int open_regular_file(const std::filesystem::path& path, FileProblem& problem);

}  // namespace lt
