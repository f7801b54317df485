#pragma once
// The script that gives the interface page its bridge object, for both
// ways the page reaches the program: the desktop window's script messages
// and the browser interface's loopback server. One script, so the two
// answer a call the same way.
#include <string>
#include <vector>

namespace lt::platform {

// Posts {method, args} as JSON text to the window's script message handler
// `handler` and parses the reply.
std::string message_bridge_script(const std::string& object_name, const std::string& handler,
                                  const std::vector<std::string>& methods);
// POSTs the argument list to `api_base` + method and parses the answer.
std::string http_bridge_script(const std::string& object_name, const std::string& api_base,
                               const std::vector<std::string>& methods);

}  // namespace lt::platform
