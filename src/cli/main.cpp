// The `lumotrek` program: with no arguments, or with files, the desktop
// window; `call` runs one bridge method; job commands run a render with a
// progress bar.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/startup.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "base/logger.h"

namespace fs = std::filesystem;

namespace {

bool is_command(const std::string& word) { return lt::cli::find_command_doc(word) != nullptr; }

// `lumotrek help [COMMAND]`, and the manual page and completion script the
// build installs.
int cmd_help(const lt::cli::Args& args) {
    if (args.empty()) {
        std::cout << lt::cli::program_usage();
        return 0;
    }
    if (args[0] == "-h" || args[0] == "--help") {
        std::cout << lt::cli::command_help("help");
        return 0;
    }
    if (args[0] == "--man") {
        std::cout << lt::cli::manual_page();
        return 0;
    }
    if (args[0] == "--bash-completion") {
        std::cout << lt::cli::bash_completion();
        return 0;
    }
    if (const auto* doc = lt::cli::find_command_doc(args[0])) {
        std::cout << lt::cli::command_help(*doc);
        return 0;
    }
    std::cerr << "lumotrek help: unknown command: " << args[0] << "\nusage: " << lt::cli::usage_of("help") << "\n";
    return 2;
}

// The files of `lumotrek FILE ...`, made absolute (a window that is open
// already may run in another folder). Empty with `error` set when one is
// missing.
std::vector<std::string> window_files(const lt::cli::Args& args, std::string& error) {
    std::vector<std::string> out;
    bool options_done = false;
    for (const std::string& a : args) {
        if (!options_done && a == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && a.size() > 1 && a[0] == '-') {
            error = "unknown option: " + a;
            return {};
        }
        std::error_code ec;
        if (a.empty() || !fs::exists(a, ec)) {
            error = out.empty() && !options_done ? "unknown command or missing file: " + a : "no such file: " + a;
            return {};
        }
        out.push_back(fs::absolute(a, ec).lexically_normal().string());
    }
    return out;
}

int run(const lt::cli::Args& args) {
    // Help, the version and the method list need no support folder:
    // nothing is created.
    if (!args.empty()) {
        const lt::cli::Args rest(args.begin() + 1, args.end());
        if (args[0] == "-h" || args[0] == "--help") {
            std::cout << lt::cli::program_usage();
            return 0;
        }
        if (args[0] == "--version") {
            std::cout << lt::cli::version_text() << "\n";
            return 0;
        }
        if (args[0] == "help") return cmd_help(rest);
        if (args[0] == "call") {
            if (auto done = lt::cli::call_without_startup(rest)) return *done;
        } else if (is_command(args[0]) && lt::cli::wants_help(rest)) {
            std::cout << lt::cli::command_help(args[0]);
            return 0;
        }
    }
    std::vector<std::string> files;
    const bool window = args.empty() || !is_command(args[0]);
    if (window && !args.empty()) {
        std::string error;
        files = window_files(args, error);
        if (files.empty()) {
            std::cerr << "lumotrek: " << error << "\n(lumotrek --help lists the commands)\n";
            return 2;
        }
    }
    // The terminal shows results, progress and the failure's first line; the
    // full log (warnings and traces included) is in app.log.
    const char* debug = std::getenv("LUMOTREK_DEBUG");
    if (!window && !(debug && std::string(debug) == "1")) lt::logger::set_stderr_level(spdlog::level::off);
    lt::app::startup();
    lt::app::Api api;
    if (window) return lt::app::run_window(api, files);
    std::string cmd = args[0];
    lt::cli::Args rest(args.begin() + 1, args.end());
    if (cmd == "call") return lt::cli::cmd_call(api, rest);
    if (cmd == "ui") return lt::cli::cmd_ui(api, rest);
    for (const auto& c : lt::cli::job_commands())
        if (cmd == c.name) return c.run(api, rest);
    std::cerr << "lumotrek: unknown command: " << cmd << "\n(lumotrek --help lists the commands)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // No input may end in std::terminate: whatever escapes is reported.
    try {
        return run(lt::cli::Args(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "lumotrek: " << lt::cli::reason_text(e) << "\n";
    } catch (...) {
        std::cerr << "lumotrek: " << lt::cli::say("cli.unexpected") << "\n";
    }
    return 1;
}
