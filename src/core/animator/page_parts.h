#pragma once
// Pieces every generated route page shares (the map page, the transparent
// page and their extensions): how values are written into page script, and
// the block of track constants the overlays and frame entry points read.
#include <string>
#include <string_view>
#include <vector>

#include "core/animator/config.h"
#include "core/gpx/gpx.h"

namespace lt::animator {

double finite_or(double v, double fallback);
double clamp01(double v);
std::string js_bool(bool b);
// A JSON string literal, safe inside an inline script.
std::string js_string(std::string_view s);
// Each value rounded to 2 decimals, as a JSON list.
std::string round2_list(const std::vector<double>& values);

// `const` declarations of allCoords, elevations, cumDistM, cumTimeS,
// speedKmh, gradePct, sensorSeries, TOTAL_DIST_M, TOTAL_TIME_S, totalPoints,
// SHOW_OVERLAYS, SHOW_PRETRIM_TRACK, TRIM_START_IDX, HAS_ELE and HAS_TIME.
// `eles`: one elevation per point, 0 where missing.
std::string track_constants_js(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                               const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                               const std::vector<double>& eles, bool has_time, bool has_ele);

// One map line layer: id, source and paint properties (property -> script
// value), drawn with round caps and joins.
struct LineLayer {
    std::string id;
    std::string source;
    std::vector<std::pair<std::string, std::string>> paint;
};
std::string line_layer_js(const LineLayer& l);
std::string geojson_source_js(const std::string& id, const std::string& data_expr);
// A GeoJSON line feature whose coordinates are the script expression given.
std::string line_feature(const std::string& coords_expr);
// The line style's dash pattern added to a layer (none for a solid line).
LineLayer with_dash(LineLayer l, const AnimatorConfig& cfg);
// With terrain a line floats above the ground so that it cannot swallow it.
LineLayer with_lift(LineLayer l, bool terrain);

// The drawn line of a track in `color_js` (a script value): shadow, glow,
// line and tube highlight as the configuration asks, with ids `source`
// followed by -shadow, -glow, -line and -highlight. With terrain every layer
// but the shadow floats above the ground.
std::string track_line_layers_js(const AnimatorConfig& cfg, const std::string& source, const std::string& color_js,
                                 bool terrain);

}  // namespace lt::animator
