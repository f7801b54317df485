/*
 * Shortens access tokens so that text can be logged or shown. redact_token defines the short form,
 * and the other functions only find what to pass to it. redact_secrets first replaces the known
 * token wherever it stands, then redact_parameters handles the value of each access_token
 * parameter, which also catches tokens the caller does not know.
 */
#include "base/token.h"

#include <cctype>

#include "base/text.h"

namespace lt {

namespace {

constexpr std::string_view PUBLIC_PREFIX = "pk.";
constexpr size_t MIN_PUBLIC_LENGTH = 21;
constexpr size_t SHOWN_TAIL = 6;
constexpr size_t MIN_LENGTH_WITH_TAIL = 9;
// Mapbox tokens begin with their kind ("pk.", "sk.", "tk.").
constexpr size_t MAX_PREFIX_LETTERS = 4;

bool ends_value(char c) {
    switch (c) {
        case '&': case '"': case '\'': case ' ': case '\t': case '\n': case '\r':
        case '#': case ')': case ']': case '}': case '>': case ',': case '<':
            return true;
        default:
            return false;
    }
}

// Replaces the value of every access_token parameter.
std::string redact_parameters(std::string_view text) {
    static constexpr std::string_view key = "access_token";
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t k = text.find(key, pos);
        if (k == std::string_view::npos) break;
        size_t v = k + key.size();
        // URL parameter (access_token=...) or JSON member ("access_token":"...").
        size_t skip = v;
        // Accepts the closing quote of a JSON member name, then the separators in front of the
        // value.
        if (skip < text.size() && text[skip] == '"') ++skip;
        while (skip < text.size() && (text[skip] == ' ' || text[skip] == ':' || text[skip] == '=')) ++skip;
        // No separator follows, as in "access_tokens", so this is no parameter. The text is copied
        // up to here and the search goes on behind the name.
        if (skip == v || (skip == v + 1 && text[v] == '"')) {
            out.append(text.substr(pos, v - pos));
            pos = v;
            continue;
        }
        if (skip < text.size() && text[skip] == '"') ++skip;
        size_t end = skip;
        while (end < text.size() && !ends_value(text[end])) ++end;
        // Name and separators stay: "access_token=pk.abcdefghijk&x=1" becomes
        // "access_token=pk.…fghijk&x=1".
        out.append(text.substr(pos, skip - pos));
        out += redact_token(text.substr(skip, end - skip));
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

bool is_public_token(std::string_view token) {
    return starts_with(token, PUBLIC_PREFIX) && token.size() >= MIN_PUBLIC_LENGTH;
}

std::string redact_token(std::string_view token) {
    if (token.empty()) return {};
    // The kind of token stays readable: a secret "sk." token pasted by
    // mistake must not look like a public one.
    size_t letters = 0;
    while (letters < token.size() && letters < MAX_PREFIX_LETTERS &&
           std::isalpha(static_cast<unsigned char>(token[letters])))
        ++letters;
    // Letters count as a prefix only when a dot follows directly. In "hello.x" the count stops at
    // 4 before "o", so nothing of the start is shown.
    const bool has_prefix = letters > 0 && letters < token.size() && token[letters] == '.';
    std::string out = (has_prefix ? std::string(token.substr(0, letters + 1)) : std::string()) + "…";
    if (token.size() >= MIN_LENGTH_WITH_TAIL) out += token.substr(token.size() - SHOWN_TAIL);
    return out;
}

std::string redact_secrets(std::string_view text, std::string_view token) {
    std::string out(text);
    if (!token.empty()) {
        const std::string shown = redact_token(token);
        // A URL carries the token percent-encoded.
        for (const std::string& form : {std::string(token), percent_encode_component(token)}) {
            // The search resumes behind the inserted text, so a replacement is never searched
            // again and the loop ends.
            for (size_t at = out.find(form); at != std::string::npos; at = out.find(form, at + shown.size()))
                out.replace(at, form.size(), shown);
        }
    }
    // A value shortened above passes through redact_token once more; "pk.…fghijk" comes out the
    // same.
    return redact_parameters(out);
}

}  // namespace lt
