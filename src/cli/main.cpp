// The `lumotrek` program: with no arguments the desktop window; `call` runs
// one bridge method; job commands run a render with a progress bar.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "app/startup.h"
#include "cli/commands.h"
#include "base/logger.h"

namespace {

std::string usage() {
    std::string text =
        "usage:\n"
        "  lumotrek                         open the desktop window\n"
        "  lumotrek call METHOD [ARG ...]   call a bridge method (each ARG is JSON; call --help)\n"
        "  lumotrek ui --browser [--port N] [--no-open]\n"
        "                                   the studio in the default web browser\n";
    for (const auto& c : lt::cli::job_commands()) text += std::string("  ") + c.usage + "\n";
    text += "\nEach command takes --help. LUMOTREK_DEBUG=1 shows the log on the terminal.\n";
    return text;
}

int run(const lt::cli::Args& args) {
    // Help and the method list need no support folder: nothing is created.
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        std::cout << usage();
        return 0;
    }
    if (!args.empty()) {
        const lt::cli::Args rest(args.begin() + 1, args.end());
        if (args[0] == "call")
            if (auto done = lt::cli::call_without_startup(rest)) return *done;
        for (const auto& c : lt::cli::job_commands()) {
            if (args[0] == c.name && c.help && lt::cli::wants_help(rest)) {
                std::cout << c.help();
                return 0;
            }
        }
    }
    // The terminal shows results, progress and the failure's first line; the
    // full log (warnings and traces included) is in app.log.
    const char* debug = std::getenv("LUMOTREK_DEBUG");
    if (!args.empty() && !(debug && std::string(debug) == "1"))
        lt::logger::set_stderr_level(spdlog::level::off);
    lt::app::startup();
    lt::app::Api api;
    if (args.empty()) return lt::app::run_window(api);
    std::string cmd = args[0];
    lt::cli::Args rest(args.begin() + 1, args.end());
    if (cmd == "call") return lt::cli::cmd_call(api, rest);
    if (cmd == "ui") return lt::cli::cmd_ui(api, rest);
    for (const auto& c : lt::cli::job_commands())
        if (cmd == c.name) return c.run(api, rest);
    std::cerr << "lumotrek: unknown command: " << cmd << "\n" << usage();
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // No input may end in std::terminate: whatever escapes is reported.
    try {
        return run(lt::cli::Args(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "lumotrek: " << lt::cli::first_line(e.what()) << "\n";
    } catch (...) {
        std::cerr << "lumotrek: unerwarteter Fehler\n";
    }
    return 1;
}
