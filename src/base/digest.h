#pragma once
// Message digests used for cache names and content keys.
#include <string>
#include <string_view>

namespace lt {

// Lower-case hexadecimal SHA-1 of `bytes` (40 digits).
std::string sha1_hex(std::string_view bytes);

}  // namespace lt
