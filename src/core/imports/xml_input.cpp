/*
 * Gets XML bytes into a pugixml document and provides the helpers that walk it. Both load
 * functions end in one shared step, which checks well-formedness and then parses; load_xml first
 * converts its bytes to UTF-8, while load_xml_inplace expects UTF-8 already. Line numbers are
 * found from byte offsets into that UTF-8 text, not into the file's original bytes, so callers
 * need the converted text to report a node's line.
 */
#include "core/imports/xml_input.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>

#include "core/gpx/xml_text.h"
#include "core/imports/imported_track.h"
#include "base/text.h"
#include "base/xml_check.h"

namespace lt::imports {
namespace {

size_t line_at(std::string_view bytes, size_t offset) { return gpx::line_of(bytes, offset); }

[[noreturn]] void throw_not_xml(std::string_view text, size_t offset, const std::string& what,
                                const std::string& reason) {
    throw TrackImportError(Msg("track.not_xml", {{"format", what}, {"line", std::to_string(line_at(text, offset))}, {"reason", reason}}));
}

enum class Encoding { utf8, utf16_le, utf16_be, utf32_le, utf32_be, latin1 };

// Only `a` is lowered, so the second argument must be lower case already. The cast matters because
// tolower is undefined for negative char values.
bool lower_equals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != lower[i]) return false;
    return true;
}

// The encoding the way pugixml's automatic detection finds it (byte order
// marks, the first characters, then a declared ISO-8859-1), so that the
// check reads the text the parser would; sets `skip` to the length of a
// byte order mark.
Encoding detect_encoding(std::string_view b, size_t& skip) {
    // Past the end this gives 0x100, a value no byte can have, so the comparisons below simply
    // fail on short input and need no length checks.
    auto at = [&](size_t i) { return i < b.size() ? static_cast<unsigned char>(b[i]) : 0x100u; };
    skip = 0;
    if (at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) return skip = 4, Encoding::utf32_be;
    // Must be tested before the UTF-16 mark: FF FE 00 00 also begins with FF FE and would
    // otherwise be taken for UTF-16.
    if (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0) return skip = 4, Encoding::utf32_le;
    if (at(0) == 0xFE && at(1) == 0xFF) return skip = 2, Encoding::utf16_be;
    if (at(0) == 0xFF && at(1) == 0xFE) return skip = 2, Encoding::utf16_le;
    if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return Encoding::utf8;  // the check knows the mark
    // Without a mark, the zero bytes around the leading "<" show unit width and byte order: 3C 00
    // 3F 00 is "<?" in UTF-16 little endian. `skip` stays 0, as there is no mark to remove.
    if (at(0) == 0 && at(1) == 0 && at(2) == 0 && at(3) == '<') return Encoding::utf32_be;
    if (at(0) == '<' && at(1) == 0 && at(2) == 0 && at(3) == 0) return Encoding::utf32_le;
    if (at(0) == 0 && at(1) == '<' && at(2) == 0 && at(3) == '?') return Encoding::utf16_be;
    if (at(0) == '<' && at(1) == 0 && at(2) == '?' && at(3) == 0) return Encoding::utf16_le;
    if (b.starts_with("<?xm")) {
        const std::string_view decl = b.substr(0, b.find("?>"));
        const size_t e = decl.find("encoding");
        if (e != std::string_view::npos) {
            size_t q = decl.find_first_of("\"'", e);
            if (q != std::string_view::npos) {
                // The closing quote must be of the same kind as the opening one. If it is missing,
                // the name becomes empty and the text counts as UTF-8.
                const size_t close = decl.find(decl[q], q + 1);
                const std::string_view name = decl.substr(q + 1, close == std::string_view::npos ? 0 : close - q - 1);
                if (lower_equals(name, "iso-8859-1") || lower_equals(name, "latin1")) return Encoding::latin1;
            }
        }
    }
    return Encoding::utf8;
}

