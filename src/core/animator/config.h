#pragma once
// The one record that describes a route-animation render and the map styles
// it can name.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/maps/tile_source.h"
#include "base/error.h"
#include "base/json.h"

namespace lt::animator {

// Map styles by key. `offline` is our own style kept in resources/map: the
// embedded world map, with the user's own map and terrain files when set, so
// it needs neither network nor token.
struct MapStyle {
    const char* key;
    const char* url;  // Mapbox style URL; empty for the offline style
};
extern const std::vector<MapStyle> MAP_STYLES;
inline constexpr const char* DEFAULT_MAP_STYLE = "satellite";
inline constexpr const char* OFFLINE_MAP_STYLE = "offline";

// The key itself when it is in MAP_STYLES, else "satellite".
std::string resolve_map_style(std::string_view key);
// Mapbox URL of the (resolved) key; empty for the offline style.
std::string map_style_url(std::string_view key);
// True for styles that draw without any network request.
bool map_style_is_offline(std::string_view key);
// The value for the map's `style` option: the URL text for Mapbox styles,
// the style object itself for the offline style (a page must not fetch it):
// the world map alone here. Emit it with json_for_script (page_text.h).
Json map_style_value(std::string_view key);
// The offline style document as stored (embedded at build time), its world
// map data not filled in.
const Json& offline_map_style();

// Where the page loads the map library from.
struct MapboxGlAssets {
    std::string script_url;  // mapbox-gl.js
    std::string css_url;     // mapbox-gl.css
    bool local = false;      // file:// URLs of the local copy
    // Where the library fetches Mapbox styles, tiles and the rest from;
    // empty means Mapbox itself (see mapbox_api_url()).
    std::string api_url;
};

// One tour of a multi-track render.
struct TourSpec {
    std::string gpx_path;
    std::string line_color;
    std::string name;
};

using LonLat = std::array<double, 2>;  // [lon, lat]

struct AnimatorConfig {
    std::string gpx_path;
    std::string output_path;
    std::string mapbox_token;
    std::string map_style = "satellite";
    int duration_s = 12;
    int hold_s = 5;
    int intro_s = 0;
    int fps = 30;
    int width = 1920;
    int height = 1080;
    double pitch = 40.0;
    double rotation = 20.0;
    bool still_frame = false;
    double bearing = -10.0;
    double padding_pct = 8.0;
    bool show_pins = false;
    double spin_dps = 0.0;
    bool cinematic_flyto = true;
    double exaggeration = 1.5;
    bool enable_terrain = true;
    std::string line_color = "#ff6b35";
    double line_width = 3.5;
    std::string line_style = "solid";
    double line_style_spacing = 1.0;
    std::string track_style = "flat";
    bool camera_follow_track = false;
    double camera_follow_inertia = 0.0;
    double follow_height_smooth = 0.0;
    bool smooth_camera_3d = false;
    Json timeline_events = Json::array();
    bool show_overlays = true;
    bool overlay_totals_enabled = true;
    std::string overlay_totals_position = "tl";
    bool overlay_live_enabled = true;
    std::string overlay_live_position = "tr";
    bool overlay_elevation_enabled = true;
    std::string overlay_elevation_position = "bc";
    double overlay_totals_from_s = 0.0;
    double overlay_totals_to_s = 0.0;
    double overlay_live_from_s = 0.0;
    double overlay_live_to_s = 0.0;
    double overlay_elevation_from_s = 0.0;
    double overlay_elevation_to_s = 0.0;
    // Empty means the default field list of the overlays.
    std::vector<std::string> overlay_live_fields = {"dist_done", "time_elapsed", "ele_now"};
    std::vector<std::string> overlay_totals_fields = {"dist_total", "moving_time", "avg_speed",
                                                      "max_speed",  "elev_gain",   "elev_loss"};
    std::string overlay_font = "system";
    std::string overlay_text_color = "#ffffff";
    std::string overlay_bg_color = "#000000";
    double overlay_bg_opacity = 0.55;
    std::string codec = "h264";
    int crf = 20;
    std::string frame_format = "jpeg";
    int jpeg_quality = 92;
    std::string encoder_preset = "fast";
    std::optional<LonLat> override_center;
    std::optional<double> override_zoom;
    double zoom_correction = 0.0;
    int point_count = 0;
    bool transparent_background = false;
    bool shadow_enabled = true;
    double shadow_strength = 4.0;
    bool glow_enabled = true;
    double glow_strength = 4.0;
    double map_smoothing = 1.3;
    bool ghost_track_enabled = false;
    double ghost_track_opacity = 0.3;
    std::string ghost_track_color = "#ff6b35";
    std::vector<LonLat> ghost_gpx_coords;
    std::string ghost_gpx_color = "#7fa8ff";
    double ghost_gpx_opacity = 0.6;
    double ghost_gpx_width = 2.5;
    bool ghost_gpx_dashed = true;
    std::string light_preset = "day";
    bool show_place_labels = true;
    bool show_road_labels = true;
    bool show_poi_labels = true;
    bool show_transit_labels = true;
    bool show_admin_boundaries = true;
    bool hide_labels = false;
    double render_start_anchor = 0.0;
    double render_end_anchor = 1.0;
    bool stats_use_trim = true;
    bool show_pretrim_track = true;
    double world_shift_x_pct = 0.0;
    double world_shift_y_pct = 0.0;
    Json photos = Json::array();
    int photos_size_px = 48;
    bool photos_show = true;
    Json signs = Json::array();
    bool signs_show = true;
    int signs_size_px = 40;
    std::string signs_style = "callout";
    std::string signs_color = "#ff6b35";
    double render_scale = 1.0;
    std::vector<TourSpec> tracks;
    double fly_duration_s = 3.0;
    // The user's map and terrain files, drawn by the offline style (tiles
    // from the loopback server). Filled by the render jobs, never from a
    // request; empty: the world map alone.
    maps::TileSource offline_map;
    maps::TileSource offline_terrain;
    // Also filled by the jobs: where the page loads the map library from
    // (none: the copy beside the source resources, see mapbox_gl_assets) and
    // the logger the render writes to (empty: "animator.render").
    std::optional<MapboxGlAssets> map_library;
    std::string log_name;
};

// The map's `style` option for this configuration: map_style_value() of its
// key, with the offline style carrying the configuration's own map and
// terrain files (3D terrain when enable_terrain is set).
Json map_style_value(const AnimatorConfig& cfg);

// Builds a configuration from a request object: every field takes the key of
// its own name converted to the field's type (whole numbers truncated toward
// zero, numeric texts read as numbers, booleans by truth value: non-zero
// numbers, non-empty texts, lists and objects are true), and the value of
// `base` when the key is missing, null or not convertible. `base` lets a job
// start from its own defaults (the tour map differs in a few).
//
// Normalisations every render job shares:
// - line_style "tube" gives line_style "solid" with track_style "tube";
// - missing or 0 gives the default for overlay_bg_opacity, photos_size_px,
//   signs_size_px, render_scale and fly_duration_s; an empty signs_style or
//   signs_color gives its default;
// - a missing or empty overlay field list keeps the default list;
// - override_center only from a non-empty [lon, lat] pair, override_zoom only
//   from a number;
// - colours that are not #rgb/#rrggbb fall back to the field's default, since
//   they are written into the page;
// - follow_height_smooth is never taken from a request.
// Left to the jobs: the paths, the token, the encoder settings from the
// settings document, and the `alpha` style key (transparent background with
// the satellite style).
AnimatorConfig config_from_json(const Json& request, const AnimatorConfig& base = {});

}  // namespace lt::animator
