#include "app/settings.h"

#include <cmath>

#include "app/paths.h"
#include "base/error.h"
#include "base/json_store.h"
#include "base/text.h"
#include "base/token.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

Json make_defaults() {
    Json overlay_totals = Json::array(
        {"dist_total", "moving_time", "avg_speed", "max_speed", "elev_gain", "elev_loss"});
    Json d = Json::object();
    d["active_module"] = "animator";
    d["language"] = "auto";
    d["mapbox_token"] = "";
    d["force_osm"] = false;
    d["onboarding_done"] = false;
    d["last_gpx_path"] = "";
    d["update_check_enabled"] = true;
    d["update_last_check"] = "";
    d["update_latest_known"] = "";
    d["update_dismissed_version"] = "";
    // The user's own map and terrain files (.pmtiles, .mbtiles) for the
    // offline style; "" = the embedded world map alone.
    d["offline_map_file"] = "";
    d["offline_terrain_file"] = "";
    d["window"] = Json{{"width", -1}, {"height", -1}, {"x", -1}, {"y", -1}};
    d["render"] = Json{{"frame_format", "jpeg"}, {"jpeg_quality", 92}, {"codec", "h264"},
                       {"crf", 20},              {"encoder_preset", "fast"}};
    Json a = Json::object();
    a["map_style"] = "satellite";
    a["duration_s"] = 12;
    a["hold_s"] = 5;
    a["intro_s"] = 0;
    a["fps"] = 30;
    a["width"] = 3840;
    a["height"] = 2160;
    a["codec"] = "h264";
    a["crf"] = 20;
    a["pitch"] = 40.0;
    a["rotation"] = 20.0;
    a["spin_dps"] = 0.0;
    a["cinematic_flyto"] = true;
    a["exaggeration"] = 1.5;
    a["enable_terrain"] = true;
    a["show_overlays"] = true;
    a["line_color"] = "#ff6b35";
    a["line_width"] = 3.5;
    a["map_smoothing"] = 1.3;
    a["track_style"] = "flat";
    a["camera_follow_track"] = false;
    a["camera_follow_inertia_pct"] = 0;
    a["smooth_camera_3d"] = false;
    a["overlay_totals_enabled"] = true;
    a["overlay_totals_position"] = "tl";
    a["overlay_live_enabled"] = true;
    a["overlay_live_position"] = "tr";
    a["overlay_elevation_enabled"] = true;
    a["overlay_elevation_position"] = "bc";
    a["overlay_live_fields"] = Json::array({"dist_done", "time_elapsed", "ele_now"});
    a["overlay_totals_fields"] = overlay_totals;
    a["overlay_font"] = "system";
    a["overlay_text_color"] = "#ffffff";
    a["overlay_bg_color"] = "#000000";
    a["overlay_bg_opacity"] = 0.55;
    a["last_save_dir"] = "";
    a["keyframes_enabled"] = false;
    a["point_count"] = 0;
    a["preview_full_track"] = false;
    a["preview_show_kf_pins"] = true;
    a["timeline_events"] = Json::array();
    a["timeline_anchor_v"] = 2;
    a["render_start_anchor"] = 0.0;
    a["render_end_anchor"] = 1.0;
    a["stats_use_trim"] = true;
    a["show_pretrim_track"] = true;
    a["photos_size_px"] = 48;
    a["photos_show"] = true;
    d["animator"] = a;
    Json g = Json::object();
    g["offset_seconds"] = 0;
    g["tz_offset_minutes"] = 0;
    g["make_backup"] = true;
    g["overwrite_existing"] = false;
    g["adjust_photo_time"] = false;
    g["set_time_from_track"] = false;
    g["last_photos_dir"] = "";
    g["last_photos_paths"] = Json::array();
    g["folder_recursive"] = false;
    // Off by default: the nearest track point and rewritten RAW files
    // stay what a user gets unless chosen.
    g["interpolate"] = false;
    g["raw_sidecar"] = false;
    d["geotagger"] = g;
    Json t = Json::object();
    t["map_style"] = "satellite";
    t["width"] = 1920;
    t["height"] = 1080;
    t["pitch"] = 35.0;
    t["bearing"] = -10.0;
    t["padding_pct"] = 8.0;
    t["exaggeration"] = 1.5;
    t["enable_terrain"] = true;
    t["line_color"] = "#ff6b35";
    t["line_width"] = 4.5;
    t["track_style"] = "flat";
    t["show_overlays"] = true;
    t["overlay_totals_enabled"] = true;
    t["overlay_totals_position"] = "tl";
    t["overlay_elevation_enabled"] = false;
    t["overlay_elevation_position"] = "bc";
    t["overlay_totals_fields"] = overlay_totals;
    t["overlay_font"] = "system";
    t["overlay_text_color"] = "#ffffff";
    t["overlay_bg_color"] = "#000000";
    t["overlay_bg_opacity"] = 0.55;
    t["show_pins"] = true;
    t["photos_size_px"] = 48;
    t["photos_show"] = true;
    d["tourmap"] = t;
    Json h = Json::object();
    h["duration_s"] = 12;
    h["hold_s"] = 2;
    h["fps"] = 30;
    h["width"] = 1920;
    h["height"] = 1080;
    h["codec"] = "h264";
    h["crf"] = 20;
    h["background_color"] = "#1a1a1a";
    h["line_color"] = "#ff6b35";
    h["line_width"] = 4.0;
    h["grid_enabled"] = true;
    h["show_axes"] = true;
    h["marker_radius"] = 8;
    d["heightanim"] = h;
    return d;
}

