#pragma once
// How version texts compare, for the tests.
#include "app/update_check.h"

namespace lt::app {

// The numbers of a version text: leading "v"/"V" removed, split at ".",
// each part the number of its leading digits (0 without any). "" gives {0}.
// Sequences compare element-wise; a prefix is the smaller.
std::vector<long long> _version_tuple(std::string_view version);

}  // namespace lt::app
