// A single-pass well-formedness check after the productions of XML 1.0
// (fifth edition). It builds nothing: it walks the text once, keeps the
// names of the open elements, and stops at the first fault.
#include "base/xml_check.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"

namespace lt {
namespace {

constexpr size_t npos = std::string_view::npos;

// The code point at `s[i]` and its length in bytes; length 0 for bytes that
// are not valid UTF-8 (overlong forms and surrogates included).
struct Decoded {
    uint32_t cp = 0;
    size_t len = 0;
};

// Reads the length from the first byte and adds 6 bits per continuation byte: E2 82 AC gives 0x2,
// then 0x82, then 0x20AC. The first byte is read unchecked, so i must be below s.size().
Decoded decode(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {c, 1};
    size_t len;
    uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
        // min is the smallest value that needs this length. C0 80 decodes to 0, which is below
        // 0x80, so the overlong form is rejected further down.
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return {};
    }
    if (i + len > s.size()) return {};
    for (size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {};
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, len};
}

// The characters XML 1.0 allows. Control characters other than tab, line feed and carriage return
// are out, as are surrogates, U+FFFE and U+FFFF.
bool is_char(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The gaps are deliberate parts of the standard's ranges: 0xD7 and 0xF7, the signs × and ÷, are no
// letters. Digits, "-" and "." are accepted only by is_name_char.
bool is_name_start(uint32_t c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(uint32_t c) {
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Raised inside the walk; find_xml_fault turns it into its answer.
struct Stop {
    XmlFault fault;
};

// General entities of the document type. Each internal entity's text is
// checked once where it is used (in content, in attribute values), which
// also keeps nested references from costing more than the text they hold.
struct Entity {
    // An entity goes from unchecked to checking to good. Meeting one that is still checking means
    // that its text leads back to itself.
    enum State : char { unchecked, checking, good };
    std::string text;  // replacement text of an internal entity
    bool external = false;
    bool unparsed = false;
    // Two states are needed because the rules differ: the text "<b/>" is fine in content but not
    // in an attribute value, where "<" is forbidden.
    State in_content = unchecked, in_attribute = unchecked;
};

struct Entities {
    bool any = false;  // declarations this check cannot see (an external subset)
    // std::less<> lets a string_view be looked up without building a string for it.
    std::map<std::string, Entity, std::less<>> declared;
};

// Where a reference stands.
enum class RefIn { content, attribute, entity_value };

// A recursive-descent reader over s_ with a single position, i_. Each reading method expects i_ at
// the start of its construct and leaves it just behind; a fault leaves by throwing Stop, so
// callers need no error checks. The entities are held by reference because the checker of an
// entity's text works on the same declarations and states.
class Checker {
public:
    Checker(std::string_view s, Entities& entities) : s_(s), ents_(entities) {}

    void document() {
        // Skips a UTF-8 byte order mark. Reported offsets still count from the start of the text,
        // the mark included.
        if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
        // The character after "<?xml" decides: "<?xml-stylesheet" is an ordinary processing
        // instruction and is left to misc.
        if (s_.substr(i_, 5) == "<?xml" && s_.size() > i_ + 5 && (is_space(s_[i_ + 5]) || s_[i_ + 5] == '?'))
            xml_declaration();
        misc();
        // Accepted once and only before the root. A second one reaches element_tree and fails
        // there as a start tag, since "!" cannot begin a name.
        if (s_.substr(i_, 9) == "<!DOCTYPE") {
            doctype();
            misc();
        }
        if (i_ >= s_.size() || s_[i_] != '<') fail(i_, "kein Wurzelelement");
        element_tree();
        misc();
        if (i_ < s_.size()) fail(i_, "Inhalt nach dem Wurzelelement");
    }

    void content_part() {
        // Starts with no open element, so empty text and plain text pass, and an end tag without
        // its start tag fails.
        std::vector<std::string_view> open;
        content(open, /*until_closed=*/false);
    }

private:
    [[noreturn]] static void fail(size_t at, std::string reason) { throw Stop{{at, std::move(reason)}}; }

    // compare throws when i_ is beyond the end, so i_ may reach s_.size() but not pass it. At the
    // end itself the answer is false for a non-empty token.
    bool at(std::string_view token) const { return s_.compare(i_, token.size(), token) == 0; }

    void skip_space() {
        while (i_ < s_.size() && is_space(s_[i_])) ++i_;
    }
    // At least one space; false when there is none.
    bool space() {
        const size_t from = i_;
        skip_space();
        return i_ > from;
    }

    // A Name at i_; fails with `reason` when there is none.
    std::string_view name(const char* reason) {
        const size_t from = i_;
        bool first = true;
        while (i_ < s_.size()) {
            const Decoded d = decode(s_, i_);
            // A character that does not fit ends the name without being consumed; the caller
            // decides whether it may follow.
            if (!d.len || !(first ? is_name_start(d.cp) : is_name_char(d.cp))) break;
            i_ += d.len;
            first = false;
        }
        if (first) fail(from, reason);
        return s_.substr(from, i_ - from);
    }

    // Misc*: comments, processing instructions, white space.
    void misc() {
        // Returns at the first thing that is none of the three, which may be the document type,
        // the root element or the end of the text.
        while (true) {
            skip_space();
            if (at("<!--")) {
                comment();
            } else if (at("<?")) {
                processing_instruction();
            } else {
                return;
            }
        }
    }

    void xml_declaration() {
        const size_t start = i_;
        const char* bad = "fehlerhafte XML-Deklaration";
        i_ += 5;
        // version is required, encoding and standalone optional, in order.
        const char* names[] = {"version", "encoding", "standalone"};
        // The first of the three names that is still allowed. After encoding it is 2, so only
        // standalone can follow, and a repeated or misplaced name is not found. This one number
        // enforces both order and uniqueness.
        int next = 0;
        while (true) {
            // Space is optional before "?>" but required before a name, so it is noted here and
            // judged after the end test.
            const bool sp = space();
            if (at("?>")) {
                if (next == 0) fail(start, bad);
                i_ += 2;
                return;
            }
            if (!sp) fail(i_, bad);
            const size_t name_at = i_;
            std::string_view n = name(bad);
            int which = -1;
            for (int k = next; k < 3; ++k)
                if (n == names[k]) which = k;
            if (which < 0 || (next == 0 && which != 0)) fail(name_at, bad);
            next = which + 1;
            skip_space();
            if (!at("=")) fail(i_, bad);
            ++i_;
            skip_space();
            if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) fail(i_, bad);
            // The value ends at the same kind of quote that opened it; the other kind may stand
            // inside.
            const size_t close = s_.find(s_[i_], i_ + 1);
            if (close == npos) fail(i_, bad);
            std::string_view v = s_.substr(i_ + 1, close - i_ - 1);
            bool ok = true;
            if (which == 0) {
                // Any version is read as 1.0, as parsers do; only its
                // characters are checked.
                ok = std::all_of(v.begin(), v.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '.' || c == '-';
                });
            } else if (which == 1) {
                auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
                ok = !v.empty() && letter(v[0]) && std::all_of(v.begin() + 1, v.end(), [&](char c) {
                    return letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                });
            } else {
                ok = v == "yes" || v == "no";
            }
            if (!ok) fail(i_ + 1, bad);
            i_ = close + 1;
        }
    }

    void comment() {
        const size_t start = i_;
        // The search starts behind "<!--", so the opening dashes of "<!-->" cannot also serve as
        // the closing ones.
        const size_t dashes = s_.find("--", i_ + 4);
        if (dashes == npos) fail(start, "fehlerhafter Kommentar");
        // "--" may only appear as the start of the closing "-->".
        if (dashes + 2 >= s_.size() || s_[dashes + 2] != '>') fail(dashes, "fehlerhafter Kommentar");
        i_ = dashes + 3;
    }

    void processing_instruction() {
        const size_t start = i_;
        i_ += 2;
        const char* bad = "fehlerhafte Verarbeitungsanweisung";
        std::string_view target = name(bad);
        // Setting bit 0x20 turns upper case into lower case, so "XML" and "Xml" are caught too.
        // Longer targets that merely begin with these letters pass.
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
            (target[2] | 0x20) == 'l')
            fail(start, bad);  // the declaration belongs at the very start
        if (at("?>")) {
            i_ += 2;
            return;
        }
        if (!space()) fail(i_, bad);
        const size_t end = s_.find("?>", i_);
        if (end == npos) fail(start, bad);
        i_ = end + 2;
    }

    // A quoted literal of a declaration; past its closing quote.
    void literal(const char* bad) {
        if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) fail(i_, bad);
        const size_t close = s_.find(s_[i_], i_ + 1);
        if (close == npos) fail(i_, bad);
        i_ = close + 1;
    }

