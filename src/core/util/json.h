#pragma once
// JSON values used across the system. Member order is kept everywhere, so
// documents read, patched and written again keep the order they had.
#include <nlohmann/json.hpp>

namespace lt {
using Json = nlohmann::ordered_json;
}
