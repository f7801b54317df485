#pragma once
// The one policy for the Mapbox access token: which tokens count as public
// tokens, and how a token appears wherever it could be read by someone else
// (log lines, error messages, page messages, job records). Nothing logs or
// shows a token except through these functions.
#include <string>
#include <string_view>

namespace lt {

// True for a public Mapbox token: it begins with "pk." and is longer than
// 20 characters. Secret ("sk.") and temporary tokens never go into a page.
bool is_public_token(std::string_view token);

// The token as logs and messages show it: its own kind prefix ("pk.",
// "sk.", "tk."; none when it has no such prefix), "…" and its last six
// characters; no last six for a token of 8 characters or fewer (they would
// be most of it); empty for an empty token.
std::string redact_token(std::string_view token);

// `text` with every occurrence of `token` (also percent-encoded) and the value of every
// access_token parameter (URL or JSON member, any token) replaced by its
// redact_token form. A value runs up to the next &, whitespace, quote,
// bracket, comma or '#'.
std::string redact_secrets(std::string_view text, std::string_view token = {});

}  // namespace lt
