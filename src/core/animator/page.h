#pragma once
// The route-animation map page: one self-contained HTML document per render,
// made of the page's data (one JSON value, built here) and the page scripts
// of resources/pages (route_track.js, route_overlays.js, route_tours.js,
// route_markers.js, route_map.js). The page holds the rendered track and its
// per-point series, creates the map, adds the track line, marker and pins,
// and offers the entry points through which the frame loop moves the marker
// and the camera and waits for complete frames; their names and arguments
// are listed in core/pages/page_protocol.h. Every camera decision is the
// frame loop's; the page only applies the values it is handed (apart from
// the faithful camera, which blends poses it captured itself).
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "core/animator/config.h"
#include "core/animator/tour_page.h"
#include "core/gpx/gpx.h"
#include "base/json.h"
#include "base/text.h"

namespace lt::animator {

inline constexpr const char* MAPBOX_GL_VERSION = "3.12.0";
// Used only when the local copy is missing (it needs network at render time).
inline constexpr const char* MAPBOX_GL_CDN_BASE = "https://api.mapbox.com/mapbox-gl-js/v3.12.0/";

// The CDN addresses of the pinned library version.
MapboxGlAssets mapbox_gl_cdn();
// The copy that `npm ci` installs beside the resources folder
// (<resources_root>/../node_modules/mapbox-gl/dist/) as file:// URLs when
// both files are there, else the CDN addresses.
MapboxGlAssets mapbox_gl_assets(const std::filesystem::path& resources_root);
// The configuration's map library, or else the copy beside the source
// resources (mapbox_gl_assets).
MapboxGlAssets map_library_of(const AnimatorConfig& cfg);
// Where that local copy lives: <resources_root>/../node_modules/mapbox-gl/dist.
std::filesystem::path mapbox_gl_dist_dir(const std::filesystem::path& resources_root);
using ::lt::file_url;
// The value of LT_MAPBOX_API_URL, or empty: a stand-in for Mapbox's API
// address (a local server in tests, a proxy).
std::string mapbox_api_url();

// (min lon, min lat, max lon, max lat) of the rendered points.
using PageBBox = std::array<double, 4>;

// Constants the page derives from the configuration, exposed for the frame
// loop and tests.
// Bounds-fit padding in output pixels: 8 % of the shorter side for videos,
// padding_pct for stills; at least 2.
int page_fit_padding(const AnimatorConfig& cfg);

// The corner of the map library's logo ("bottom-left", "bottom-right",
// "top-right", "top-left"): the first no overlay box is put in, so the
// logo is never hidden under one; bottom-left when every corner has one.
std::string logo_corner(const AnimatorConfig& cfg);

// The credits our own style's sources ask to be shown beside the map,
// joined by " · "; "" for Mapbox styles (the library shows theirs) and for
// sources that ask none.
std::string map_attribution(const AnimatorConfig& cfg);
// floor(start anchor x (n - 1)) clamped to 0..n-1, after the trim rule of the
// frame loop (anchors clamped to 0..1; an end not after the start means the
// whole track), so that a reset trim hides no part of the line.
int page_trim_start_idx(const AnimatorConfig& cfg, size_t n_points);
// True when the page draws 3D terrain (and lifts the track lines): terrain
// switched on, and a Mapbox style or the offline style with a terrain file.
bool page_uses_terrain(const AnimatorConfig& cfg);

// The data of the map page (the page's LT_PAGE): token and API address,
// the track block (page_parts.h), pins switch, basemap configuration and
// label rules, fallback view, overlays, tours (multi-track only), markers,
// terrain (null unless the map fetches Mapbox terrain), the set-up steps
// of sources and layers in drawing order, and the map's options.
Json route_page_data(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                     const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                     const gpx::TrackStats& total_stats, const PageBBox& bbox, const MapboxGlAssets& map_library,
                     const std::vector<PageTour>& tours = {});

// The id of the map page's style element: the page's own rules, the map
// blur and the overlay boxes' look (route_page_css).
inline constexpr const char* LOOK_STYLE_ID = "lt-look";
std::string route_page_css(const AnimatorConfig& cfg);
// The overlay boxes' markup as the map page carries it after the map.
std::string route_page_overlays(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                                const gpx::TrackStats& total_stats);

// The animation page, or with a transparent background the map-less page of
// alpha_page.h. `cum_dist` and `cum_time` hold one value per point
// (time as distance fractions for a track without times); `total_stats`
// feeds the totals overlay and the availability flags.
// With two or more `tours` the page also carries the multi-track
// extension (tour_page.h); the points and series are then those of all
// tours joined.
std::string _make_html(const AnimatorConfig& cfg, const std::vector<gpx::TrackPoint>& points,
                       const std::vector<double>& cum_dist, const std::vector<double>& cum_time,
                       const gpx::TrackStats& total_stats, const PageBBox& bbox,
                       const MapboxGlAssets& map_library, const std::vector<PageTour>& tours = {});

}  // namespace lt::animator
