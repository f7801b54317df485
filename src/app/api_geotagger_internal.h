#pragma once
// What the geotagger's bridge files share: reading their arguments and the
// form of registered paths.
#include <optional>
#include <string>

#include "base/json.h"

namespace lt::app {

// The i-th argument as a number, `def` when absent or null; raises lt::Error
// for anything else.
double _arg_number(const Json& args, size_t i, double def);
bool _arg_bool(const Json& args, size_t i, bool def);
// Registered paths are absolute, so a photo named by a relative path and by
// its full path is one photo, and no later child process sees a name that
// begins with a dash.
std::string _normal_path(const std::string& p);

Json _opt_num(const std::optional<double>& v);
Json _opt_text(const std::optional<std::string>& v);

}  // namespace lt::app
