/*
 * Turns a track into the bytes and media type of an export by picking the writer for a format key.
 * The table in EXPORT_MIME is the one source of keys: the supported list is built from it, and
 * export_payload checks a key against that list before it looks up the type.
 */
#include "core/trackio/trackio.h"

#include "base/text.h"

namespace lt::trackio {

const std::vector<std::pair<std::string, std::string>>& EXPORT_MIME() {
    static const std::vector<std::pair<std::string, std::string>> mime = {
        {"gpx", "application/gpx+xml"},
        {"csv", "text/csv"},
        {"geojson", "application/geo+json"},
        {"kml", "application/vnd.google-earth.kml+xml"},
        {"kmz", "application/vnd.google-earth.kmz"},
        {"tcx", "application/vnd.garmin.tcx+xml"},
    };
    return mime;
}

const std::vector<std::string>& SUPPORTED_EXPORT() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const auto& [key, type] : EXPORT_MIME()) k.push_back(key);
        return k;
    }();
    return keys;
}

// Compares letter for letter, so "GPX" is not found; export_payload lowers the key before it asks.
bool is_supported_export(const std::string& fmt) {
    for (const auto& k : SUPPORTED_EXPORT())
        if (k == fmt) return true;
    return false;
}

std::string to_string(const std::vector<ExportPoint>& points, const std::string& fmt,
                      const std::optional<std::string>& name) {
    const std::string f = to_lower(fmt);
    if (f == "csv") return to_csv_string(points);
    if (f == "geojson") return to_geojson_string(points, name);
    if (f == "kml") return to_kml_string(points, name);
    if (f == "tcx") return to_tcx_string(points, name);
    // "kmz" ends up here as well; export_payload sends it to the ZIP writer before it would reach
    // this function.
    return to_gpx_string(points, name);
}

std::pair<std::string, std::string> export_payload(const std::vector<ExportPoint>& points, const std::string& fmt,
                                                   const std::optional<std::string>& name) {
    std::string f = to_lower(fmt);
    if (!is_supported_export(f)) f = "gpx";
    std::string mime;
    for (const auto& [key, type] : EXPORT_MIME())
        if (key == f) mime = type;
    if (f == "kmz") return {to_kmz_bytes(points, name), mime};
    return {to_string(points, f, name), mime};
}

}  // namespace lt::trackio