    void public_literal(const char* bad) {
        // literal moves i_ past the closing quote. The loop then goes over the characters between
        // the quotes and allows only letters, digits and the listed marks.
        const size_t from = i_ + 1;
        literal(bad);
        static constexpr std::string_view kMarks = "-'()+,./:=?;!*#@$_% \r\n";
        for (size_t k = from; k + 1 < i_; ++k) {
            const char c = s_[k];
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && (kMarks.find(c) == npos || c == s_[from - 1])) fail(k, bad);
        }
    }

    // SYSTEM "x" or PUBLIC "p" "x"; with `public_alone` also PUBLIC "p"
    // (notations). Returns false when there is no such keyword at i_.
    bool external_id(const char* bad, bool public_alone = false) {
        // Nothing has been consumed yet, so on false the caller can try another form at the same
        // place.
        if (!at("SYSTEM") && !at("PUBLIC")) return false;
        const bool pub = at("PUBLIC");
        // Both keywords are six characters long.
        i_ += 6;
        if (!space()) fail(i_, bad);
        if (!pub) {
            literal(bad);
            return true;
        }
        public_literal(bad);
        const size_t before = i_;
        if (space() && i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
            literal(bad);
        } else if (public_alone) {
            // No system literal followed, so the space is given back; declaration_end skips it.
            i_ = before;
        } else {
            fail(i_, bad);
        }
        return true;
    }

    void doctype() {
        const size_t start = i_;
        const char* bad = "fehlerhafte Dokumenttyp-Deklaration";
        i_ += 9;
        if (!space()) fail(i_, bad);
        name(bad);
        // The space is optional when "[" or ">" follows the name. If it was there but no external
        // id, i_ already stands at the next token.
        if (space() && external_id(bad)) {
            // Entities may be declared where this check cannot see.
            ents_.any = true;
            skip_space();
        }
        if (at("[")) {
            ++i_;
            internal_subset(bad);
            skip_space();
        }
        // If the text ends here, the fault is placed at the start of the declaration rather than
        // at the end of the text.
        if (!at(">")) fail(i_ < s_.size() ? i_ : start, bad);
        ++i_;
    }

    // The declarations between the brackets of the document type, with the
    // names of the general entities kept for the references later on.
    void internal_subset(const char* bad) {
        while (true) {
            skip_space();
            if (i_ >= s_.size()) fail(i_, bad);
            if (at("]")) {
                ++i_;
                return;
            }
            if (at("<!--")) {
                comment();
            } else if (at("<?")) {
                processing_instruction();
            } else if (at("%")) {
                ++i_;
                name(bad);
                if (!at(";")) fail(i_, bad);
                ++i_;
                ents_.any = true;  // a parameter entity may declare anything
            } else if (at("<!ELEMENT")) {
                // The number is the length of "<!ELEMENT", which declaration_start steps over.
                declaration_start(9, bad);
                content_spec(bad);
                declaration_end(bad);
            } else if (at("<!ATTLIST")) {
                i_ += 9;
                if (!space()) fail(i_, bad);
                name(bad);
                // Also consumes the closing ">", so no declaration_end follows here.
                attribute_definitions(bad);
            } else if (at("<!ENTITY")) {
                i_ += 8;
                if (!space()) fail(i_, bad);
                // A "%" before the name declares a parameter entity. It is read by the same rules
                // but not stored, because the references checked later name general entities only.
                const bool parameter = at("%");
                if (parameter) {
                    ++i_;
                    if (!space()) fail(i_, bad);
                }
                std::string_view n = name(bad);
                if (!space()) fail(i_, bad);
                Entity e;
                if (!external_id(bad)) {
                    e.text = entity_value(bad);
                } else {
                    e.external = true;
                    // Remembered because the space may belong to the end of the declaration
                    // instead of to NDATA; i_ then returns here.
                    const size_t before = i_;
                    if (!parameter && space() && at("NDATA")) {
                        i_ += 5;
                        if (!space()) fail(i_, bad);
                        name(bad);
                        e.unparsed = true;
                    } else {
                        i_ = before;
                    }
                }
                declaration_end(bad);
                // The first declaration of a name is the one that counts.
                if (!parameter) ents_.declared.emplace(std::string(n), std::move(e));
            } else if (at("<!NOTATION")) {
                declaration_start(10, bad);
                if (!external_id(bad, true)) fail(i_, bad);
                declaration_end(bad);
            } else {
                fail(i_, bad);
            }
        }
    }

    // Past "<!KEYWORD S Name S".
    void declaration_start(size_t keyword, const char* bad) {
        i_ += keyword;
        if (!space()) fail(i_, bad);
        name(bad);
        if (!space()) fail(i_, bad);
    }

    void declaration_end(const char* bad) {
        skip_space();
        if (!at(">")) fail(i_, bad);
        ++i_;
    }

    // The replacement text: character references are replaced now, general
    // entity references stay for where the entity is used.
    std::string entity_value(const char* bad) {
        // In "a&#38;b" the reference becomes "&", giving "a&b", while "&x;" is copied as written.
        // The resulting text is checked as content or attribute text when the entity is first used
        // there.
        if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) fail(i_, bad);
        const char quote = s_[i_++];
        std::string text;
        while (true) {
            if (i_ >= s_.size()) fail(i_, bad);
            const char c = s_[i_];
            if (c == quote) break;
            if (c == '%') fail(i_, bad);  // no parameter entities inside the internal subset
            if (c == '&') {
                const size_t from = i_;
                const uint32_t cp = reference(RefIn::entity_value);
                // 0 can stand for "no character reference" because reference rejects "&#0;" as a
                // forbidden character.
                if (cp) {
                    append_utf8(text, cp);
                } else {
                    text.append(s_.substr(from, i_ - from));
                }
            } else {
                text += c;
                ++i_;
            }
        }
        ++i_;
        return text;
    }

    void optional_repeat() {
        if (at("?") || at("*") || at("+")) ++i_;
    }

    // EMPTY, ANY, (#PCDATA | a | b)* or a tree of choices and sequences.
    void content_spec(const char* bad) {
        if (at("EMPTY") || at("ANY")) {
            i_ += at("ANY") ? 3 : 5;
            return;
        }
        if (!at("(")) fail(i_, bad);
        // Kept so that, if no #PCDATA follows, the group can be read again from its bracket by
        // content_particle.
        const size_t open = i_++;
        skip_space();
        if (at("#PCDATA")) {
            i_ += 7;
            bool names = false;
            while (true) {
                skip_space();
                if (at(")")) {
                    ++i_;
                    // "(#PCDATA)" may stand without the star, but "(#PCDATA|a)" may not: once
                    // names are listed, ")*" is required.
                    if (at("*")) {
                        ++i_;
                    } else if (names) {
                        fail(i_, bad);
                    }
                    return;
                }
                if (!at("|")) fail(i_, bad);
                ++i_;
                skip_space();
                name(bad);
                names = true;
            }
        }
        i_ = open;
        content_particle(bad);
    }

    // A choice or sequence group at '(' or a name, with its repeat mark.
    void content_particle(const char* bad) {
        if (!at("(")) {
            name(bad);
            optional_repeat();
            return;
        }
        ++i_;
        skip_space();
        content_particle(bad);
        // Stays 0 until the first separator, which then binds the whole group: "(a|b,c)" fails at
        // the comma. A nested group is read by its own call and may use the other one.
        char separator = 0;
        while (true) {
            skip_space();
            if (at(")")) {
                ++i_;
                optional_repeat();
                return;
            }
            if (i_ >= s_.size() || (s_[i_] != '|' && s_[i_] != ',') || (separator && s_[i_] != separator))
                fail(i_, bad);
            separator = s_[i_++];
            skip_space();
            content_particle(bad);
        }
    }

    // (S Name S Type S Default)* S? '>'
    void attribute_definitions(const char* bad) {
        while (true) {
            // Space may be missing before ">" but not before the next attribute name.
            const bool sp = space();
            if (at(">")) {
                ++i_;
                return;
            }
            if (!sp) fail(i_, bad);
            name(bad);
            if (!space()) fail(i_, bad);
            // at compares only the beginning, so a longer keyword has to come before its own
            // prefix. With ID first, "IDREF" would leave "REF" behind and fail at the space check.
            static constexpr std::string_view kTypes[] = {"CDATA",  "IDREFS",   "IDREF",   "ID",
                                                          "ENTITY", "ENTITIES", "NMTOKENS", "NMTOKEN"};
            bool typed = false;
            for (std::string_view t : kTypes) {
                if (at(t)) {
                    i_ += t.size();
                    typed = true;
                    break;
                }
            }
            if (!typed) {
                const bool notation = at("NOTATION");
                if (notation) {
                    i_ += 8;
                    if (!space()) fail(i_, bad);
                }
                if (!at("(")) fail(i_, bad);
                ++i_;
                while (true) {
                    skip_space();
                    const size_t from = i_;
                    // Notations are listed by Name. The values of an enumeration are looser: they
                    // need only name characters, so "1" or "-a" is allowed.
                    if (notation) {
                        name(bad);
                    } else {
                        while (i_ < s_.size()) {
                            const Decoded d = decode(s_, i_);
                            if (!d.len || !is_name_char(d.cp)) break;
                            i_ += d.len;
                        }
                        if (i_ == from) fail(i_, bad);
                    }
                    skip_space();
                    if (at(")")) {
                        ++i_;
                        break;
                    }
                    if (!at("|")) fail(i_, bad);
                    ++i_;
                }
            }
            if (!space()) fail(i_, bad);
            if (at("#REQUIRED") || at("#IMPLIED")) {
                i_ += at("#REQUIRED") ? 9 : 8;
                continue;
            }
            if (at("#FIXED")) {
                i_ += 6;
                if (!space()) fail(i_, bad);
            }
            // A default follows the same rules as a value in a tag. An entity it uses must already
            // be declared at this point, unless ents_.any is set.
            attribute_value(bad);
        }
    }

    // A reference at i_ ('&'); past its ';'. Returns the code point of a
    // character reference, else 0.
    uint32_t reference(RefIn where) {
        // Handles both kinds of reference. The fault position is the "&" even when the fault is
        // found further on, so start is kept throughout.
        const size_t start = i_;
        ++i_;
        if (at("#")) {
            ++i_;
            // Only a lower-case "x" starts the hexadecimal form; "&#X41;" fails because "X" is no
            // digit.
            const bool hex = at("x");
            if (hex) ++i_;
            uint32_t cp = 0;
            size_t digits = 0;
            while (i_ < s_.size() && s_[i_] != ';') {
                const char c = s_[i_];
                int v = -1;
                if (c >= '0' && c <= '9') v = c - '0';
                else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
                if (v < 0) fail(start, "fehlerhafter Zeichenverweis");
                cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
                // However many digits follow, cp is set back to 0x110000 after each, so the
                // multiplication cannot overflow 32 bits, and is_char rejects the value in the
                // end.
                if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range
                ++digits;
                ++i_;
            }
            // Catches "&#;", a reference cut off by the end of the text, and values such as "&#0;"
            // that are no XML characters.
            if (!digits || i_ >= s_.size() || !is_char(cp)) fail(start, "fehlerhafter Zeichenverweis");
            ++i_;
            return cp;
        }
        // Tested before name so that a bare "&", as in "a & b", is reported at the "&" itself.
        const Decoded first = i_ < s_.size() ? decode(s_, i_) : Decoded{};
        if (!first.len || !is_name_start(first.cp)) fail(start, "fehlerhafter Text");
        std::string_view n = name("fehlerhafter Text");
        if (!at(";")) fail(start, "fehlerhafter Text");
        ++i_;
        // In an entity value a general entity is only bypassed, so it may
        // be declared later.
        if (where == RefIn::entity_value) return 0;
        static const std::set<std::string_view> predefined = {"lt", "gt", "amp", "apos", "quot"};
        if (predefined.count(n)) return 0;
        auto it = ents_.declared.find(n);
        if (it == ents_.declared.end()) {
            // Unknown names are a fault only when all declarations were visible. With an external
            // subset or a parameter entity reference, the name may be declared there.
            if (!ents_.any) fail(start, "unbekannte Entität");
            return 0;
        }
        Entity& e = it->second;
        if (e.unparsed || (e.external && where == RefIn::attribute)) fail(start, "unzulässiger Entitätsverweis");
        // The text of an external entity is not read, so nothing more can be checked.
        if (e.external) return 0;
        Entity::State& state = where == RefIn::content ? e.in_content : e.in_attribute;
        if (state == Entity::good) return 0;
        if (state == Entity::checking) fail(start, "Entität verweist auf sich selbst");
        // Set before the text is walked: if a holds "&b;" and b holds "&a;", the walk through b
        // meets a in this state and stops.
        state = Entity::checking;
        try {
            // The text is walked as a part of its own, so elements opened in an entity must be
            // closed in it. The shared ents_ carries the states into nested references.
            Checker inner(e.text, ents_);
            if (where == RefIn::content) {
                inner.content_part();
            } else {
                inner.attribute_text();
            }
        } catch (const Stop& stop) {
            // The inner offset counts within the entity's text and means nothing to the caller.
            // The reason is kept and the position becomes that of the reference.
            fail(start, stop.fault.reason);
        }
        state = Entity::good;
        return 0;
    }

    // The text of an attribute value (an entity's, here): no '<', every
    // '&' a reference.
    void attribute_text() {
        // Unlike attribute_value this looks for no quote: quotes inside an entity's text do not
        // end the value that uses it.
        while (i_ < s_.size()) {
            if (s_[i_] == '<') fail(i_, "fehlerhaftes Attribut");
            if (s_[i_] == '&') {
                reference(RefIn::attribute);
            } else {
                ++i_;
            }
        }
    }

    // A start tag at i_ with its attributes; returns the name, sets `empty`.
    std::string_view start_tag(bool& empty) {
        ++i_;
        std::string_view tag = name("fehlerhaftes Start-Tag");
        std::vector<std::string_view> seen;
        while (true) {
            // Needed between attributes but not before ">" or "/>": in '<a b="1"c="2">' the fault
            // is at "c".
            const bool sp = space();
            if (at(">")) {
                ++i_;
                empty = false;
                return tag;
            }
            if (at("/>")) {
                i_ += 2;
                empty = true;
                return tag;
            }
            if (i_ >= s_.size()) fail(i_, "End-Tag passt nicht zum Start-Tag oder die Datei ist unvollständig");
            if (!sp) fail(i_, "fehlerhaftes Start-Tag");
            const size_t attr_at = i_;
            std::string_view attr = name("fehlerhaftes Attribut");
            // Names are compared as written; namespace prefixes are not resolved.
            if (std::find(seen.begin(), seen.end(), attr) != seen.end()) fail(attr_at, "doppeltes Attribut");
            seen.push_back(attr);
            skip_space();
            if (!at("=")) fail(i_, "fehlerhaftes Attribut");
            ++i_;
            skip_space();
            attribute_value("fehlerhaftes Attribut");
        }
    }

    // A quoted attribute value: no '<', every '&' a reference.
    void attribute_value(const char* bad) {
        if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) fail(i_, bad);
        const size_t start = i_;
        const char quote = s_[i_++];
        while (true) {
            // An unclosed value is reported at its opening quote, where the trouble starts.
            if (i_ >= s_.size()) fail(start, bad);
            const char c = s_[i_];
            if (c == quote) break;
            if (c == '<') fail(i_, bad);
            if (c == '&') {
                reference(RefIn::attribute);
            } else {
                ++i_;
            }
        }
        ++i_;
    }

    // An element at i_ ('<' of its start tag) with everything inside it.
    void element_tree() {
        // The entries are views into s_, so no names are copied, and s_ has to outlive the list.
        std::vector<std::string_view> open;
        bool empty = false;
        open.push_back(start_tag(empty));
        if (empty) return;
        content(open, /*until_closed=*/true);
    }

    // Content. With `until_closed` it ends where the elements in `open`
    // are all closed again (the end tag of an element); without, at the end
    // of the text, where every tag opened in it must be closed (a fragment).
    void content(std::vector<std::string_view>& open, bool until_closed) {
        // Nesting is kept in `open` instead of in recursive calls, so deeply nested elements do
        // not use up the call stack. A start tag pushes its name, and an end tag must match the
        // last one.
        const char* mismatch = "End-Tag passt nicht zum Start-Tag oder die Datei ist unvollständig";
        while (true) {
            // Only these three characters can matter in text, so everything between them is
            // skipped. Forbidden characters there are left to first_bad_char.
            const size_t next = s_.find_first_of("<&]", i_);
            if (next == npos) {
                i_ = s_.size();
                if (!open.empty()) fail(i_, mismatch);
                return;
            }
            i_ = next;
            if (s_[i_] == ']') {
                // "]]>" may not appear in plain text; a lone "]" may.
                if (at("]]>")) fail(i_, "fehlerhafter Text");
                ++i_;
            } else if (s_[i_] == '&') {
                reference(RefIn::content);
            } else if (at("</")) {
                const size_t start = i_;
                i_ += 2;
                std::string_view tag = name("fehlerhaftes End-Tag");
                skip_space();
                if (!at(">")) fail(i_, "fehlerhaftes End-Tag");
                ++i_;
                if (open.empty() || open.back() != tag) fail(start, mismatch);
                open.pop_back();
                // The root element has just been closed. What follows belongs to document, which
                // allows only comments, instructions and space.
                if (until_closed && open.empty()) return;
            } else if (at("<!--")) {
                comment();
            } else if (at("<![CDATA[")) {
                // Nothing inside the section is interpreted; the first "]]>" ends it, and 9 is the
                // length of "<![CDATA[".
                const size_t end = s_.find("]]>", i_ + 9);
                if (end == npos) fail(i_, "fehlerhafter CDATA-Abschnitt");
                i_ = end + 3;
            } else if (at("<?")) {
                processing_instruction();
            } else if (at("<!")) {
                // Comments and CDATA sections were tested above, so this catches the rest, for
                // instance a "<!DOCTYPE" inside an element.
                fail(i_, "unbekanntes Tag");
            } else {
                bool empty = false;
                std::string_view tag = start_tag(empty);
                if (!empty) open.push_back(tag);
            }
        }
    }

    std::string_view s_;
    // Next byte to read, at most s_.size().
    size_t i_ = 0;
    Entities& ents_;
};

