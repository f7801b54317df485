/*
 * Builds the settings tables and derives JSON sections, module defaults, type checks and bounds
 * checks from them. The make_ functions list the rows, with many render defaults read from
 * default-constructed renderer records, and each public accessor keeps its table in a local static
 * built on first use. The document table calls the other accessors and embeds their stored rows as
 * sections. A row's stored flag decides whether it reaches the settings document; its bounds
 * pointer decides which group of the job start check it belongs to.
 */
#include "app/setting_tables.h"

#include "core/animator/config.h"
#include "core/heightanim/heightanim.h"

namespace lt::app {

namespace {

using T = SettingType;
// These three pointers also serve as group marks: request_limits_fault compares a row's bounds by
// address, not by value. A row pointing to another JobBounds object, even one with equal limits,
// would be left out of that check.
constexpr const JobBounds* SIDE = &FRAME_SIDE_BOUNDS;
constexpr const JobBounds* RATE = &FRAME_RATE_BOUNDS;
constexpr const JobBounds* SECONDS = &JOB_SECONDS_BOUNDS;
constexpr bool STORED = true;
constexpr bool REQUEST_ONLY = false;

// Nothing here compares the value with the type, so a literal must already have the right JSON
// kind: has_setting_type takes 35.0 but not 35 for a real row, and 8 but not 8.0 for a whole one.
// Without bounds the job start check passes over the row.
SettingRow row(const char* key, SettingType type, Json value, const JobBounds* bounds = nullptr, bool stored = STORED) {
    return {key, type, std::move(value), bounds, stored};
}
// A value that lives only in projects and requests.
SettingRow unstored(const char* key, SettingType type, Json value) {
    return {key, type, std::move(value), nullptr, REQUEST_ONLY};
}

SettingTable make_animator() {
    const animator::AnimatorConfig a;
    return {
        row("map_style", T::text, a.map.style),
        row("duration_s", T::whole, a.timing.duration_s, SECONDS),
        row("hold_s", T::whole, a.timing.hold_s, SECONDS),
        row("intro_s", T::whole, a.timing.intro_s, SECONDS),
        row("fps", T::whole, a.output.fps, RATE),
        // The interface starts new videos at 4K; a request without a size
        // renders the record's 1920 × 1080.
        row("width", T::whole, 3840, SIDE),
        row("height", T::whole, 2160, SIDE),
        // Interface values: renders take both from the render section.
        row("codec", T::text, a.encoding.codec),
        row("crf", T::whole, a.encoding.crf),
        row("pitch", T::real, a.camera.pitch),
        row("rotation", T::real, a.camera.rotation),
        row("spin_dps", T::real, a.carried.spin_dps),
        row("cinematic_flyto", T::truth, a.camera.cinematic_flyto),
        row("exaggeration", T::real, a.map.exaggeration),
        row("enable_terrain", T::truth, a.map.enable_terrain),
        row("show_overlays", T::truth, a.overlays.show),
        row("line_color", T::text, a.line.color),
        row("line_width", T::real, a.line.width),
        row("map_smoothing", T::real, a.output.map_smoothing),
        row("track_style", T::text, a.line.track_style),
        row("camera_follow_track", T::truth, a.camera.follow_track),
        // The interface's per cent of the request's camera_follow_inertia.
        row("camera_follow_inertia_pct", T::whole, static_cast<int>(a.camera.follow_inertia * 100)),
        row("smooth_camera_3d", T::truth, a.camera.smooth_3d),
        row("overlay_totals_enabled", T::truth, a.overlays.totals_enabled),
        row("overlay_totals_position", T::text, a.overlays.totals_position),
        row("overlay_live_enabled", T::truth, a.overlays.live_enabled),
        row("overlay_live_position", T::text, a.overlays.live_position),
        row("overlay_elevation_enabled", T::truth, a.overlays.elevation_enabled),
        row("overlay_elevation_position", T::text, a.overlays.elevation_position),
        row("overlay_live_fields", T::list, a.overlays.live_fields),
        row("overlay_totals_fields", T::list, a.overlays.totals_fields),
        row("overlay_font", T::text, a.overlays.font),
        row("video_language", T::text, "auto"),
        row("overlay_text_color", T::text, a.overlays.text_color),
        row("overlay_bg_color", T::text, a.overlays.bg_color),
        row("overlay_bg_opacity", T::real, a.overlays.bg_opacity),
        row("last_save_dir", T::text, ""),
        row("keyframes_enabled", T::truth, false),
        row("point_count", T::whole, a.output.point_count),
        row("preview_full_track", T::truth, false),
        row("preview_show_kf_pins", T::truth, true),
        // Never kept in the document (timeline events belong to projects):
        // a loaded document drops it.
        row("timeline_events", T::list, a.camera.timeline_events),
        row("timeline_anchor_v", T::whole, 2),
        row("render_start_anchor", T::real, a.timing.render_start_anchor),
        row("render_end_anchor", T::real, a.timing.render_end_anchor),
        row("stats_use_trim", T::truth, a.timing.stats_use_trim),
        row("show_pretrim_track", T::truth, a.timing.show_pretrim_track),
        row("photos_size_px", T::whole, a.markers.photos_size_px),
        row("photos_show", T::truth, a.markers.photos_show),
        unstored("line_style", T::text, a.line.style),
        unstored("line_style_spacing", T::real, a.line.style_spacing),
        unstored("shadow_enabled", T::truth, a.effects.shadow_enabled),
        unstored("shadow_strength", T::real, a.effects.shadow_strength),
        unstored("glow_enabled", T::truth, a.effects.glow_enabled),
        unstored("glow_strength", T::real, a.effects.glow_strength),
        unstored("ghost_track_enabled", T::truth, a.ghost.track_enabled),
        unstored("ghost_track_opacity", T::real, a.ghost.track_opacity),
        unstored("ghost_track_color", T::text, a.ghost.track_color),
        unstored("light_preset", T::text, a.map.light_preset),
        unstored("hide_labels", T::truth, a.map.hide_labels),
        unstored("show_place_labels", T::truth, a.map.show_place_labels),
        unstored("show_road_labels", T::truth, a.map.show_road_labels),
        unstored("show_poi_labels", T::truth, a.map.show_poi_labels),
        unstored("show_transit_labels", T::truth, a.map.show_transit_labels),
        unstored("show_admin_boundaries", T::truth, a.map.show_admin_boundaries),
        unstored("zoom_correction", T::real, a.camera.zoom_correction),
        unstored("overlay_totals_from_s", T::real, a.overlays.totals_from_s),
        unstored("overlay_totals_to_s", T::real, a.overlays.totals_to_s),
        unstored("overlay_live_from_s", T::real, a.overlays.live_from_s),
        unstored("overlay_live_to_s", T::real, a.overlays.live_to_s),
        unstored("overlay_elevation_from_s", T::real, a.overlays.elevation_from_s),
        unstored("overlay_elevation_to_s", T::real, a.overlays.elevation_to_s),
        unstored("output_name", T::text, ""),
    };
}

// A still has its own camera, a thicker line, start and end pins and no
// elevation box; the rest is the route video's record. Every key here is
// one the tour map's request takes (output_name names the file).
SettingTable make_tourmap() {
    // The frame size comes from this record, unlike the video table's literal 3840 × 2160. The
    // literals 35.0, 4.5 and the false for the elevation box belong to this table and do not
    // follow the record. Photos, signs, ghost coordinates and the view overrides are request-only,
    // so the factory document never lists them, though defaults_of does.
    const animator::AnimatorConfig a;
    return {
        row("map_style", T::text, a.map.style),
        row("width", T::whole, a.output.width, SIDE),
        row("height", T::whole, a.output.height, SIDE),
        row("pitch", T::real, 35.0),
        row("bearing", T::real, a.still.bearing),
        row("padding_pct", T::real, a.still.padding_pct),
        row("exaggeration", T::real, a.map.exaggeration),
        row("enable_terrain", T::truth, a.map.enable_terrain),
        row("line_color", T::text, a.line.color),
        row("line_width", T::real, 4.5),
        row("track_style", T::text, a.line.track_style),
        row("show_overlays", T::truth, a.overlays.show),
        row("overlay_totals_enabled", T::truth, a.overlays.totals_enabled),
        row("overlay_totals_position", T::text, a.overlays.totals_position),
        row("overlay_elevation_enabled", T::truth, false),
        row("overlay_elevation_position", T::text, a.overlays.elevation_position),
        row("overlay_totals_fields", T::list, a.overlays.totals_fields),
        row("overlay_font", T::text, a.overlays.font),
        row("video_language", T::text, "auto"),
        row("overlay_text_color", T::text, a.overlays.text_color),
        row("overlay_bg_color", T::text, a.overlays.bg_color),
        row("overlay_bg_opacity", T::real, a.overlays.bg_opacity),
        row("show_pins", T::truth, true),
        row("photos_size_px", T::whole, a.markers.photos_size_px),
        row("photos_show", T::truth, a.markers.photos_show),
        unstored("hide_labels", T::truth, a.map.hide_labels),
        unstored("light_preset", T::text, a.map.light_preset),
        unstored("show_place_labels", T::truth, a.map.show_place_labels),
        unstored("show_road_labels", T::truth, a.map.show_road_labels),
        unstored("show_poi_labels", T::truth, a.map.show_poi_labels),
        unstored("show_transit_labels", T::truth, a.map.show_transit_labels),
        unstored("show_admin_boundaries", T::truth, a.map.show_admin_boundaries),
        unstored("line_style", T::text, a.line.style),
        unstored("line_style_spacing", T::real, a.line.style_spacing),
        unstored("glow_enabled", T::truth, a.effects.glow_enabled),
        unstored("glow_strength", T::real, a.effects.glow_strength),
        unstored("map_smoothing", T::real, a.output.map_smoothing),
        unstored("ghost_track_enabled", T::truth, a.ghost.track_enabled),
        unstored("ghost_track_opacity", T::real, a.ghost.track_opacity),
        unstored("ghost_track_color", T::text, a.ghost.track_color),
        unstored("ghost_gpx_coords", T::list, Json::array()),
        unstored("ghost_gpx_color", T::text, a.ghost.gpx_color),
        unstored("ghost_gpx_opacity", T::real, a.ghost.gpx_opacity),
        unstored("ghost_gpx_width", T::real, a.ghost.gpx_width),
        unstored("ghost_gpx_dashed", T::truth, a.ghost.gpx_dashed),
        unstored("photos", T::list, a.markers.photos),
        unstored("signs", T::list, a.markers.signs),
        unstored("signs_show", T::truth, a.markers.signs_show),
        unstored("signs_size_px", T::whole, a.markers.signs_size_px),
        unstored("signs_style", T::text, a.markers.signs_style),
        unstored("signs_color", T::text, a.markers.signs_color),
        unstored("render_scale", T::real, a.markers.render_scale),
        // The view the user moved the live view to; none: the bounds fit.
        unstored("override_center", T::pair_or_null, nullptr),
        unstored("override_zoom", T::number_or_null, nullptr),
        unstored("output_name", T::text, ""),
    };
}

// HeightConfig is a record of its own, so these defaults are independent of the video's even where
// the keys are the same. The shared bounds pointers still hold both modules to the same limits for
// sizes, rates and durations.
SettingTable make_heightanim() {
    const heightanim::HeightConfig h;
    return {
        row("duration_s", T::whole, h.duration_s, SECONDS),
        row("hold_s", T::whole, h.hold_s, SECONDS),
        row("fps", T::whole, h.fps, RATE),
        row("width", T::whole, h.width, SIDE),
        row("height", T::whole, h.height, SIDE),
        row("codec", T::text, h.codec),
        row("crf", T::whole, h.crf),
        row("background_color", T::text, h.background_color),
        row("line_color", T::text, h.line_color),
        row("line_width", T::real, h.line_width),
        row("grid_enabled", T::truth, h.grid_enabled),
        row("show_axes", T::truth, h.show_axes),
        // Interface value: the chart sizes its marker from the line width.
        row("marker_radius", T::whole, 8),
        unstored("show_marker", T::truth, h.show_marker),
        unstored("trim_start", T::real, h.trim_start),
        unstored("trim_end", T::real, h.trim_end),
        unstored("transparent_background", T::truth, h.transparent_background),
        unstored("max_sharpness", T::truth, h.max_sharpness),
        unstored("output_name", T::text, ""),
    };
}

// All five rows are stored and none has bounds, so section_of and defaults_of give the same object
// for this table, and request_limits_fault finds nothing to check in it.
SettingTable make_render() {
    const animator::EncodingSettings e;
    return {
        row("frame_format", T::text, e.frame_format),
        row("jpeg_quality", T::whole, e.jpeg_quality),
        row("codec", T::text, e.codec),
        row("crf", T::whole, e.crf),
        row("encoder_preset", T::text, e.preset),
    };
}

// The offset_seconds row is the reason why load_settings converts the older offset keys before it
// fills up from the defaults: afterwards the key would be present in every document and
// migrate_geotagger_offset would return early.
SettingTable make_geotagger() {
    return {
        row("offset_seconds", T::whole, 0),
        row("tz_offset_minutes", T::whole, 0),
        row("make_backup", T::truth, true),
        row("overwrite_existing", T::truth, false),
        row("adjust_photo_time", T::truth, false),
        row("set_time_from_track", T::truth, false),
        row("last_photos_dir", T::text, ""),
        row("last_photos_paths", T::list, Json::array()),
        row("folder_recursive", T::truth, false),
        // Off by default: the nearest track point and rewritten RAW files
        // stay what a user gets unless chosen.
        row("interpolate", T::truth, false),
        row("raw_sidecar", T::truth, false),
    };
}

// The mark is a number instead of null, so an unset size or position still passes the whole-number
// test of has_setting_type.
SettingTable make_window() {
    // -1: nothing remembered.
    return {row("width", T::whole, -1), row("height", T::whole, -1), row("x", T::whole, -1), row("y", T::whole, -1)};
}

// The section rows at the end call the other six accessors, so the first use of this table builds
// those as well. None of them may call document_settings() in turn: entering the initialiser of a
// local static again while it runs is undefined behaviour. A key added to a module table with
// row() appears here by itself, one added with unstored() does not.
SettingTable make_document() {
    return {
        row("active_module", T::text, "animator"),
        row("language", T::text, "auto"),
        row("mapbox_token", T::text, ""),
        row("force_osm", T::truth, false),
        row("onboarding_done", T::truth, false),
        row("last_gpx_path", T::text, ""),
        row("update_check_enabled", T::truth, true),
        row("update_last_check", T::text, ""),
        row("update_latest_known", T::text, ""),
        row("update_dismissed_version", T::text, ""),
        // The user's own map and terrain files (.pmtiles, .mbtiles) for the
        // offline style; "" = the embedded world map alone.
        row("offline_map_file", T::text, ""),
        row("offline_terrain_file", T::text, ""),
        // Addresses of the free map, terrain and imagery sources ("" = as
        // published) and the size limit of the tile cache in MiB.
        row("map_source_openfreemap", T::text, ""),
        row("map_source_terrarium", T::text, ""),
        row("map_source_imagery", T::text, ""),
        row("tile_cache_limit_mb", T::whole, 2048),
        row("window", T::section, section_of(window_settings())),
        row("render", T::section, section_of(render_settings())),
        row("animator", T::section, section_of(animator_settings())),
        row("geotagger", T::section, section_of(geotagger_settings())),
        row("tourmap", T::section, section_of(tourmap_settings())),
        row("heightanim", T::section, section_of(heightanim_settings())),
    };
}

}  // namespace

// The local static is initialised once even when several threads arrive together, and callers
// share the one table by reference. The six accessors below work the same way.
const SettingTable& document_settings() {
    static const SettingTable t = make_document();
    return t;
}
const SettingTable& window_settings() {
    static const SettingTable t = make_window();
    return t;
}
const SettingTable& render_settings() {
    static const SettingTable t = make_render();
    return t;
}
const SettingTable& geotagger_settings() {
    static const SettingTable t = make_geotagger();
    return t;
}
const SettingTable& animator_settings() {
    static const SettingTable t = make_animator();
    return t;
}
const SettingTable& tourmap_settings() {
    static const SettingTable t = make_tourmap();
    return t;
}
const SettingTable& heightanim_settings() {
    static const SettingTable t = make_heightanim();
    return t;
}

// Filters by the stored flag, so the video's line_color is in the result and its line_style is
// not. If a table listed a key twice, the later stored row would win.
Json section_of(const SettingTable& table) {
    Json out = Json::object();
    for (const auto& r : table)
        if (r.stored) out[r.key] = r.value;
    return out;
}

// Takes the request-only rows too, which is the only difference from section_of. A null default
// remains a member: the tour map's override_zoom is present with the value null, not absent.
Json defaults_of(const SettingTable& table) {
    Json out = Json::object();
    for (const auto& r : table) out[r.key] = r.value;
    return out;
}

// Built anew on each call from the three cached tables, so a caller may change its copy without
// touching the defaults.
Json module_defaults() {
    return {{"animator", defaults_of(animator_settings())},
            {"tourmap", defaults_of(tourmap_settings())},
            {"heightanim", defaults_of(heightanim_settings())}};
}

// Looks at the JSON kind alone, without converting and without checking bounds: 30 is whole but
// not real, 30.0 is real but not whole. The contents of a list or a section are not examined, and
// null passes only for the two _or_null types.
bool has_setting_type(const SettingRow& row, const Json& v) {
    switch (row.type) {
        case T::text: return v.is_string();
        case T::whole: return v.is_number_integer();
        case T::real: return v.is_number_float();
        case T::truth: return v.is_boolean();
        case T::list: return v.is_array();
        case T::section: return v.is_object();
        // The size must be known to be 2 before the elements are read. [10, 47.5] passes, because
        // whole numbers and fractions may be mixed; [10] and [10, "47"] do not.
        case T::pair_or_null: return v.is_null() || (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number());
        case T::number_or_null: return v.is_null() || v.is_number();
    }
    // Reached only by a value outside the enumeration. The switch has no default case, so a
    // compiler can warn when a new type is left out of it.
    return false;
}

// Goes through the table once per group, so the order of the rows does not decide which fault is
// reported. In the video table duration_s stands before width, yet a request with both out of
// range is refused for its width. Members without a bounded row are not looked at.
std::optional<std::string> request_limits_fault(const SettingTable& table, const Json& req) {
    if (!req.is_object()) return std::nullopt;
    for (const JobBounds* kind : {SIDE, RATE, SECONDS}) {
        for (const auto& r : table) {
            // Comparing addresses also skips the rows with null bounds, so r.bounds can be
            // dereferenced below.
            if (r.bounds != kind) continue;
            auto it = req.find(r.key);
            if (it == req.end() || it->is_null()) continue;
            if (auto fault = bounds_fault(r.key, *it, *r.bounds)) return fault;
        }
    }
    return std::nullopt;
}

// Takes the first row with this key that has bounds. The order of the tables makes no difference,
// because a bounded key such as width has the same bounds wherever it has any. Null means either
// an unknown key or one without limits, such as crf.
const JobBounds* setting_bounds(const std::string& key) {
    for (const SettingTable* t : {&animator_settings(), &tourmap_settings(), &heightanim_settings()})
        for (const auto& r : *t)
            if (r.key == key && r.bounds) return r.bounds;
    return nullptr;
}

}  // namespace lt::app
