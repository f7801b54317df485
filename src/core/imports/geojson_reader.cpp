#include "core/imports/geojson_reader.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace lt::imports {
namespace {

// A coordinate value: a JSON number only. Text that looks like one ("47")
// is not a number in GeoJSON, and reading it as one would make guesses of
// what other fields mean.
std::optional<double> coordinate_value(const Json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// A time that is not text, such as null or a number, leaves the point without a time instead of
// failing the import.
std::optional<int64_t> time_of(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return _norm_iso(v.get_ref<const std::string&>());
}

// One [lon, lat, (ele)] entry; entries that are no list of at least two
// values are skipped. A position that is not a number stays NaN, so that
// the point is left out and counted with the other invalid positions.
void add_position(const Json& c, const Json* time, ImportedTrack& out) {
    if (!c.is_array() || c.size() < 2) return;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    PointRow p{coordinate_value(c[1]).value_or(kNaN), coordinate_value(c[0]).value_or(kNaN), std::nullopt,
               std::nullopt};
    if (c.size() >= 3) p.ele = coordinate_value(c[2]);
    if (time) p.time_us = time_of(*time);
    out.points.push_back(p);
}

void add_line(const Json& coords, const Json* times, ImportedTrack& out) {
    if (!coords.is_array()) return;
    for (size_t i = 0; i < coords.size(); ++i) {
        // Times are matched by the index in the source list, so an entry that add_position skips
        // still uses up its time and later points keep their own. Points beyond the end of a
        // shorter list get none.
        const Json* t = times && times->is_array() && i < times->size() ? &(*times)[i] : nullptr;
        add_position(coords[i], t, out);
    }
}

// The JSON library's tree builder, remembering where reading stopped: its
// own error for an overflowing number names no position.
class LocatingParser : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    using json_sax_dom_parser::json_sax_dom_parser;

    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        error_at = position;
        error_token = token;
        return json_sax_dom_parser::parse_error(position, token, ex);  // throws `ex`
    }

    size_t error_at = 0;
    std::string error_token;
};

// nlohmann's id of "number overflow".
constexpr int kNumberOverflow = 406;

void add_geometry(const Json& geometry, const Json& properties, ImportedTrack& out) {
    if (!geometry.is_object()) return;
    const auto type = geometry.find("type");
    const auto coords = geometry.find("coordinates");
    if (type == geometry.end() || !type->is_string() || coords == geometry.end()) return;
    const Json* times = nullptr;
    if (properties.is_object()) {
        auto it = properties.find("coordTimes");
        if (it != properties.end() && it->is_array()) times = &*it;
    }
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "LineString") {
        add_line(*coords, times, out);
    } else if (t == "MultiLineString") {
        if (!coords->is_array()) return;
        // Per-line times only when coordTimes is itself a list of lists.
        const bool nested = times && !times->empty() && (*times)[0].is_array();
        for (size_t j = 0; j < coords->size(); ++j) {
            const Json* line_times = nested && j < times->size() ? &(*times)[j] : nullptr;
            add_line((*coords)[j], line_times, out);
        }
    } else if (t == "Point") {
        add_position(*coords, times && !times->empty() ? &(*times)[0] : nullptr, out);
    }
}

}  // namespace

ImportedTrack parse_geojson_text(std::string_view text) {
    Json doc;
    LocatingParser sax(doc);
    try {
        Json::sax_parse(text.data(), text.data() + text.size(), &sax);
    } catch (const Json::exception& e) {
        const size_t at = std::min(sax.error_at, text.size());
        const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
        if (e.id == kNumberOverflow)
            throw TrackImportError(Msg("track.geojson_number_range", {{"token", utf8_prefix(sax.error_token, 40)}, {"line", std::to_string(line)}}));
        throw TrackImportError(Msg("track.geojson_not_json", {{"line", std::to_string(line)}, {"at", std::to_string(at)}}));
    }
    ImportedTrack out;
    if (!doc.is_object()) return out;
    const auto type = doc.find("type");
    if (type == doc.end() || !type->is_string()) return out;
    const std::string& t = type->get_ref<const std::string&>();
    static const Json kNone = nullptr;
    if (t == "FeatureCollection") {
        const auto features = doc.find("features");
        if (features == doc.end() || !features->is_array()) return out;
        for (const Json& f : *features) {
            if (!f.is_object()) continue;
            const auto g = f.find("geometry");
            const auto p = f.find("properties");
            if (g != f.end()) add_geometry(*g, p != f.end() ? *p : kNone, out);
        }
    } else if (t == "Feature") {
        const auto g = doc.find("geometry");
        const auto p = doc.find("properties");
        if (g != doc.end()) add_geometry(*g, p != doc.end() ? *p : kNone, out);
    } else if (t == "LineString" || t == "MultiLineString" || t == "Point") {
        add_geometry(doc, kNone, out);
    }
    return out;
}

ImportedTrack read_geojson(const std::filesystem::path& path) { return parse_geojson_text(read_text_lossy(path)); }

bool _looks_like_geojson(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // A UTF-8 character takes up to 4 bytes, so 8192 bytes are enough for 2048 characters.
    std::string head(2048 * 4, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    // The read may end in the middle of a character, so invalid bytes are replaced before the
    // prefix is counted.
    head = utf8_prefix(utf8_replace_invalid(head), 2048);
    // For a blank or empty head the search gives npos; std::min turns that into the length, so
    // substr returns an empty view instead of throwing.
    const std::string_view s = std::string_view(head).substr(std::min(head.size(), head.find_first_not_of(" \t\r\n\f\v")));
    // Plain substring tests: "Feature" also covers "FeatureCollection", and "LineString" also
    // covers "MultiLineString".
    return s.starts_with("{") && s.find("\"type\"") != std::string_view::npos &&
           (s.find("Feature") != std::string_view::npos || s.find("LineString") != std::string_view::npos);
}

}  // namespace lt::imports