// An old offset component as a whole number truncated toward zero; a
// missing or null value counts as `missing_as`.
long long offset_part(const Json& section, const char* key, long long missing_as) {
    if (!section.contains(key) || section[key].is_null()) return missing_as;
    const Json& v = section[key];
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) return static_cast<long long>(std::trunc(v.get<double>()));
    if (v.is_string()) {
        std::string s = trim(v.get<std::string>());
        size_t used = 0;
        long long n = std::stoll(s, &used);  // throws on non-numeric text
        if (used != s.size()) throw Error("kein ganzzahliger Wert: " + s);
        return n;
    }
    throw Error(std::string("kein ganzzahliger Wert für ") + key);
}

void migrate_geotagger_offset(Json& stored) {
    if (!stored.contains("geotagger") || !stored["geotagger"].is_object()) return;
    Json& g = stored["geotagger"];
    if (g.contains("offset_seconds")) return;
    static const char* old_keys[] = {"offset_h", "offset_m", "offset_s", "offset_sign"};
    bool any = false;
    for (auto k : old_keys) any = any || g.contains(k);
    if (!any) return;
    long long sign = offset_part(g, "offset_sign", 1);
    if (sign == 0) sign = 1;
    long long h = offset_part(g, "offset_h", 0);
    long long m = offset_part(g, "offset_m", 0);
    long long s = offset_part(g, "offset_s", 0);
    g["offset_seconds"] = sign * (h * 3600 + m * 60 + s);
    for (auto k : old_keys) g.erase(k);
}

void drop_timeline_events(Json& doc) {
    if (doc.contains("animator") && doc["animator"].is_object()) doc["animator"].erase("timeline_events");
}

}  // namespace

const Json& DEFAULT_SETTINGS() {
    static const Json defaults = make_defaults();
    return defaults;
}

void apply_settings_patch(Json& doc, const Json& patch) {
    if (!patch.is_object()) return;
    for (auto& [key, value] : patch.items()) {
        if (doc.contains(key) && doc[key].is_object() && value.is_object()) {
            for (auto& [k, v] : value.items()) doc[key][k] = v;
        } else {
            doc[key] = value;
        }
    }
    drop_timeline_events(doc);
}

Json load_settings(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return DEFAULT_SETTINGS();
    try {
        std::string text = read_file(file);
        Json stored = Json::parse(text);
        if (!stored.is_object()) return DEFAULT_SETTINGS();
        migrate_geotagger_offset(stored);
        Json doc = DEFAULT_SETTINGS();
        apply_settings_patch(doc, stored);
        return doc;
    } catch (...) {
        return DEFAULT_SETTINGS();
    }
}

Json load_settings() { return load_settings(app_paths().settings_file); }

void save_settings(const Json& doc, const fs::path& file) {
    StoreLock lock(file);
    write_store_text(file, dump_store_json(doc));
}

void save_settings(const Json& doc) { save_settings(doc, app_paths().settings_file); }

Json update_settings(const std::function<void(Json&)>& change) {
    const fs::path file = app_paths().settings_file;
    return update_json_store(file, [&] { return load_settings(file); }, change);
}

std::string active_mapbox_token() {
    Json s = load_settings();
    const Json& force = s["force_osm"];
    if ((force.is_boolean() && force.get<bool>()) || (force.is_number() && force.get<double>() != 0.0))
        return "";
    const Json& t = s["mapbox_token"];
    if (!t.is_string()) return "";
    std::string token = trim(t.get<std::string>());
    if (is_public_token(token)) return token;
    return "";
}

}  // namespace lt::app