// UTF-16, UTF-32 or ISO-8859-1 text as UTF-8; nullopt on a broken code
// unit sequence. UTF-8 is returned unchanged.
std::optional<std::string> as_utf8(std::string_view b) {
    size_t skip = 0;
    const Encoding enc = detect_encoding(b, skip);
    if (enc == Encoding::utf8) return std::string(b);
    b.remove_prefix(skip);
    std::string out;
    out.reserve(b.size());
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended, which would
    // spoil the shifts and ORs below.
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[i])); };
    switch (enc) {
        case Encoding::latin1:
            // In ISO-8859-1 the byte value is the code point, so no input can fail: E9 becomes
            // U+00E9, written as C3 A9.
            for (size_t i = 0; i < b.size(); ++i) append_utf8(out, u(i));
            return out;
        case Encoding::utf16_le:
        case Encoding::utf16_be: {
            if (b.size() % 2) return std::nullopt;
            const bool le = enc == Encoding::utf16_le;
            auto unit = [&](size_t i) { return le ? u(i) | u(i + 1) << 8 : u(i) << 8 | u(i + 1); };
            for (size_t i = 0; i < b.size(); i += 2) {
                uint32_t c = unit(i);
                if (c >= 0xD800 && c <= 0xDBFF) {
                    // A high surrogate needs two more bytes after its own unit; text ending in
                    // half a pair is broken.
                    if (i + 3 >= b.size()) return std::nullopt;
                    const uint32_t low = unit(i + 2);
                    if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600. The extra step of 2 then skips the low half, which would otherwise
                    // be refused as a lone one.
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                } else if (c >= 0xDC00 && c <= 0xDFFF) {
                    return std::nullopt;
                }
                append_utf8(out, c);
            }
            return out;
        }
        case Encoding::utf32_le:
        case Encoding::utf32_be: {
            if (b.size() % 4) return std::nullopt;
            const bool le = enc == Encoding::utf32_le;
            for (size_t i = 0; i < b.size(); i += 4) {
                const uint32_t c = le ? u(i) | u(i + 1) << 8 | u(i + 2) << 16 | u(i + 3) << 24
                                      : u(i) << 24 | u(i + 1) << 16 | u(i + 2) << 8 | u(i + 3);
                // Surrogate values are meaningful only as UTF-16 pairs, so a UTF-32 unit holding
                // one is refused, like any value above the Unicode maximum.
                if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
                append_utf8(out, c);
            }
            return out;
        }
        case Encoding::utf8: break;
    }
    return std::string(b);
}

// `in_place` saves a copy of a long document but changes `text`.
void parse_checked_utf8(pugi::xml_document& doc, std::string& text, const std::string& what, bool in_place) {
    // pugixml is no conforming parser: "&#0;" inside a number ends the text
    // there, control bytes and a broken declaration pass. The check every
    // XML reader shares comes first, before an in-place parse changes the
    // text.
    if (auto fault = find_xml_fault(text)) throw_not_xml(text, fault->offset, what, fault->reason);
    // The encoding is stated, not detected: converted text still carries its old declaration, and
    // detection would act on "ISO-8859-1" there and decode the text a second time.
    const pugi::xml_parse_result r =
        in_place ? doc.load_buffer_inplace(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8)
                 : doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r) throw_not_xml(text, static_cast<size_t>(std::max<ptrdiff_t>(0, r.offset)), what, gpx::german_reason(r.status));
}

}  // namespace

void load_xml(pugi::xml_document& doc, std::string_view bytes, const std::string& what, std::string& text) {
    std::optional<std::string> utf8 = as_utf8(bytes);
    if (!utf8) throw TrackImportError(Msg("track.not_xml_encoding", {{"format", what}}));
    // Stored in the caller's string before parsing. The parse copies it, so `text` stays unchanged
    // and node offsets keep matching it.
    text = std::move(*utf8);
    parse_checked_utf8(doc, text, what, /*in_place=*/false);
}

void load_xml_inplace(pugi::xml_document& doc, std::string& buffer, const std::string& what) {
    parse_checked_utf8(doc, buffer, what, /*in_place=*/true);
}

// "gx:Track" becomes "track", so callers compare against lower-case names whatever prefix a
// document uses.
std::string lower_local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    std::string out(name);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Joins the pieces, because a comment or child element splits the text into several nodes: "1<!--
// x -->2" gives "12". Text inside child elements is left out.
std::string element_text(const pugi::xml_node& node) {
    std::string out;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

// Walks with a single node handle, going down to the first child, then sideways, then up through
// the parents. `fn` runs before the children are visited, and the walk continues from the same
// node, so `fn` must not remove it.
void for_each_element(const pugi::xml_node& root, const std::function<void(const pugi::xml_node&)>& fn) {
    pugi::xml_node n = root;
    if (!n) return;
    while (true) {
        if (n.type() == pugi::node_element) fn(n);
        if (pugi::xml_node child = n.first_child()) {
            n = child;
            continue;
        }
        // No child: the next sibling, or the next sibling of an ancestor
        // below `root`.
        while (n != root && !n.next_sibling()) n = n.parent();
        // Having climbed back to `root`, the walk ends without looking at its siblings. This keeps
        // a walk over one trackpoint from running on into the next.
        if (n == root) return;
        n = n.next_sibling();
    }
}

size_t line_of(const pugi::xml_node& node, std::string_view bytes) {
    // pugixml gives a negative offset when it has no position for the node; the result is then 0,
    // which is no valid line number.
    const ptrdiff_t off = node.offset_debug();
    return off < 0 ? 0 : line_at(bytes, static_cast<size_t>(off));
}

}  // namespace lt::imports
