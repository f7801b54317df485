/*
 * Builds the GeoJSON text in one pass, growing the coordinate list and the time list side by side.
 * Each point that is kept adds one entry to both, null when its time is missing or unreadable, so
 * equal indexes belong to the same point.
 */
#include "core/trackio/geojson_writer.h"

#include "base/number_text.h"

namespace lt::trackio {

std::string to_geojson_string(const std::vector<ExportPoint>& points, const std::optional<std::string>& name) {
    std::string coords, times;
    bool any_time = false;
    for (const auto& p : points) {
        if (!p.lat || !p.lon) continue;
        if (!coords.empty()) {
            coords += ", ";
            times += ", ";
        }
        coords += "[" + repr_double(round_decimal(*p.lon, 7)) + ", " + repr_double(round_decimal(*p.lat, 7));
        // Without an elevation the position has two numbers, not a zero as third.
        if (p.ele) coords += ", " + repr_double(round_decimal(*p.ele, 2));
        coords += "]";
        if (auto t = export_time(p.time)) {
            any_time = true;
            times += "\"" + *t + "\"";
        } else {
            times += "null";
        }
    }
    // Non-ASCII characters stay as they are; invalid UTF-8 is replaced.
    std::string out = "{\"type\": \"FeatureCollection\", \"features\": [{\"type\": \"Feature\", \"properties\": {\"name\": ";
    out += Json(name_or_default(name)).dump(-1, ' ', false, Json::error_handler_t::replace);
    // One usable time is enough to write the list.
    if (any_time) out += ", \"coordTimes\": [" + times + "]";
    out += "}, \"geometry\": {\"type\": \"LineString\", \"coordinates\": [" + coords + "]}}]}";
    return out;
}

}  // namespace lt::trackio
