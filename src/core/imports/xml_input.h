#pragma once
// XML reading shared by the KML, KMZ and TCX readers: parsing behind the one
// well-formedness check every XML reader uses, with errors that name the
// line, element names compared by lower-case local name, and
// a walk over all elements that needs no recursion (so deeply nested input
// cannot exhaust the stack).
#include <pugixml.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace lt::imports {

// Parses `bytes` into `doc`, in the encoding its byte order mark or
// declaration names (UTF-8, UTF-16, UTF-32, ISO-8859-1); `text` receives the
// document as UTF-8 (for line_of). Malformed XML throws TrackImportError
// "{what}-Datei ist kein gültiges XML (Zeile N): reason", whatever pugixml
// would let through included.
void load_xml(pugi::xml_document& doc, std::string_view bytes, const std::string& what, std::string& text);

// The same for UTF-8 text, parsing in place: `buffer` is changed and must
// outlive `doc`. Saves a copy of a long document.
void load_xml_inplace(pugi::xml_document& doc, std::string& buffer, const std::string& what);

// The element name without namespace prefix, lower-cased.
std::string lower_local_name(const pugi::xml_node& node);

// All text directly inside the element (text and CDATA children).
std::string element_text(const pugi::xml_node& node);

// Calls `fn` for `root` (when it is an element) and every element below it,
// in document order.
void for_each_element(const pugi::xml_node& root, const std::function<void(const pugi::xml_node&)>& fn);

// 1-based line of a node of a document parsed from `bytes`.
size_t line_of(const pugi::xml_node& node, std::string_view bytes);

}  // namespace lt::imports
