#include "core/animator/page_parts.h"

#include <algorithm>
#include <cmath>

#include "core/animator/overlays.h"
#include "core/animator/page.h"
#include "base/page_text.h"

namespace lt::animator {

double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

double clamp01(double v) { return std::clamp(finite_or(v, 0.0), 0.0, 1.0); }

std::string js_bool(bool b) { return b ? "true" : "false"; }

std::string js_string(std::string_view s) { return json_for_script(Json(std::string(s))); }

std::string round2_list(const std::vector<double>& values) {
    Json arr = Json::array();
    for (double v : values) arr.push_back(std::round(finite_or(v, 0.0) * 100.0) / 100.0);
    return json_for_script(arr);
}

std::string track_constants_js(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                               const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                               const std::vector<double>& eles, bool has_time, bool has_ele) {
    const size_t n = points.size();
    Json coords = Json::array();
    for (const auto& p : points) coords.push_back({p.lon, p.lat});
    auto [speed, grade] = gpx::_overlay_compute_speed_grade(points, cum_dist, cum_time, eles, has_time, has_ele);

    // Every value from the track or the request is JSON made safe for an
    // inline script.
    std::string js;
    js += "const allCoords = " + json_for_script(coords) + ";\n";
    js += "const elevations = " + json_for_script(Json(eles)) + ";\n";
    js += "const cumDistM = " + json_for_script(Json(cum_dist)) + ";\n";
    js += "const cumTimeS = " + json_for_script(Json(cum_time)) + ";\n";
    js += "const speedKmh = " + round2_list(speed) + ";\n";
    js += "const gradePct = " + round2_list(grade) + ";\n";
    js += "const sensorSeries = " + _overlay_sensor_series_json(points, cfg.overlay_live_fields) + ";\n";
    js += "const TOTAL_DIST_M = " + json_for_script(Json(cum_dist.empty() ? 0.0 : cum_dist.back())) + ";\n";
    js += "const TOTAL_TIME_S = " + json_for_script(Json(cum_time.empty() ? 0.0 : cum_time.back())) + ";\n";
    js += "const totalPoints = " + std::to_string(n) + ";\n";
    js += "const SHOW_OVERLAYS = " + js_bool(cfg.show_overlays) + ";\n";
    js += "const SHOW_PRETRIM_TRACK = " + js_bool(cfg.show_pretrim_track) + ";\n";
    js += "const TRIM_START_IDX = " + std::to_string(page_trim_start_idx(cfg, n)) + ";\n";
    js += "const HAS_ELE = " + js_bool(has_ele) + ";\n";
    js += "const HAS_TIME = " + js_bool(has_time) + ";\n";
    return js;
}

namespace {
constexpr const char* LINE_LAYOUT = "{ 'line-cap': 'round', 'line-join': 'round' }";
}

std::string line_layer_js(const LineLayer& l) {
    std::string out = "  map.addLayer({ id: " + js_string(l.id) + ", type: 'line', source: " +
                      js_string(l.source) + ", layout: " + LINE_LAYOUT + ", paint: {";
    for (size_t i = 0; i < l.paint.size(); ++i) {
        out += (i ? ", " : " ") + std::string("'") + l.paint[i].first + "': " + l.paint[i].second;
    }
    out += " } });\n";
    return out;
}

std::string geojson_source_js(const std::string& id, const std::string& data_expr) {
    return "  map.addSource(" + js_string(id) + ", { type: 'geojson', data: " + data_expr + " });\n";
}

std::string line_feature(const std::string& coords_expr) {
    return "{ type: 'Feature', properties: {}, geometry: { type: 'LineString', coordinates: " +
           coords_expr + " } }";
}

LineLayer with_dash(LineLayer l, const AnimatorConfig& cfg) {
    const std::string dash = _dasharray_mapbox(cfg.line_style, cfg.line_style_spacing);
    if (!dash.empty()) l.paint.emplace_back("line-dasharray", dash);
    return l;
}

LineLayer with_lift(LineLayer l, bool terrain) {
    if (terrain) l.paint.emplace_back("line-z-offset", "150");
    return l;
}

std::string track_line_layers_js(const AnimatorConfig& cfg, const std::string& source, const std::string& color,
                                 bool terrain) {
    const double width = finite_or(cfg.line_width, 3.5);
    const auto dashed = [&](LineLayer l) { return with_dash(std::move(l), cfg); };
    const auto lifted = [&](LineLayer l) { return with_lift(std::move(l), terrain); };
    std::string js;
    if (cfg.shadow_enabled && cfg.shadow_strength > 0) {
        const std::string s = fmt_fixed(cfg.shadow_strength, 1);
        // No lift: the shadow stays on the ground under the floating line.
        js += line_layer_js(dashed({source + "-shadow",
                                       source,
                                       {{"line-color", "'#000000'"},
                                        {"line-opacity", "0.7"},
                                        {"line-width", fmt_fixed(width * 2.2, 2)},
                                        {"line-blur", s},
                                        {"line-translate", "[" + s + ", " + s + "]"}}}));
    }
    if (cfg.glow_enabled && cfg.glow_strength > 0) {
        js += line_layer_js(lifted(dashed(
            {source + "-glow",
             source,
             {{"line-color", color},
              {"line-width", fmt_fixed(width * (2.0 + 0.21 * cfg.glow_strength), 2)},
              {"line-opacity", "0.35"},
              {"line-blur", fmt_fixed(cfg.glow_strength, 1)}}})));
    }
    js += line_layer_js(lifted(dashed(
        {source + "-line", source, {{"line-color", color}, {"line-width", fmt_fixed(width, 2)}, {"line-opacity", "0.95"}}})));
    if (cfg.track_style == "tube") {
        js += line_layer_js(lifted(dashed({source + "-highlight",
                                                 source,
                                                 {{"line-color", "'#ffffff'"},
                                                  {"line-width", fmt_fixed(width * 0.35, 2)},
                                                  {"line-opacity", "0.55"},
                                                  {"line-blur", "0.6"}}})));
    }
    return js;
}

}  // namespace lt::animator
