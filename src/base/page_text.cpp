/*
 * Prepares values for insertion into HTML, CSS and script text. JSON is serialised first and then
 * escaped for a script element, while html_escape serves markup. The colour and number helpers
 * return text in a narrow, predictable form, replacing unusable input with a fallback or zero.
 */
#include "base/page_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace lt {

namespace {

std::string escape_for_script(const std::string& json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (size_t i = 0; i < json.size(); ++i) {
        // The cast is needed where char is signed: the byte 0xE2 would be negative there and miss
        // its case.
        const unsigned char c = static_cast<unsigned char>(json[i]);
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case 0xE2:
                // U+2028 / U+2029 are E2 80 A8 / E2 80 A9: line terminators
                // in older script grammars even inside string literals.
                if (i + 2 < json.size() && static_cast<unsigned char>(json[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(json[i + 2]) == 0xA8 ||
                     static_cast<unsigned char>(json[i + 2]) == 0xA9)) {
                    out += static_cast<unsigned char>(json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    // Skips the two bytes already covered by the escape; the loop's own step
                    // passes the first. Any other sequence starting with E2 is copied unchanged.
                    i += 2;
                } else {
                    out += static_cast<char>(c);
                }
                break;
            default: out += static_cast<char>(c);
        }
    }
    return out;
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// With the replace handler, invalid UTF-8 becomes the replacement character instead of making dump
// throw.
std::string json_for_script(const Json& value) {
    // Structural JSON characters never include the escaped ones, so they can
    // only occur inside strings, where \u escapes mean the same text.
    return escape_for_script(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A single pass keeps the "&" of an inserted entity from being escaped again. Both quote kinds are
// covered, so the result also fits inside quoted attributes.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

bool is_hex_color(std::string_view text) {
    // "#" plus three or six digits; forms with an alpha part, such as "#abcd", are refused.
    if (text.size() != 4 && text.size() != 7) return false;
    if (text[0] != '#') return false;
    for (size_t i = 1; i < text.size(); ++i)
        if (!is_hex_digit(text[i])) return false;
    return true;
}

// The fallback is returned unchecked, so the caller must pass a valid colour.
std::string safe_hex_color(std::string_view text, std::string_view fallback) {
    return std::string(is_hex_color(text) ? text : fallback);
}

std::string fmt_fixed(double value, int decimals) {
    // NaN and infinities print as zero, since "nan" or "inf" would not work as a size. A small
    // negative such as -0.04 with one decimal gives "-0.0", which loses its sign below.
    if (!std::isfinite(value)) value = 0.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string s(buf);
    // "-0.0" reads oddly in a label or a CSS size.
    if (s.size() > 1 && s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
}

std::string js_number(double value) {
    if (!std::isfinite(value)) return "0";
    if (value == 0.0) return "0";
    char buf[64];
    // to_chars ignores the locale, so the decimal mark is a point, and gives the shortest text
    // that reads back as the same double.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

}  // namespace lt
