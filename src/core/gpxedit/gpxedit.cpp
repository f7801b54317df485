/*
 * Turns a parsed track into a JSON point list for editing, and an edited list back into GPX text
 * on disk. Both directions share the point keys lat, lon, ele and time. Saving first filters the
 * points into rows and touches the disk only once enough rows remain.
 */
#include "core/gpxedit/gpxedit.h"
#include "core/gpxedit/gpxedit_internal.h"

#include <cmath>
#include <vector>

#include "core/gpx/gpx.h"
#include "core/imports/import_writer.h"
#include "base/number_text.h"
#include "base/text.h"

namespace lt::gpxedit {
namespace {

// Accepts a JSON number or a number written as text, such as 47.5 or "47.5". A missing key, null,
// a boolean or a non-finite number gives nullopt, which save_points treats as a missing value.
std::optional<double> number_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number() && !it->is_boolean()) {
        const double d = it->get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (it->is_string()) return parse_double(it->get_ref<const std::string&>());
    return std::nullopt;
}

}  // namespace

Json load_points(const std::filesystem::path& gpx_path) {
    const gpx::ParsedTrack t = gpx::parse_gpx(gpx_path);
    Json points = Json::array();
    bool has_time = false, has_ele = false;
    for (size_t i = 0; i < t.points.size(); ++i) {
        const auto& p = t.points[i];
        has_time = has_time || p.time.has_value();
        has_ele = has_ele || p.ele.has_value();
        Json j = Json::object();
        j["i"] = i;
        j["lat"] = p.lat;
        j["lon"] = p.lon;
        j["ele"] = p.ele ? Json(*p.ele) : Json(nullptr);
        j["time"] = p.time ? Json(*p.time) : Json(nullptr);
        points.push_back(std::move(j));
    }
    Json out = Json::object();
    out["ok"] = true;
    out["points"] = std::move(points);
    out["count"] = t.points.size();
    out["has_time"] = has_time;
    out["has_ele"] = has_ele;
    out["bbox"] = t.points.empty() ? Json::object() : gpx::to_json(t.stats.bbox);
    return out;
}

std::optional<int64_t> _parse_iso(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return gpx::parse_iso_time_us(*text);
}

Json save_points(const Json& points, const std::filesystem::path& out_path, const std::string& track_name) {
    if (!points.is_array() || points.size() < 2) return Json{{"ok", false}, {"error", "Zu wenige Punkte zum Speichern"}};
    std::vector<imports::PointRow> rows;
    rows.reserve(points.size());
    for (const Json& p : points) {
        if (!p.is_object()) continue;
        const auto lat = number_of(p, "lat");
        const auto lon = number_of(p, "lon");
        // A point without a readable position is dropped on its own and the rest go on, so the
        // returned count can be below the number of points passed in.
        if (!lat || !lon) continue;
        imports::PointRow r{*lat, *lon, number_of(p, "ele"), std::nullopt};
        // The editor keeps each point's time exactly as it sends it.
        if (auto t = p.find("time"); t != p.end() && t->is_string()) r.time_us = _parse_iso(t->get<std::string>());
        rows.push_back(r);
    }
    // The first check counts what was sent, this one what survived: three entries of which two
    // lack lat leave one row and fail here, before a folder is made or an existing file replaced.
    if (rows.size() < 2) return Json{{"ok", false}, {"error", "Zu wenige gültige Punkte"}};
    if (out_path.has_parent_path()) std::filesystem::create_directories(out_path.parent_path());
    write_file_atomic(out_path, imports::import_gpx_text(rows, track_name));
    return Json{{"ok", true}, {"out_path", out_path.string()}, {"count", rows.size()}};
}

std::filesystem::path healed_output_path(const std::filesystem::path& source) {
    // tour.gpx becomes tour_geheilt.gpx; for a.b.gpx the name is split at the last dot, giving
    // a.b_geheilt.gpx.
    const std::string ext = source.extension().string();
    return source.parent_path() / (source.stem().string() + "_geheilt" + (ext.empty() ? ".gpx" : ext));
}

}  // namespace lt::gpxedit
