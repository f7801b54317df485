#pragma once
// Digests of byte strings.
#include <string>
#include <string_view>

namespace lt {

// SHA-1 of `bytes` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

}  // namespace lt
