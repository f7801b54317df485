#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/commands.h"
#include "base/json.h"

namespace lt::cli {

namespace {

constexpr const char* CALL_HELP =
    "usage: lumotrek call METHOD [ARG ...]\n"
    "       lumotrek call --list\n"
    "\n"
    "Calls one bridge method, the way the desktop window does, and prints its JSON\n"
    "result on one line. Each ARG is one JSON value: numbers and true/false as they\n"
    "are, text in double quotes (in the shell: '\"text\"'), objects as {...}.\n"
    "\n"
    "  --list     print the names of all bridge methods, one a line\n"
    "\n"
    "A job a call starts (animator_start_render, ...) is cancelled when the command\n"
    "ends; use the render, tourmap and heightanim commands to run jobs to the end.\n"
    "Exit status: 0 when a result was printed, 2 for an unknown method or an ARG\n"
    "that is not JSON, 1 when the call failed.\n";

// Jobs belong to the process that started them: a job a call started is
// cancelled as the command ends, waiting two seconds at most. One that does
// not stop in time is given up, and the process ends at once.
void stop_jobs_at_exit(lt::app::Api& api, int code) {
    if (api.abandon_jobs(std::chrono::milliseconds(2000))) return;
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

}  // namespace

std::optional<int> call_without_startup(const Args& args) {
    if (args.empty()) return std::nullopt;
    if (args[0] == "-h" || args[0] == "--help") {
        std::cout << CALL_HELP;
        return 0;
    }
    if (args[0] == "--list") {
        for (const auto& [name, handler] : lt::app::Api::methods()) std::cout << name << "\n";
        return 0;
    }
    return std::nullopt;
}

int cmd_call(lt::app::Api& api, const Args& args) {
    if (args.empty()) {
        std::cerr << CALL_HELP;
        return 2;
    }
    if (auto done = call_without_startup(args)) return *done;
    const std::string& method = args[0];
    if (!lt::app::Api::has_method(method)) {
        std::cerr << "lumotrek: unknown method: " << method << " (lumotrek call --list shows them)\n";
        return 2;
    }
    Json positional = Json::array();
    for (size_t i = 1; i < args.size(); ++i) {
        try {
            // Each argument sits one level down in the argument list.
            positional.push_back(lt::parse_json_within(args[i], lt::kMaxBridgeDepth - 1));
        } catch (const lt::JsonTooDeep& e) {
            std::cerr << "lumotrek: argument " << i << ": " << e.what() << "\n";
            return 2;
        } catch (const std::exception&) {
            std::cerr << "lumotrek: argument " << i << " is not JSON: " << args[i] << "\n";
            return 2;
        }
    }
    Json result;
    try {
        result = api.call(method, positional);
    } catch (const std::exception& e) {
        std::cerr << "lumotrek: " << method << " failed: " << first_line(e.what()) << "\n";
        stop_jobs_at_exit(api, 1);
        return 1;
    }
    std::cout << result.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    stop_jobs_at_exit(api, 0);
    return 0;
}

}  // namespace lt::cli
