#pragma once
// Random values from the system's cryptographically strong source, for
// tokens and names that must not be guessable or collide.
#include <cstddef>
#include <string>

namespace lt {

// `n` random bytes. Throws lt::Error when the source is unavailable.
std::string random_bytes(std::size_t n);
// `digits` random lower-case hexadecimal digits.
std::string random_hex(std::size_t digits);

}  // namespace lt
