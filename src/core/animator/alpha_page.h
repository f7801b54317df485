#pragma once
// The transparent overlay page: the growing track, the marker and the
// overlays as SVG and HTML over a transparent background, no map, for
// videos laid over real footage (resources/pages/route_transparent.js). It
// offers the core frame entry points of the map page (marked in
// core/pages/page_protocol.h), so the frame loop drives both alike:
// getInitialView() is fixed at [0, 0] zoom 0, advanceFrame ignores the
// camera, waitForRender() resolves after 5 ms and every begin-frame draw is
// complete. It defines no `map`, no tile prewarm, no faithful camera, no
// tours, no photo pins and no signs.
#include <vector>

#include "core/animator/config.h"
#include "core/animator/page.h"
#include "core/gpx/gpx.h"

namespace lt::animator {

inline constexpr double ALPHA_PAD = 0.08;

// Where the page draws a point: aspect kept, centred in the output with
// ALPHA_PAD on every side. A degree of longitude counts cos(middle
// latitude) of a degree of latitude, so a square on the ground stays
// square at any latitude.
struct AlphaProjection {
    double scale = 1.0;    // output pixels per degree of latitude
    double lon_factor = 1.0;  // cos of the bbox's middle latitude
    double offset_x = 0.0;
    double offset_y = 0.0;
    double min_lon = 0.0;
    double min_lat = 0.0;
    int height = 0;
    // Output pixels, y growing downwards.
    std::pair<double, double> project(double lon, double lat) const;
};
AlphaProjection alpha_projection(const PageBBox& bbox, int width, int height);

// The page's data: the track and overlay blocks of the map page, width,
// height, pad, bbox and every point projected (2 decimals).
Json alpha_page_data(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                     const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                     const gpx::TrackStats& total_stats, const PageBBox& bbox);

// The page itself (cfg.output.transparent_background decides that _make_html
// returns it).
std::string _make_html_alpha(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                             const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                             const gpx::TrackStats& total_stats, const PageBBox& bbox);

}  // namespace lt::animator
