// Messages of offline maps and map files.
#include "base/messages_tables.h"

namespace lt::messages {

const std::vector<MessageEntry>& map_messages() {
    static const std::vector<MessageEntry> table = {
        // Map sources of the network; {source} is "Die Kartenquelle „…“ (host)".
        {"map.source_timeout", "{source} antwortet nicht rechtzeitig.", "{source} does not answer in time."},
        {"map.source_unreachable", "{source} ist nicht erreichbar.", "{source} cannot be reached."},
        {"map.source_tls", "{source} hat kein gültiges Zertifikat.", "{source} has no valid certificate."},
        {"map.source_too_large", "{source} liefert zu große Daten ({detail}).", "{source} sends too much data ({detail})."},
        {"map.source_http_error", "{source} antwortet mit einem Fehler ({detail}).",
         "{source} answers with an error ({detail})."},
        {"map.source_unusable", "{source} ist nicht nutzbar: {detail}", "{source} cannot be used: {detail}"},
        {"map.source_no_sample", "{source} hat keine Kachel {tile}.", "{source} has no tile {tile}."},
        {"map.source_no_tilejson", "{source} hat keine TileJSON-Beschreibung (HTTP {status}).",
         "{source} has no TileJSON description (HTTP {status})."},
        {"map.source_tilejson_not_json", "{source} liefert kein TileJSON (keine JSON-Beschreibung).",
         "{source} sends no TileJSON (not a JSON description)."},
        {"map.source_tilejson_no_tiles", "{source} nennt in ihrem TileJSON keine Kacheladressen.",
         "{source} names no tile addresses in its TileJSON."},
        {"map.source_tilejson_bad_tiles", "{source} nennt in ihrem TileJSON keine gültige Kacheladresse.",
         "{source} names no valid tile address in its TileJSON."},
        {"map.source_no_pmtiles", "{source} hat keine PMTiles-Datei (HTTP {status}).",
         "{source} has no PMTiles file (HTTP {status})."},
        {"map.source_pmtiles_no_size", "{source} nennt die Größe der PMTiles-Datei nicht.",
         "{source} does not tell the size of the PMTiles file."},
        {"map.source_not_pmtiles", "{source} ist keine PMTiles-Datei (falscher Dateikopf).",
         "{source} is no PMTiles file (wrong header)."},
        {"map.source_not_web", "Die Kartenquelle „{name}“ hat keine http(s)-Adresse: {address}",
         "The map source “{name}” has no http(s) address: {address}"},
        {"map.source_template_incomplete",
         "Die Kachelvorlage der Kartenquelle „{name}“ braucht {{z}}, {{x}} und {{y}}: {address}",
         "The tile template of the map source “{name}” needs {{z}}, {{x}} and {{y}}: {address}"},
        {"map.free_unusable_offline", "Freie Karte nicht nutzbar ({why}) — verwende die Offline-Karte.",
         "Free map not usable ({why}) — using the offline map."},
        {"map.offline_only_style", "Nur offline: Stil {style} wird zur Offline-Karte",
         "Offline only: style {style} becomes the offline map"},
    };
    return table;
}

}  // namespace lt::messages
