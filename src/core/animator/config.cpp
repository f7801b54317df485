#include "core/animator/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/page_text.h"
#include "core/maps/map_style.h"
#include "base/text.h"

namespace lt::animator {

const std::vector<MapStyle> MAP_STYLES = {
    {"satellite", "mapbox://styles/mapbox/standard-satellite"},
    {"satellite_streets", "mapbox://styles/mapbox/satellite-streets-v12"},
    {"streets", "mapbox://styles/mapbox/streets-v12"},
    {"outdoors", "mapbox://styles/mapbox/outdoors-v12"},
    {"light", "mapbox://styles/mapbox/light-v11"},
    {"dark", "mapbox://styles/mapbox/dark-v11"},
    {"offline", ""},
};

namespace {

const MapStyle* find_style(std::string_view key) {
    for (const auto& s : MAP_STYLES)
        if (key == s.key) return &s;
    return nullptr;
}

// ---- conversions of request values -------------------------------------

// A number from a JSON value: numbers and booleans as they are, texts when
// they hold a number. Nothing for null, lists, objects and other texts.
std::optional<double> as_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }
    if (v.is_string()) {
        std::string s = trim(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        errno = 0;
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

bool truth(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;  // NaN is true, as in script languages
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();  // lists and objects
}

class Reader {
public:
    explicit Reader(const Json& req) : req_(req.is_object() ? req : empty_) {}

    const Json* get(const char* key) const {
        auto it = req_.find(key);
        if (it == req_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    void read(const char* key, int& field) const {
        if (const Json* v = get(key)) {
            if (auto d = as_number(*v)) {
                double t = std::trunc(*d);
                if (t >= std::numeric_limits<int>::min() && t <= std::numeric_limits<int>::max())
                    field = static_cast<int>(t);
            }
        }
    }
    void read(const char* key, double& field) const {
        if (const Json* v = get(key))
            if (auto d = as_number(*v)) field = *d;
    }
    void read(const char* key, bool& field) const {
        // A present null counts as false, like any other falsy value.
        auto it = req_.find(key);
        if (it != req_.end()) field = truth(*it);
    }
    void read(const char* key, std::string& field) const {
        if (const Json* v = get(key)) {
            if (v->is_string())
                field = v->get<std::string>();
            else if (v->is_number() || v->is_boolean())
                field = v->dump();
        }
    }
    void read_list(const char* key, Json& field) const {
        if (const Json* v = get(key))
            if (v->is_array()) field = *v;
    }
    // Missing or empty keeps the base list (the overlays' defaults).
    void read_fields(const char* key, std::vector<std::string>& field) const {
        const Json* v = get(key);
        if (!v || !v->is_array() || v->empty()) return;
        std::vector<std::string> out;
        for (const auto& e : *v)
            if (e.is_string()) out.push_back(e.get<std::string>());
        if (!out.empty()) field = std::move(out);
    }

private:
    static inline const Json empty_ = Json::object();
    const Json& req_;
};

std::optional<LonLat> as_lon_lat(const Json& v) {
    if (!v.is_array() || v.size() < 2) return std::nullopt;
    auto lon = as_number(v[0]);
    auto lat = as_number(v[1]);
    if (!lon || !lat) return std::nullopt;
    return LonLat{*lon, *lat};
}

// An invalid colour falls back to the base's, or the field default when the
// base's is no better.
void keep_color(std::string& field, const std::string& base, const std::string& dflt) {
    if (!is_hex_color(field)) field = is_hex_color(base) ? base : dflt;
}

}  // namespace

std::string resolve_map_style(std::string_view key) {
    const MapStyle* s = find_style(key);
    return s ? s->key : DEFAULT_MAP_STYLE;
}

std::string map_style_url(std::string_view key) { return find_style(resolve_map_style(key))->url; }

bool map_style_is_offline(std::string_view key) { return resolve_map_style(key) == OFFLINE_MAP_STYLE; }

const Json& offline_map_style() { return maps::offline_style_document(); }

Json map_style_value(std::string_view key) {
    if (map_style_is_offline(key)) return maps::offline_style();
    return map_style_url(key);
}

Json map_style_value(const AnimatorConfig& cfg) {
    if (!map_style_is_offline(cfg.map_style)) return map_style_url(cfg.map_style);
    maps::OfflineStyleOptions o{cfg.offline_map, cfg.offline_terrain, std::nullopt};
    if (cfg.enable_terrain && !cfg.offline_terrain.empty())
        o.terrain_exaggeration = std::isfinite(cfg.exaggeration) ? cfg.exaggeration : 1.5;
    return maps::offline_style(o);
}

AnimatorConfig config_from_json(const Json& request, const AnimatorConfig& base) {
    AnimatorConfig c = base;
    const Reader r(request);

    r.read("gpx_path", c.gpx_path);
    r.read("output_path", c.output_path);
    r.read("mapbox_token", c.mapbox_token);
    r.read("map_style", c.map_style);
    r.read("duration_s", c.duration_s);
    r.read("hold_s", c.hold_s);
    r.read("intro_s", c.intro_s);
    r.read("fps", c.fps);
    r.read("width", c.width);
    r.read("height", c.height);
    r.read("pitch", c.pitch);
    r.read("rotation", c.rotation);
    r.read("still_frame", c.still_frame);
    r.read("bearing", c.bearing);
    r.read("padding_pct", c.padding_pct);
    r.read("show_pins", c.show_pins);
    r.read("spin_dps", c.spin_dps);
    r.read("cinematic_flyto", c.cinematic_flyto);
    r.read("exaggeration", c.exaggeration);
    r.read("enable_terrain", c.enable_terrain);
    r.read("line_color", c.line_color);
    r.read("line_width", c.line_width);
    r.read("line_style", c.line_style);
    r.read("line_style_spacing", c.line_style_spacing);
    r.read("track_style", c.track_style);
    r.read("camera_follow_track", c.camera_follow_track);
    r.read("camera_follow_inertia", c.camera_follow_inertia);
    // follow_height_smooth: never from a request (it has no effect).
    r.read("smooth_camera_3d", c.smooth_camera_3d);
    r.read_list("timeline_events", c.timeline_events);
    r.read("show_overlays", c.show_overlays);
    r.read("overlay_totals_enabled", c.overlay_totals_enabled);
    r.read("overlay_totals_position", c.overlay_totals_position);
    r.read("overlay_live_enabled", c.overlay_live_enabled);
    r.read("overlay_live_position", c.overlay_live_position);
    r.read("overlay_elevation_enabled", c.overlay_elevation_enabled);
    r.read("overlay_elevation_position", c.overlay_elevation_position);
    r.read("overlay_totals_from_s", c.overlay_totals_from_s);
    r.read("overlay_totals_to_s", c.overlay_totals_to_s);
    r.read("overlay_live_from_s", c.overlay_live_from_s);
    r.read("overlay_live_to_s", c.overlay_live_to_s);
    r.read("overlay_elevation_from_s", c.overlay_elevation_from_s);
    r.read("overlay_elevation_to_s", c.overlay_elevation_to_s);
    r.read_fields("overlay_live_fields", c.overlay_live_fields);
    r.read_fields("overlay_totals_fields", c.overlay_totals_fields);
    r.read("overlay_font", c.overlay_font);
    r.read("overlay_text_color", c.overlay_text_color);
    r.read("overlay_bg_color", c.overlay_bg_color);
    r.read("overlay_bg_opacity", c.overlay_bg_opacity);
    r.read("codec", c.codec);
    r.read("crf", c.crf);
    r.read("frame_format", c.frame_format);
    r.read("jpeg_quality", c.jpeg_quality);
    r.read("encoder_preset", c.encoder_preset);
    if (const Json* v = r.get("override_center")) {
        if (auto ll = as_lon_lat(*v)) c.override_center = ll;
    }
    if (const Json* v = r.get("override_zoom")) {
        if (v->is_number())
            if (auto z = as_number(*v)) c.override_zoom = z;
    }
    r.read("zoom_correction", c.zoom_correction);
    r.read("point_count", c.point_count);
    r.read("transparent_background", c.transparent_background);
    r.read("shadow_enabled", c.shadow_enabled);
    r.read("shadow_strength", c.shadow_strength);
    r.read("glow_enabled", c.glow_enabled);
    r.read("glow_strength", c.glow_strength);
    r.read("map_smoothing", c.map_smoothing);
    r.read("ghost_track_enabled", c.ghost_track_enabled);
    r.read("ghost_track_opacity", c.ghost_track_opacity);
    r.read("ghost_track_color", c.ghost_track_color);
    if (const Json* v = r.get("ghost_gpx_coords"); v && v->is_array()) {
        c.ghost_gpx_coords.clear();
        for (const auto& e : *v)
            if (auto ll = as_lon_lat(e)) c.ghost_gpx_coords.push_back(*ll);
    }
    r.read("ghost_gpx_color", c.ghost_gpx_color);
    r.read("ghost_gpx_opacity", c.ghost_gpx_opacity);
    r.read("ghost_gpx_width", c.ghost_gpx_width);
    r.read("ghost_gpx_dashed", c.ghost_gpx_dashed);
    r.read("light_preset", c.light_preset);
    r.read("show_place_labels", c.show_place_labels);
    r.read("show_road_labels", c.show_road_labels);
    r.read("show_poi_labels", c.show_poi_labels);
    r.read("show_transit_labels", c.show_transit_labels);
    r.read("show_admin_boundaries", c.show_admin_boundaries);
    r.read("hide_labels", c.hide_labels);
    r.read("render_start_anchor", c.render_start_anchor);
    r.read("render_end_anchor", c.render_end_anchor);
    r.read("stats_use_trim", c.stats_use_trim);
    r.read("show_pretrim_track", c.show_pretrim_track);
    r.read("world_shift_x_pct", c.world_shift_x_pct);
    r.read("world_shift_y_pct", c.world_shift_y_pct);
    r.read_list("photos", c.photos);
    r.read("photos_size_px", c.photos_size_px);
    r.read("photos_show", c.photos_show);
    r.read_list("signs", c.signs);
    r.read("signs_show", c.signs_show);
    r.read("signs_size_px", c.signs_size_px);
    r.read("signs_style", c.signs_style);
    r.read("signs_color", c.signs_color);
    r.read("render_scale", c.render_scale);
    r.read("fly_duration_s", c.fly_duration_s);

    // The interface offers "tube" as a line style; it is a track style drawn
    // with a solid line.
    if (c.line_style == "tube") {
        c.line_style = "solid";
        c.track_style = "tube";
    }

    // Zero here means "not set" in the interface, never a real value.
    const AnimatorConfig defaults;
    if (c.overlay_bg_opacity == 0.0) c.overlay_bg_opacity = defaults.overlay_bg_opacity;
    if (c.photos_size_px == 0) c.photos_size_px = defaults.photos_size_px;
    if (c.signs_size_px == 0) c.signs_size_px = defaults.signs_size_px;
    if (c.render_scale == 0.0) c.render_scale = defaults.render_scale;
    if (c.fly_duration_s == 0.0) c.fly_duration_s = defaults.fly_duration_s;
    if (c.signs_style.empty()) c.signs_style = defaults.signs_style;

    // Colours end up in page text and style sheets.
    keep_color(c.line_color, base.line_color, defaults.line_color);
    keep_color(c.overlay_text_color, base.overlay_text_color, defaults.overlay_text_color);
    keep_color(c.overlay_bg_color, base.overlay_bg_color, defaults.overlay_bg_color);
    keep_color(c.ghost_track_color, base.ghost_track_color, defaults.ghost_track_color);
    keep_color(c.ghost_gpx_color, base.ghost_gpx_color, defaults.ghost_gpx_color);
    keep_color(c.signs_color, base.signs_color, defaults.signs_color);

    if (const Json* v = r.get("tracks"); v && v->is_array()) {
        c.tracks.clear();
        for (const auto& e : *v) {
            if (!e.is_object()) continue;
            const Reader t(e);
            TourSpec tour;
            t.read("gpx_path", tour.gpx_path);
            t.read("line_color", tour.line_color);
            t.read("name", tour.name);
            keep_color(tour.line_color, c.line_color, c.line_color);
            c.tracks.push_back(std::move(tour));
        }
    }
    return c;
}

}  // namespace lt::animator
