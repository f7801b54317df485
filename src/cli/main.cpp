// The `lumotrek` program: with no arguments the desktop window; `call` runs
// one bridge method; job commands run a render with a progress bar.
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/frame.h"
#include "cli/commands.h"
#include "core/logger/logger.h"

namespace {

void usage() {
    std::cerr << "usage:\n"
                 "  lumotrek                         open the desktop window\n"
                 "  lumotrek call METHOD [ARG ...]   call a bridge method (each ARG is JSON)\n"
                 "  lumotrek ui --browser [--port N] [--no-open]\n"
                 "                                   the studio in the default web browser\n";
    for (const auto& c : lt::cli::job_commands()) std::cerr << "  " << c.usage << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    lt::cli::Args args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        usage();
        return 0;
    }
    // The terminal shows results and progress; the full log is in app.log.
    const char* debug = std::getenv("LUMOTREK_DEBUG");
    if (!args.empty() && !(debug && std::string(debug) == "1"))
        lt::logger::set_stderr_level(spdlog::level::warn);
    lt::app::startup();
    lt::app::Api api;
    if (args.empty()) return lt::app::run_window(api);
    std::string cmd = args[0];
    lt::cli::Args rest(args.begin() + 1, args.end());
    if (cmd == "call") return lt::cli::cmd_call(api, rest);
    if (cmd == "ui") return lt::cli::cmd_ui(api, rest);
    for (const auto& c : lt::cli::job_commands())
        if (cmd == c.name) return c.run(api, rest);
    std::cerr << "lumotrek: unknown command: " << cmd << "\n";
    usage();
    return 2;
}
