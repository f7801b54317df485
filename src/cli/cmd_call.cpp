#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli/commands.h"
#include "cli/help.h"
#include "base/json.h"

namespace lt::cli {

namespace {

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
        std::cout << command_help("call");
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
        std::cerr << command_help("call");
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
            std::cerr << "lumotrek: argument " << i << ": " << reason_text(e) << "\n";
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
