#include "platform/window/bridge_script.h"

#include "base/embedded_file.h"
#include "base/json.h"
#include "base/page_text.h"

// LT_BRIDGE_SCRIPT is the script's path (a compile definition).
LT_EMBED_FILE(lt_interface_bridge, LT_BRIDGE_SCRIPT)

namespace lt::platform {

namespace {

// The file is one function expression; its data goes in as the argument.
std::string with_data(const Json& config) {
    return std::string(embedded_text(lt_interface_bridge_begin, lt_interface_bridge_end)) + "(" +
           json_for_script(config) + ");\n";
}

}  // namespace

std::string message_bridge_script(const std::string& object_name, const std::string& handler,
                                  const std::vector<std::string>& methods) {
    return with_data({{"object", object_name}, {"methods", methods}, {"transport", "message"}, {"handler", handler}});
}

std::string http_bridge_script(const std::string& object_name, const std::string& api_base,
                               const std::vector<std::string>& methods) {
    return with_data({{"object", object_name}, {"methods", methods}, {"transport", "http"}, {"base", api_base}});
}

}  // namespace lt::platform
