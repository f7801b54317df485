/*
 * Supplies two independent parts for describing an XML parse failure: a line number counted from a
 * byte offset, and a German phrase chosen by pugixml's status code.
 */
#include "core/gpx/xml_text.h"

#include <algorithm>

namespace lt::gpx {

size_t line_of(std::string_view buf, size_t offset) {
    offset = std::min(offset, buf.size());
    return 1 + static_cast<size_t>(std::count(buf.begin(), buf.begin() + static_cast<long>(offset), '\n'));
}

std::string german_reason(pugi::xml_parse_status status) {
    switch (status) {
        case pugi::status_unrecognized_tag: return "unbekanntes Tag";
        case pugi::status_bad_pi: return "fehlerhafte Verarbeitungsanweisung";
        case pugi::status_bad_comment: return "fehlerhafter Kommentar";
        case pugi::status_bad_cdata: return "fehlerhafter CDATA-Abschnitt";
        case pugi::status_bad_doctype: return "fehlerhafte Dokumenttyp-Deklaration";
        case pugi::status_bad_pcdata: return "fehlerhafter Text";
        case pugi::status_bad_start_element: return "fehlerhaftes Start-Tag";
        case pugi::status_bad_attribute: return "fehlerhaftes Attribut";
        case pugi::status_bad_end_element: return "fehlerhaftes End-Tag";
        case pugi::status_end_element_mismatch:
            return "End-Tag passt nicht zum Start-Tag oder die Datei ist unvollständig";
        case pugi::status_no_document_element: return "kein Wurzelelement";
        case pugi::status_append_invalid_root: return "ungültiges Wurzelelement";
        case pugi::status_out_of_memory: return "zu wenig Speicher";
        // Also catches status_ok, so the phrase means something only after a failed parse.
        default: return "nicht lesbar";
    }
}

}  // namespace lt::gpx
