#pragma once
// What the track readers say of a file that is not well-formed XML: the line
// of a byte, and pugixml's fault in German. The GPX reader and the readers
// of the other XML track formats word their messages alike.
#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace lt::gpx {

// 1-based line of a byte offset (offsets past the end count as the end).
size_t line_of(std::string_view buf, size_t offset);

// pugixml's failure in German.
std::string german_reason(pugi::xml_parse_status status);

}  // namespace lt::gpx
