/*
 * Replaces the running command by the window program in the same directory, and comes back only to
 * report why that failed.
 */
#include "cli/window_exec.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/messages.h"

namespace lt::cli {

namespace fs = std::filesystem;

int exec_window_program(const std::vector<std::string>& files) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // Without a readable link the parent path is empty, and execv, which does not search PATH,
    // looks in the working directory.
    const fs::path program = (ec ? fs::path("lumotrek") : self).parent_path() / "lumotrek-window";
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    // These pointers reach into `args`, which must not change from here on.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Saved first, since later calls may overwrite errno.
    const std::string reason = std::strerror(errno);
    std::cerr << "lumotrek: "
              << Msg("cli.window_program_failed", {{"path", program.string()}, {"reason", reason}}).de() << "\n";
    return 1;
}

}  // namespace lt::cli
