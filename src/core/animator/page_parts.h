#pragma once
// Pieces every route page's data shares (the map page, the transparent page
// and their extensions): value rules, the track block the overlay and frame
// scripts read (route_track.js), and the map's set-up steps, each a source
// or a layer, in drawing order (route_map.js adds them as they come).
#include <string>
#include <utility>
#include <vector>

#include "core/animator/config.h"
#include "core/gpx/gpx.h"
#include "base/json.h"

namespace lt::animator {

double finite_or(double v, double fallback);
double clamp01(double v);
// `v` rounded as "%.{decimals}f" prints it, as a number: the page gets the
// value a fixed number of decimals describes (paint widths, opacities).
double fixed(double v, int decimals);
// Each value rounded to 2 decimals (as by fixed()), as a JSON list.
Json round2_list(const std::vector<double>& values);

// The track block of a page's data: coords, elevations, cumDistM,
// cumTimeS, speedKmh, gradePct, sensorSeries, totalDistM, totalTimeS,
// showOverlays, showPretrimTrack, trimStartIdx, hasEle, hasTime.
// `eles`: one elevation per point, 0 where missing.
Json track_data(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                const std::vector<double>& eles, bool has_time, bool has_ele);

// One map line layer: id, source and paint properties, drawn with round
// caps and joins.
struct LineLayer {
    std::string id;
    std::string source;
    std::vector<std::pair<std::string, Json>> paint;
};
// Set-up steps: {"layer": <layer>} and {"source": id, "data": d}, where d is
// a coordinate list (a line), "empty" (a line without points), "track"
// (the whole track), "marker" (a point on the first track point) or "pins"
// (start and end pins).
Json line_layer_step(const LineLayer& l);
Json layer_step(Json layer);
Json source_step(const std::string& id, Json data);
// The line style's dash pattern added to a layer (none for a solid line).
LineLayer with_dash(LineLayer l, const AnimatorConfig& cfg);
// With terrain a line floats above the ground so that it cannot swallow it.
LineLayer with_lift(LineLayer l, bool terrain);

// The drawn line of a track in `color`: shadow, glow, line and tube
// highlight as the configuration asks, with ids `source` followed by
// -shadow, -glow, -line and -highlight, appended to `steps`. With terrain
// every layer but the shadow floats above the ground.
void add_track_line_layers(Json& steps, const AnimatorConfig& cfg, const std::string& source,
                           const std::string& color, bool terrain);

}  // namespace lt::animator