// The first byte that is not a Char of XML 1.0 (or not UTF-8 at all).
std::optional<XmlFault> first_bad_char(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // A short path for plain ASCII; the other bytes go through decode.
        if (c >= 0x20 && c < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(s, i);
        if (!d.len) return XmlFault{i, "keine gültige UTF-8-Kodierung"};
        if (!is_char(d.cp))
            return XmlFault{i, d.cp < 0x20 ? "unzulässiges Steuerzeichen" : "unzulässiges Zeichen"};
        i += d.len;
    }
    return std::nullopt;
}

}  // namespace

std::optional<XmlFault> find_xml_fault(std::string_view text, XmlPart part) {
    // Two separate passes: Checker skips over text, comments and CDATA without looking at their
    // characters, so this one covers them. The structure is still checked after a bad character,
    // because its fault may come earlier in the text.
    std::optional<XmlFault> chars = first_bad_char(text);
    std::optional<XmlFault> structure;
    try {
        Entities entities;
        Checker check(text, entities);
        if (part == XmlPart::document) {
            check.document();
        } else {
            check.content_part();
        }
    } catch (const Stop& stop) {
        structure = stop.fault;
    }
    // The earlier fault is reported. On a tie the character fault wins because it is the more
    // exact one: a control character right after "<" also breaks the name at the same offset.
    if (chars && (!structure || chars->offset <= structure->offset)) return chars;
    return structure;
}

}  // namespace lt
