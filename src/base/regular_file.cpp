/*
 * Decides from a file's mode whether it may be read, and opens it only then. regular_file_problem
 * asks stat about the path; open_regular_file runs that check first, opens the path, and asks
 * fstat again about the descriptor it got. Both answers pass through the same mapping from mode or
 * errno to FileProblem.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lt {
namespace {

FileProblem problem_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return FileProblem::none;
    if (S_ISDIR(mode)) return FileProblem::folder;
    return FileProblem::not_regular;
}

// ELOOP, a loop of links, counts as missing because such a path leads to no file.
FileProblem problem_of_errno(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP ? FileProblem::missing : FileProblem::unreadable;
}

}  // namespace

FileProblem regular_file_problem(const std::filesystem::path& path) {
    if (path.empty()) return FileProblem::missing;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return problem_of_errno(errno);
    return problem_of_mode(st.st_mode);
}

int open_regular_file(const std::filesystem::path& path, FileProblem& problem) {
    problem = regular_file_problem(path);
    if (problem != FileProblem::none) return -1;
    // Non-blocking so that opening a pipe cannot wait for a writer; the
    // type is then checked on what was actually opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        problem = problem_of_errno(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        problem = FileProblem::unreadable;
    } else {
        problem = problem_of_mode(st.st_mode);
    }
    if (problem != FileProblem::none) {
        ::close(fd);
        return -1;
    }
    // The flags are read first so that only O_NONBLOCK is cleared. The caller then owns fd and has
    // to close it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace lt
