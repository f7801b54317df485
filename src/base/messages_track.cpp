// Messages of track reading, converting, exporting and editing.
#include "base/messages_tables.h"

namespace lt::messages {

// Two rows can fit the same German text here. An XML error that starts with "GPX-Datei" matches
// track.gpx_not_xml and also track.not_xml with format "GPX"; the first has three more fixed
// characters, so match_message picks it, wherever the rows stand. Both texts of a row use the same
// placeholder names, because one argument list fills either language.
const std::vector<MessageEntry>& track_messages() {
    static const std::vector<MessageEntry> table = {
        {"track.gpx_not_xml", "GPX-Datei ist kein gültiges XML (Zeile {line}): {reason}",
         "GPX file is not valid XML (line {line}): {reason}"},
        {"track.gpx_empty", "GPX-Datei ist leer: {path}", "GPX file is empty: {path}"},
        {"track.not_xml", "{format}-Datei ist kein gültiges XML (Zeile {line}): {reason}",
         "{format} file is not valid XML (line {line}): {reason}"},
        {"track.not_xml_encoding", "{format}-Datei ist kein gültiges XML: fehlerhafte Zeichenkodierung",
         "{format} file is not valid XML: broken character encoding"},
        {"track.file_not_found", "Track-Datei nicht gefunden: {path}", "Track file not found: {path}"},
        {"track.not_regular_file", "Keine Track-Datei (kein reguläre Datei): {path}",
         "Not a track file (not a regular file): {path}"},
        {"track.unknown_format", "Unbekanntes Track-Format: {ext}", "Unknown track format: {ext}"},
        {"track.no_points", "Keine Track-Punkte in der Datei gefunden.", "No track points found in the file."},
    };
    return table;
}

}  // namespace lt::messages
