#pragma once
// Writing values into generated page text. Names, colours and ids come from
// the user or from a track file; none of them may change what the page does.
// Every generator emits outside values through these helpers.
#include <string>
#include <string_view>

#include "base/json.h"

namespace lt {

// JSON text that is safe inside an inline <script>: '<', '>', '&', U+2028 and
// U+2029 are written as \u escapes, so "</script>" or "<!--" in a string can
// neither close the element nor end the script. Invalid UTF-8 is replaced
// instead of failing. Non-finite numbers become null.
std::string json_for_script(const Json& value);

// Text content and attribute values: & < > " ' escaped.
std::string html_escape(std::string_view text);

// True for "#rgb" and "#rrggbb" (hex digits of either case).
bool is_hex_color(std::string_view text);
// `text` when it is a hex colour, else `fallback`.
std::string safe_hex_color(std::string_view text, std::string_view fallback);

// Fixed decimals ("%.Nf"; round half to even on the binary value, as
// printf does). Non-finite values print as 0.
std::string fmt_fixed(double value, int decimals);
// Shortest round-trip decimal form for numbers written into script calls;
// non-finite values print as 0.
std::string js_number(double value);

}  // namespace lt
