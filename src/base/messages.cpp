/*
 * Looks up messages by id, fills their patterns in a language, and recovers a message from
 * finished German text. The area tables are joined once into one catalogue, and the lookup indexes
 * hold pointers into it, so it must stay unchanged after it is built. Filling goes from Msg::text
 * through find_message to fill_message, which asks each inserted value for its own text. Matching
 * runs the other way: German patterns are cut into pieces, fitted to the text, and the values
 * found are matched again as possible messages.
 */
#include "base/messages.h"

#include <cstdlib>
#include <unordered_map>

#include "base/messages_tables.h"

namespace lt {

// Msg holds MsgValues, so the nested one sits behind a pointer; copies of the value share the same
// constant message.
MsgValue::MsgValue(const Msg& nested) : nested_(std::make_shared<const Msg>(nested)) {}

MsgValue MsgValue::forms(std::string de, std::string en) {
    MsgValue v;
    v.de_ = std::move(de);
    v.en_ = std::move(en);
    return v;
}

std::string MsgValue::text(Lang lang) const {
    if (nested_) return nested_->text(lang);
    return lang == Lang::de ? de_ : en_;
}

std::string Msg::text(Lang lang) const {
    const MessageEntry* entry = find_message(id);
    if (!entry) return id;
    return fill_message(lang == Lang::de ? entry->de : entry->en, args, lang);
}

namespace messages {

// The order matters for duplicates: both indexes keep the first entry they meet for an id or a
// text.
const std::vector<const std::vector<MessageEntry>*>& area_tables() {
    static const std::vector<const std::vector<MessageEntry>*> all = {
        &frame_messages(), &track_messages(), &render_messages(), &route_messages(),
        &geotag_messages(), &map_messages(), &cli_messages(), &batch_messages()};
    return all;
}

}  // namespace messages

const std::vector<MessageEntry>& message_catalogue() {
    static const std::vector<MessageEntry> all = [] {
        std::vector<MessageEntry> out;
        for (const auto* table : messages::area_tables())
            out.insert(out.end(), table->begin(), table->end());
        return out;
    }();
    return all;
}

const MessageEntry* find_message(std::string_view id) {
    static const std::unordered_map<std::string_view, const MessageEntry*> index = [] {
        std::unordered_map<std::string_view, const MessageEntry*> out;
        // The keys are views of the tables' string literals and the values point into the static
        // catalogue, so both outlive the index.
        for (const MessageEntry& e : message_catalogue()) out.emplace(e.id, &e);
        return out;
    }();
    auto it = index.find(id);
    return it == index.end() ? nullptr : it->second;
}

std::string fill_message(std::string_view pattern, const MsgArgs& args, Lang lang) {
    std::string out;
    out.reserve(pattern.size() + 32);
    for (size_t i = 0; i < pattern.size();) {
        char c = pattern[i];
        // Doubled braces are handled before placeholders, so "{{" gives one "{" and opens no name.
        if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
            out += c;
            i += 2;
            continue;
        }
        if (c == '{') {
            size_t close = pattern.find('}', i + 1);
            if (close != std::string_view::npos) {
                std::string_view name = pattern.substr(i + 1, close - i - 1);
                const MsgValue* value = nullptr;
                // The search runs to the end, so the last of several values with the same name
                // counts. Inserted text goes straight to the output and is not scanned for braces.
                for (const auto& [n, v] : args)
                    if (n == name) value = &v;
                if (value) {
                    out += value->text(lang);
                    i = close + 1;
                    continue;
                }
            }
        }
        // A brace without a closing partner or with an unknown name is copied like any other
        // character, which leaves the placeholder readable in the result.
        out += c;
        ++i;
    }
    return out;
}

namespace {

struct Piece {
    bool value;
    std::string_view text;  // literal text, or the value's name
};

// Cuts "Fehler: {path}: {reason}" into "Fehler: ", path, ": " and reason. The pieces are views, so
// the pattern must outlive them. An unclosed brace ends the search and stays in the trailing
// literal.
std::vector<Piece> pieces_of(std::string_view pattern) {
    std::vector<Piece> out;
    size_t start = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') continue;
        size_t close = pattern.find('}', i + 1);
        if (close == std::string_view::npos) break;
        if (i > start) out.push_back({false, pattern.substr(start, i - start)});
        out.push_back({true, pattern.substr(i + 1, close - i - 1)});
        start = close + 1;
        i = close;
    }
    if (start < pattern.size()) out.push_back({false, pattern.substr(start)});
    return out;
}

