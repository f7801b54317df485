#pragma once
// Numbers as text in the forms the stored files and hashes use.
#include <optional>
#include <string>
#include <string_view>

namespace lt {

// The shortest text that reads back as the same double, in the form a
// general-purpose number printer uses: fixed notation with at least one
// digit after the point for magnitudes from 1e-4 up to below 1e16 (10.0,
// 13.12346, 0.0001), exponent notation with a sign and at least two
// exponent digits otherwise (3e-05, 1e+16); "0.0" and "-0.0" for zeros.
std::string repr_double(double v);

// `v` rounded to `digits` decimals by exact decimal rounding of its binary
// value, ties to even (2.675 -> 2.67), taken back as a double.
double round_decimal(double v, int digits);

// Text that reads as a finite number: surrounding white space and a leading
// "+" allowed, nothing else around it. nullopt for anything else, including
// "nan" and "inf".
std::optional<double> parse_double(std::string_view text);

}  // namespace lt
