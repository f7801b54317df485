/*
 * Converts doubles to text and back without losing value or accepting half-read input. repr_double
 * takes the shortest round-trip digits and lays them out itself, round_decimal goes through
 * decimal text, and parse_double checks that the whole text was consumed. The three work
 * independently and share no state.
 */
#include "base/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lt {

std::string repr_double(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    // The shortest round-trip digits in exponent form, then laid out again.
    char sci[64];
    auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
    const bool negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    const size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits.push_back(c);
    const int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
    std::string out = negative ? "-" : "";
    // The exponent picks the layout. 13.12346 has digits "1312346" and exponent 1, so the point
    // goes after two digits; 0.0001 has digit "1" and exponent -4, so three zeros follow "0.".
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        } else {
            const size_t int_len = static_cast<size_t>(exp) + 1;
            // Too few digits for the integer part are padded: 1200 has digits "12" and exponent 3,
            // giving "12", two zeros and ".0".
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out + ebuf;
}

double round_decimal(double v, int digits) {
    if (!std::isfinite(v)) return v;
    // printf rounds the exact binary value correctly (ties to even).
    char buf[512];
    const int len = std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    double out = v;
    // snprintf returns the length it needed, so a result that did not fit is detected and v comes
    // back unrounded.
    if (len > 0 && static_cast<size_t>(len) < sizeof buf) std::from_chars(buf, buf + len, out);
    return out;
}

std::optional<double> parse_double(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    // from_chars accepts no leading "+", so it is removed here; the second check keeps "+-5" from
    // passing as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ptr != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero, overflow is no finite number.
        const double sign = text.front() == '-' ? -1.0 : 1.0;
        std::string copy(text);
        // from_chars reports overflow and underflow with the same error; strtod tells them apart
        // by returning infinity for overflow.
        const double big = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(big)) return std::nullopt;
        return sign * 0.0 + big;
    }
    // from_chars reads "nan" and "inf" successfully, so the finite check has to refuse them.
    if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace lt
