#pragma once
// The application menus (File and Help): labels from the active language's
// strings, each entry a short script that calls a page function or a bridge
// method, and does nothing while that function or method is missing; the
// entries that close the window do that themselves. Common entries have
// their usual keys (Ctrl+O, Ctrl+Q, F1, ...).
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/window/window.h"

namespace lt::app {

// The global object through which the page reaches the bridge:
// window.lumotrek.api.<method>(...).
inline constexpr const char* BRIDGE_OBJECT = "lumotrek";

// File and Help, labels looked up in `strings` (the string table of the
// active language) with the built-in defaults for missing keys.
std::vector<platform::Menu> build_menus(const Json& strings);

// Scripts that call window.<function>(args...) or the bridge method
// <method>(args...), guarded as above; `args` is a JSON array.
std::string page_call_script(const std::string& function, const Json& args = Json::array());
std::string bridge_call_script(const std::string& method, const Json& args = Json::array());

}  // namespace lt::app
