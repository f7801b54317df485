#include "core/imports/xml_input.h"

#include <algorithm>
#include <cctype>

#include "core/gpx/xml_text.h"
#include "core/imports/imported_track.h"

namespace lt::imports {
namespace {

size_t line_at(std::string_view bytes, size_t offset) { return gpx::line_of(bytes, offset); }

}  // namespace

void load_xml(pugi::xml_document& doc, std::string_view bytes, const std::string& what, pugi::xml_encoding encoding) {
    const pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, encoding);
    if (!r)
        throw TrackImportError(what + "-Datei ist kein gültiges XML (Zeile " +
                               std::to_string(line_at(bytes, static_cast<size_t>(std::max<ptrdiff_t>(0, r.offset)))) +
                               "): " + gpx::german_reason(r.status));
}

void load_xml_inplace(pugi::xml_document& doc, std::string& buffer, const std::string& what) {
    const pugi::xml_parse_result r =
        doc.load_buffer_inplace(buffer.data(), buffer.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r)
        throw TrackImportError(what + "-Datei ist kein gültiges XML (Zeile " +
                               std::to_string(line_at(buffer, static_cast<size_t>(std::max<ptrdiff_t>(0, r.offset)))) +
                               "): " + gpx::german_reason(r.status));
}

std::string lower_local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    const size_t colon = name.rfind(':');
    if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
    std::string out(name);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string element_text(const pugi::xml_node& node) {
    std::string out;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    return out;
}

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
        if (n == root) return;
        n = n.next_sibling();
    }
}

size_t line_of(const pugi::xml_node& node, std::string_view bytes) {
    const ptrdiff_t off = node.offset_debug();
    return off < 0 ? 0 : line_at(bytes, static_cast<size_t>(off));
}

}  // namespace lt::imports
