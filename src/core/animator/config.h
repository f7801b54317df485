#pragma once
// The one record that describes a route-animation render and the map styles
// it can name.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/animator/render_parts.h"
#include "core/maps/map_style.h"
#include "core/maps/tile_source.h"
#include "core/media/track_look.h"
#include "base/error.h"
#include "base/json.h"

namespace lt::animator {

// Map styles by key. `offline` is our own style kept in resources/map: the
// embedded world map, with the user's own map and terrain files when set, so
// it needs neither network nor token. The `free_` styles are the same style
// drawing free sources from the network (streets or outdoor map from
// OpenFreeMap, Sentinel-2 imagery, terrain from the AWS Terrain Tiles); the
// page still asks only the local tile server.
struct MapStyle {
    const char* key;
    const char* url;  // Mapbox style URL; empty for the offline style
};
extern const std::vector<MapStyle> MAP_STYLES;
inline constexpr const char* DEFAULT_MAP_STYLE = "satellite";
inline constexpr const char* OFFLINE_MAP_STYLE = "offline";
inline constexpr const char* FREE_STREETS_STYLE = "free_streets";
using media::DEFAULT_TRACK_COLOR;

// The key itself when it is in MAP_STYLES, else "satellite".
std::string resolve_map_style(std::string_view key);
// Mapbox URL of the (resolved) key; empty for the offline style.
std::string map_style_url(std::string_view key);
// True for the styles we draw ourselves, without Mapbox and its token (the
// offline style and the free styles).
bool map_style_is_offline(std::string_view key);
// True for the free styles: their sources are on the network.
bool map_style_is_free(std::string_view key);
// The look of our own style for a key (streets for the offline style).
maps::StyleLook map_style_look(std::string_view key);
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

// The record is grouped as the settings panel groups it; the request keys
// stay flat (config_from_json lists which key fills which field).
//
// Filled by the jobs, never from a request.
struct JobInputs {
    std::string gpx_path;
    std::string output_path;
    std::string mapbox_token;
    // The user's map and terrain files, drawn by the offline style (tiles
    // from the loopback server); empty: the world map alone.
    maps::TileSource offline_map;
    maps::TileSource offline_terrain;
    // Where the page loads the map library from (none: the copy beside the
    // source resources, see mapbox_gl_assets) and the logger the render
    // writes to (empty: "animator.render").
    std::optional<MapboxGlAssets> map_library;
    std::string log_name;
    // Only this range of the plan's frames, as a part to be joined later
    // (render_parts.h); none: the whole video.
    std::optional<FrameSpan> frames;
};

// Map style, terrain and labels.
struct MapSettings {
    std::string style = DEFAULT_MAP_STYLE;  // map_style
    std::string light_preset = "day";
    bool enable_terrain = true;
    double exaggeration = 1.5;
    bool hide_labels = false;  // hides the four label kinds below
    bool show_place_labels = true;
    bool show_road_labels = true;
    bool show_poi_labels = true;
    bool show_transit_labels = true;
    bool show_admin_boundaries = true;  // not affected by hide_labels
};

// Phases and trim.
struct TimingSettings {
    int intro_s = 0;
    int duration_s = 12;
    int hold_s = 5;
    double render_start_anchor = 0.0;
    double render_end_anchor = 1.0;
    bool stats_use_trim = true;
    bool show_pretrim_track = true;
};

struct CameraSettings {
    double pitch = 40.0;
    double rotation = 20.0;
    bool follow_track = false;    // camera_follow_track
    double follow_inertia = 0.0;  // camera_follow_inertia
    Json timeline_events = Json::array();
    bool cinematic_flyto = true;
    bool smooth_3d = false;  // smooth_camera_3d
    double zoom_correction = 0.0;
    std::optional<LonLat> override_center;
    std::optional<double> override_zoom;
};

// The track line.
struct LineSettings {
    std::string color = DEFAULT_TRACK_COLOR;  // line_color
    double width = 3.5;                       // line_width
    std::string style = "solid";              // line_style
    double style_spacing = 1.0;               // line_style_spacing
    std::string track_style = "flat";
};

// Glow and shadow of the line.
struct LineEffects {
    bool glow_enabled = true;
    double glow_strength = 4.0;
    bool shadow_enabled = true;
    double shadow_strength = 4.0;
};

// The whole track drawn faintly, and a second static route.
struct GhostSettings {
    bool track_enabled = false;  // ghost_track_enabled, …
    double track_opacity = 0.3;
    std::string track_color = DEFAULT_TRACK_COLOR;
    std::vector<LonLat> gpx_coords;  // ghost_gpx_coords, …
    std::string gpx_color = "#7fa8ff";
    double gpx_opacity = 0.6;
    double gpx_width = 2.5;
    bool gpx_dashed = true;
};

// The overlay boxes, their fields, times and look (overlay_* keys).
struct OverlaySettings {
    bool show = true;  // show_overlays
    bool totals_enabled = true;
    std::string totals_position = "tl";
    bool live_enabled = true;
    std::string live_position = "tr";
    bool elevation_enabled = true;
    std::string elevation_position = "bc";
    double totals_from_s = 0.0;
    double totals_to_s = 0.0;
    double live_from_s = 0.0;
    double live_to_s = 0.0;
    double elevation_from_s = 0.0;
    double elevation_to_s = 0.0;
    // Empty means the default field list of the overlays.
    std::vector<std::string> live_fields = {"dist_done", "time_elapsed", "ele_now"};
    std::vector<std::string> totals_fields = {"dist_total", "moving_time", "avg_speed",
                                              "max_speed",  "elev_gain",   "elev_loss"};
    std::string font = "system";
    std::string text_color = "#ffffff";
    std::string bg_color = "#000000";
    double bg_opacity = 0.55;
    // Language of the texts drawn into the video ("de" or "en"); the bridge
    // turns the setting's "auto" into the interface language.
    std::string language = "de";  // video_language
};

// Size and rate of the output, the points drawn.
struct OutputSettings {
    int width = 1920;
    int height = 1080;
    int fps = 30;
    int point_count = 0;
    double map_smoothing = 1.3;
    bool transparent_background = false;
};

// The encoder's settings (from the settings document's render section).
struct EncodingSettings {
    std::string codec = "h264";
    int crf = 20;
    std::string frame_format = "jpeg";
    int jpeg_quality = 92;
    std::string preset = "fast";  // encoder_preset
};

// A still image instead of a video.
struct StillSettings {
    bool enabled = false;  // still_frame
    double bearing = -10.0;
    double padding_pct = 8.0;
};

// Start and end pins, photo pins and signs.
struct MarkerSettings {
    bool show_pins = false;
    Json photos = Json::array();
    int photos_size_px = 48;
    bool photos_show = true;
    Json signs = Json::array();
    bool signs_show = true;
    int signs_size_px = 40;
    std::string signs_style = "callout";
    std::string signs_color = DEFAULT_TRACK_COLOR;
    double render_scale = 1.0;
};

// Tours of a multi-track render.
struct TourSettings {
    std::vector<TourSpec> tracks;
    double fly_duration_s = 3.0;
};

// Values the jobs fill but no renderer reads.
struct CarriedSettings {
    double spin_dps = 0.0;
    double world_shift_x_pct = 0.0;
    double world_shift_y_pct = 0.0;
};

struct AnimatorConfig {
    JobInputs job;
    MapSettings map;
    TimingSettings timing;
    CameraSettings camera;
    LineSettings line;
    LineEffects effects;
    GhostSettings ghost;
    OverlaySettings overlays;
    OutputSettings output;
    EncodingSettings encoding;
    StillSettings still;
    MarkerSettings markers;
    TourSettings tours;
    CarriedSettings carried;
};

// The map's `style` option for this configuration: map_style_value() of its
// key, with the offline style carrying the configuration's own map and
// terrain files (3D terrain when enable_terrain is set).
Json map_style_value(const AnimatorConfig& cfg);

// Builds a configuration from a request object. Each field has one flat
// request key (the name of the field, with its group's prefix where the
// settings keep one: map_style, line_color, overlay_font, camera_follow_track,
// ...; the table in config.cpp lists them) and takes that key converted to
// the field's type (whole numbers truncated toward zero, numeric texts read
// as numbers, booleans by truth value: non-zero numbers, non-empty texts,
// lists and objects are true), or the value of `base` when the key is
// missing, null or not convertible. `base` lets a job start from its own
// defaults (the tour map differs in a few).
//
// Normalisations every render job shares:
// - line_style "tube" gives line_style "solid" with track_style "tube";
// - missing or 0 gives the default for overlay_bg_opacity, photos_size_px,
//   signs_size_px, render_scale and fly_duration_s; an empty signs_style
//   gives its default;
// - a missing or empty overlay field list keeps the default list;
// - override_center only from a non-empty [lon, lat] pair, override_zoom only
//   from a number;
// - colours that are not #rgb/#rrggbb fall back to the field's default, since
//   they are written into the page.
// Left to the jobs: the paths, the token, the encoder settings from the
// settings document, and the `alpha` style key (transparent background with
// the satellite style). The map files, map library and log name are never
// taken from a request.
AnimatorConfig config_from_json(const Json& request, const AnimatorConfig& base = {});

// The configuration under its request keys, as config_from_json reads them
// (override_center and override_zoom null when unset). Of a default
// configuration: the defaults a request starts from.
Json config_to_json(const AnimatorConfig& cfg);

}  // namespace lt::animator
