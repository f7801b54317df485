#pragma once
// Well-formedness of XML 1.0 text. pugixml, which reads our XML formats, is
// not a conforming parser: it takes "&#0;" inside a number, control bytes,
// "<" in attribute values, doubled attributes and more without a word, so
// malformed files would become wrong data. Readers run this check beside
// it; its faults carry the byte offset, for the line in the message.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lt {

struct XmlFault {
    size_t offset = 0;   // byte of `text` where the fault was found
    std::string reason;  // German, e.g. "fehlerhafter Zeichenverweis"
};

enum class XmlPart {
    document,  // a whole document: prolog, one root element, misc
    content,   // element content (a fragment): elements, text, references,
               // CDATA, comments and processing instructions, tags balanced;
               // only the five predefined entities are known
};

// The first well-formedness fault of UTF-8 `text`, or nullopt. Namespaces
// are not checked (prefixes are part of the name).
std::optional<XmlFault> find_xml_fault(std::string_view text, XmlPart part = XmlPart::document);

}  // namespace lt