// Values take the shortest text that lets the rest match.
bool match_pieces(const std::vector<Piece>& pieces, size_t k, std::string_view text, MsgArgs& args) {
    if (k == pieces.size()) return text.empty();
    const Piece& p = pieces[k];
    if (!p.value) {
        if (text.substr(0, p.text.size()) != p.text) return false;
        return match_pieces(pieces, k + 1, text.substr(p.text.size()), args);
    }
    // A value at the end takes all the remaining text, even when that is empty.
    if (k + 1 == pieces.size()) {
        args.emplace_back(std::string(p.text), std::string(text));
        return true;
    }
    // The next piece is fixed text (values never touch): try its places.
    const std::string_view next = pieces[k + 1].text;
    // Each failed try removes its value again, so args is back to its earlier state when false is
    // returned. With "Schreibfehler: {path} ({reason})" and "Schreibfehler: a (b) (c)", path is
    // "a"; reason first tries "b", which leaves " (c)" over, and then settles on "b) (c".
    for (size_t len = text.find(next); len != std::string_view::npos; len = text.find(next, len + 1)) {
        args.emplace_back(std::string(p.text), std::string(text.substr(0, len)));
        if (match_pieces(pieces, k + 1, text.substr(len), args)) return true;
        args.pop_back();
    }
    return false;
}

std::optional<Msg> match_message(std::string_view german, int depth);

// A matched value that is itself a message of the catalogue is kept as
// that message, so that it follows the language of the whole.
void nest_values(Msg& msg, int depth) {
    for (auto& [name, value] : msg.args) {
        const std::string text = value.text(Lang::de);
        if (auto inner = match_message(text, depth + 1)) value = MsgValue(*inner);
    }
}

// Texts with less than this much fixed text ("{a}: {b}") would match
// nearly anything.
constexpr size_t MIN_LITERAL = 4;

std::optional<Msg> match_message(std::string_view german, int depth) {
    // The depth limit ends the recursion through nest_values: values up to three levels below the
    // outer message are matched, deeper ones stay plain text.
    if (depth > 3 || german.empty()) return std::nullopt;
    std::optional<Msg> best;
    size_t best_literal = 0;
    for (const MessageEntry& e : message_catalogue()) {
        std::string_view de = e.de;
        if (de.find('{') == std::string_view::npos) {
            // An exact text without placeholders beats a pattern, since no pattern can have more
            // fixed text than the whole input.
            if (de == german && (!best || de.size() >= best_literal)) {
                best = Msg(e.id);
                best_literal = de.size();
            }
            continue;
        }
        auto pieces = pieces_of(de);
        size_t literal = 0;
        for (const Piece& p : pieces)
            if (!p.value) literal += p.text.size();
        // More fixed text wins, and the earlier pattern wins a tie. "Schreibfehler: a (b)" fits
        // "Schreibfehler: {path}" with 15 fixed characters, but the form with "({reason})" has 18
        // and is chosen.
        if (literal < MIN_LITERAL || (best && literal <= best_literal)) continue;
        MsgArgs args;
        if (match_pieces(pieces, 0, german, args)) {
            best = Msg(e.id, std::move(args));
            best_literal = literal;
        }
    }
    // Nesting waits until the winner is known. "Warnung: Kein Render läuft" then becomes
    // cli.warning whose reason is the message frame.no_job_running.
    if (best) nest_values(*best, depth);
    return best;
}

}  // namespace

std::optional<Msg> match_message(std::string_view german) { return match_message(german, 0); }

// Texts with placeholders are left out of this index because they can't equal a finished text;
// match_message handles those.
const MessageEntry* find_message_by_text(std::string_view german) {
    static const std::unordered_map<std::string_view, const MessageEntry*> index = [] {
        std::unordered_map<std::string_view, const MessageEntry*> out;
        for (const MessageEntry& e : message_catalogue())
            if (std::string_view(e.de).find('{') == std::string_view::npos) out.emplace(e.de, &e);
        return out;
    }();
    auto it = index.find(german);
    return it == index.end() ? nullptr : it->second;
}

// The character after "de" must be a separator, so "de_AT" and "de.UTF-8" are German while "deu"
// is English.
Lang lang_of_code(std::string_view code) {
    if (code.size() >= 2 && (code[0] == 'd' || code[0] == 'D') && (code[1] == 'e' || code[1] == 'E') &&
        (code.size() == 2 || code[2] == '_' || code[2] == '-' || code[2] == '.' || code[2] == '@'))
        return Lang::de;
    return Lang::en;
}

Lang lang_of_locale(std::string_view locale) { return lang_of_code(locale); }

Lang cli_language() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        // The first non-empty variable decides even if it names no German locale: LC_ALL=C gives
        // English although LANG is de_DE.UTF-8.
        if (v && *v) return lang_of_locale(v);
    }
    return Lang::en;
}

const char* lang_code(Lang lang) { return lang == Lang::de ? "de" : "en"; }

}  // namespace lt
