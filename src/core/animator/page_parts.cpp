/*
 * Supplies the pieces from which the map page's data is put together: number clean-up, the track
 * block, and the steps that add sources and line layers. A line layer starts as a LineLayer,
 * passes through with_dash and with_lift, which append paint properties, and is turned into JSON
 * by line_layer_step. add_track_line_layers runs that chain for each layer of one track line and
 * appends the results in drawing order. The functions hold no state of their own; that one changes
 * the list it is given.
 */
#include "core/animator/page_parts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/animator/overlays.h"
#include "core/animator/page.h"
#include "base/page_text.h"

namespace lt::animator {

// Catches NaN and both infinities, none of which JSON can express as a number.
double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Values that aren't finite become 0, so positive infinity gives 0 and not 1, while 1.4 gives 1.
// std::clamp alone would let NaN through.
double clamp01(double v) { return std::clamp(finite_or(v, 0.0), 0.0, 1.0); }

// Rounds by printing and parsing again, so 3.14159 with two decimals becomes 3.14. strtod follows
// the C locale, so its decimal point has to match the one fmt_fixed writes.
double fixed(double v, int decimals) { return std::strtod(fmt_fixed(v, decimals).c_str(), nullptr); }

Json round2_list(const std::vector<double>& values) {
    Json arr = Json::array();
    // 12.3456 becomes 1234.56, then 1235, then 12.35. A value that isn't finite turns into 0 and
    // is not dropped, which keeps the list parallel to the points.
    for (double v : values) arr.push_back(std::round(finite_or(v, 0.0) * 100.0) / 100.0);
    return arr;
}

Json track_data(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                const std::vector<double>& eles, bool has_time, bool has_ele) {
    Json coords = Json::array();
    for (const auto& p : points) coords.push_back({p.lon, p.lat});
    // Speed and grade are derived here from the same series the page receives, and rounded below
    // to keep the page small; distances, times and elevations go in unrounded.
    auto [speed, grade] = gpx::_overlay_compute_speed_grade(points, cum_dist, cum_time, eles, has_time, has_ele);
    Json t;
    t["coords"] = std::move(coords);
    t["elevations"] = eles;
    t["cumDistM"] = cum_dist;
    t["cumTimeS"] = cum_time;
    t["speedKmh"] = round2_list(speed);
    t["gradePct"] = round2_list(grade);
    t["sensorSeries"] = _overlay_sensor_series(points, cfg.overlays.live_fields);
    // back() on an empty vector is undefined, so an empty series gives a total of 0.
    t["totalDistM"] = cum_dist.empty() ? 0.0 : cum_dist.back();
    t["totalTimeS"] = cum_time.empty() ? 0.0 : cum_time.back();
    t["showOverlays"] = cfg.overlays.show;
    t["showPretrimTrack"] = cfg.timing.show_pretrim_track;
    t["trimStartIdx"] = page_trim_start_idx(cfg, points.size());
    t["hasEle"] = has_ele;
    t["hasTime"] = has_time;
    return t;
}

Json line_layer_step(const LineLayer& l) {
    Json paint = Json::object();
    // Entries are applied in order, so if a property was appended twice the later value wins.
    for (const auto& [key, value] : l.paint) paint[key] = value;
    return layer_step({{"id", l.id},
                       {"type", "line"},
                       {"source", l.source},
                       {"layout", {{"line-cap", "round"}, {"line-join", "round"}}},
                       {"paint", std::move(paint)}});
}

Json layer_step(Json layer) { return Json{{"layer", std::move(layer)}}; }

Json source_step(const std::string& id, Json data) { return Json{{"source", id}, {"data", std::move(data)}}; }

LineLayer with_dash(LineLayer l, const AnimatorConfig& cfg) {
    const std::vector<double> dash = _dasharray_mapbox(cfg.line.style, cfg.line.style_spacing);
    // An empty pattern means a solid line and adds no property. The layer is taken by value, so a
    // caller's own copy stays as it was.
    if (!dash.empty()) l.paint.emplace_back("line-dasharray", dash);
    return l;
}

LineLayer with_lift(LineLayer l, bool terrain) {
    // Raises the line above the terrain surface; on a flat map the property is left out.
    if (terrain) l.paint.emplace_back("line-z-offset", 150);
    return l;
}

// Pushes shadow, glow, line and highlight in that order, bottom to top. The ids are built from
// `source`, such as "track-line", so each source may be passed only once per map.
void add_track_line_layers(Json& steps, const AnimatorConfig& cfg, const std::string& source,
                           const std::string& color, bool terrain) {
    const double width = finite_or(cfg.line.width, 3.5);
    const auto dashed = [&](LineLayer l) { return with_dash(std::move(l), cfg); };
    const auto lifted = [&](LineLayer l) { return with_lift(std::move(l), terrain); };
    // A strength of zero or NaN fails the comparison and leaves the layer out, as with the glow
    // below.
    if (cfg.effects.shadow_enabled && cfg.effects.shadow_strength > 0) {
        // One rounded number serves as both blur and shift: a strength of 3 blurs by 3 pixels and
        // moves the shadow 3 right and 3 down.
        const double s = fixed(cfg.effects.shadow_strength, 1);
        // No lift: the shadow stays on the ground under the floating line.
        steps.push_back(line_layer_step(dashed({source + "-shadow",
                                                source,
                                                {{"line-color", "#000000"},
                                                 {"line-opacity", 0.7},
                                                 {"line-width", fixed(width * 2.2, 2)},
                                                 {"line-blur", s},
                                                 {"line-translate", {s, s}}}})));
    }
    // The glow widens with its strength: a 3.5 wide line at strength 10 gets 3.5 x (2 + 2.1) =
    // 14.35.
    if (cfg.effects.glow_enabled && cfg.effects.glow_strength > 0) {
        steps.push_back(line_layer_step(lifted(dashed({source + "-glow",
                                                       source,
                                                       {{"line-color", color},
                                                        {"line-width", fixed(width * (2.0 + 0.21 * cfg.effects.glow_strength), 2)},
                                                        {"line-opacity", 0.35},
                                                        {"line-blur", fixed(cfg.effects.glow_strength, 1)}}}))));
    }
    steps.push_back(line_layer_step(lifted(dashed(
        {source + "-line", source, {{"line-color", color}, {"line-width", fixed(width, 2)}, {"line-opacity", 0.95}}}))));
    // A thin white streak, 0.35 of the line's width, gives the flat line a rounded look. It must
    // come after the line, which would otherwise cover it.
    if (cfg.line.track_style == "tube") {
        steps.push_back(line_layer_step(lifted(dashed({source + "-highlight",
                                                       source,
                                                       {{"line-color", "#ffffff"},
                                                        {"line-width", fixed(width * 0.35, 2)},
                                                        {"line-opacity", 0.55},
                                                        {"line-blur", 0.6}}}))));
    }
}

}  // namespace lt::animator
