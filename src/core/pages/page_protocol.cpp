/*
 * Turns C++ values into script text and joins them into calls on the page's window object; nothing
 * is run here, the caller gets a string.
 */
#include "core/pages/page_protocol.h"

#include "base/page_text.h"

namespace lt::pages {

Arg::Arg(double v) : text_(js_number(v)) {}
Arg::Arg(int v) : text_(std::to_string(v)) {}
Arg::Arg(long long v) : text_(std::to_string(v)) {}
Arg::Arg(unsigned long v) : text_(std::to_string(v)) {}
Arg::Arg(bool v) : text_(v ? "true" : "false") {}

// The Raw tag selects the private constructor, which stores finished script text unchanged.
Arg Arg::fixed(double v, int decimals) { return Arg(Raw{}, fmt_fixed(v, decimals)); }

Arg Arg::json(const Json& v) { return Arg(Raw{}, json_for_script(v)); }

// For example, "showTime" with the arguments 3 and true gives "window.showTime(3, true)", without
// a closing semicolon.
std::string call(std::string_view function, std::initializer_list<Arg> args) {
    std::string out = "window.";
    out += function;
    out += '(';
    bool first = true;
    for (const Arg& a : args) {
        if (!first) out += ", ";
        out += a.text();
        first = false;
    }
    out += ')';
    return out;
}

std::string call_if_defined(std::string_view function, std::initializer_list<Arg> args) {
    return "if (typeof " + global(function) + " === 'function') " + call(function, args) + ";";
}

std::string global(std::string_view name) { return "window." + std::string(name); }

}  // namespace lt::pages
