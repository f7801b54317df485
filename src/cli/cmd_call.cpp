#include <iostream>

#include "cli/commands.h"

namespace lt::cli {

int cmd_call(lt::app::Api& api, const Args& args) {
    if (args.empty()) {
        std::cerr << "usage: lumotrek call METHOD [ARG ...]\n";
        return 2;
    }
    const std::string& method = args[0];
    if (!lt::app::Api::has_method(method)) {
        std::cerr << "lumotrek: unknown method: " << method << "\n";
        return 2;
    }
    Json positional = Json::array();
    for (size_t i = 1; i < args.size(); ++i) {
        try {
            positional.push_back(Json::parse(args[i]));
        } catch (const std::exception&) {
            std::cerr << "lumotrek: argument " << i << " is not JSON: " << args[i] << "\n";
            return 2;
        }
    }
    Json result;
    try {
        result = api.call(method, positional);
    } catch (const std::exception& e) {
        std::cerr << "lumotrek: " << method << " failed: " << e.what() << "\n";
        return 1;
    }
    std::cout << result.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    return 0;
}

}  // namespace lt::cli
