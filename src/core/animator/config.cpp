/*
 * Translates between the flat JSON request and the nested animator configuration, and answers what
 * a map style key stands for. One table pairs request keys with fields, and both directions walk
 * it, so the two cannot drift apart for those keys. Reading starts from a base configuration and
 * overwrites only what the request supplies in a usable form; afterwards come the steps that
 * depend on several values, such as fallback colours. Style lookups first resolve the key, so an
 * unknown one behaves like the default style.
 */
#include "core/animator/config.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

#include "base/page_text.h"
#include "core/maps/map_style.h"
#include "base/text.h"

namespace lt::animator {

// The styles with an empty address are the ones drawn from the built-in offline style document. A
// new one of that kind must also be known to map_style_is_offline or map_style_is_free, or
// map_style_value would answer its empty address.
const std::vector<MapStyle> MAP_STYLES = {
    {"satellite", "mapbox://styles/mapbox/standard-satellite"},
    {"satellite_streets", "mapbox://styles/mapbox/satellite-streets-v12"},
    {"streets", "mapbox://styles/mapbox/streets-v12"},
    {"outdoors", "mapbox://styles/mapbox/outdoors-v12"},
    {"light", "mapbox://styles/mapbox/light-v11"},
    {"dark", "mapbox://styles/mapbox/dark-v11"},
    {"offline", ""},
    {"free_streets", ""},
    {"free_outdoor", ""},
    {"free_imagery", ""},
};

namespace {

// Points into the table, or is null for an unknown key.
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
        // NaN and infinity are refused here, so the numeric fields cannot receive them from a
        // request.
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }
    if (v.is_string()) {
        std::string s = trim(v.get<std::string>());
        if (s.empty()) return std::nullopt;
        // strtod sets errno on a range error but does not clear it on success, so an old value
        // would spoil the test below.
        errno = 0;
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        // The whole trimmed text must be a number: " 12.5 " gives 12.5, while "12px" stops early
        // and gives nothing.
        if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) return std::nullopt;
        return d;
    }
    return std::nullopt;
}

// Texts count by being non-empty, so "false" and "0" are both true here, although as_number would
// read "0" as zero.
bool truth(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;  // NaN is true, as in script languages
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();  // lists and objects
}

// Reads single keys of one JSON object into typed fields; the overload follows the field's type. A
// missing key or an unusable value leaves the field alone, which is how the base configuration
// shows through.
class Reader {
public:
    // A request that is not an object reads as an empty one. Only a reference is kept, so `req`
    // must outlive the reader.
    explicit Reader(const Json& req) : req_(req.is_object() ? req : empty_) {}

    // A null value counts as missing for the readers that go through here.
    const Json* get(const char* key) const {
        auto it = req_.find(key);
        if (it == req_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    void read(const char* key, int& field) const {
        if (const Json* v = get(key)) {
            if (auto d = as_number(*v)) {
                // Fractions are cut towards zero: 29.97 becomes 29 and -1.5 becomes -1.
                double t = std::trunc(*d);
                // Casting a double outside the range of int is undefined, so such a value is
                // ignored and the field keeps what it had.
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
            // Numbers and booleans are taken as their JSON text, so 5 becomes "5"; lists and
            // objects are ignored.
            if (v->is_string())
                field = v->get<std::string>();
            else if (v->is_number() || v->is_boolean())
                field = v->dump();
        }
    }
    // An empty list does replace the field here, unlike in read_fields, so a request can clear the
    // base's photos or signs.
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
        // Entries that are not texts were dropped above; if none is left, the base list stays.
        if (!out.empty()) field = std::move(out);
    }

private:
    // Static, so the reference to it stays valid for any reader.
    static inline const Json empty_ = Json::object();
    const Json& req_;
};

// Takes longitude first and ignores further elements: [8.5, 47.2, 400] gives 8.5, 47.2. If either
// number is unusable, the whole pair is dropped.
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

// Gives back a known key unchanged and the default for anything else, so resolving twice does no
// harm.
std::string resolve_map_style(std::string_view key) {
    const MapStyle* s = find_style(key);
    return s ? s->key : DEFAULT_MAP_STYLE;
}

// The lookup is not tested for null, so DEFAULT_MAP_STYLE has to stay in MAP_STYLES.
std::string map_style_url(std::string_view key) { return find_style(resolve_map_style(key))->url; }

// Offline here means drawn by the built-in style rather than from a Mapbox address, so the free
// styles count as well.
bool map_style_is_offline(std::string_view key) {
    const std::string k = resolve_map_style(key);
    return k == OFFLINE_MAP_STYLE || map_style_is_free(k);
}

bool map_style_is_free(std::string_view key) {
    const std::string k = resolve_map_style(key);
    return k == FREE_STREETS_STYLE || k == "free_outdoor" || k == "free_imagery";
}

// Styles without a look of their own, online ones included, answer streets.
maps::StyleLook map_style_look(std::string_view key) {
    const std::string k = resolve_map_style(key);
    if (k == "free_outdoor") return maps::StyleLook::outdoor;
    if (k == "free_imagery") return maps::StyleLook::imagery;
    return maps::StyleLook::streets;
}

const Json& offline_map_style() { return maps::offline_style_document(); }

// Answers either a whole style document or an address as text, so callers must be ready for both
// kinds of JSON.
Json map_style_value(std::string_view key) {
    if (map_style_is_offline(key)) return maps::offline_style();
    return map_style_url(key);
}

// Unlike the lookup by key alone, this one builds the job's map and terrain files, label choices,
// light and relief into the document. For an online style it answers only the address, and none of
// those settings enter the result.
Json map_style_value(const AnimatorConfig& cfg) {
    if (!map_style_is_offline(cfg.map.style)) return map_style_url(cfg.map.style);
    maps::OfflineStyleOptions o{cfg.job.offline_map, cfg.job.offline_terrain, std::nullopt,
                                map_style_look(cfg.map.style)};
    // hide_labels overrides the place and road switches, but leaves the administrative boundaries
    // to their own switch.
    const bool labels = !cfg.map.hide_labels;
    o.labels = {cfg.map.show_place_labels && labels, cfg.map.show_road_labels && labels,
                cfg.map.show_admin_boundaries};
    o.light = maps::map_light(cfg.map.light_preset);
    // Relief needs both the switch and a terrain file. An exaggeration that is not finite is
    // replaced by 1.5, since a configuration need not have come through the request reader.
    if (cfg.map.enable_terrain && !cfg.job.offline_terrain.empty())
        o.terrain_exaggeration = std::isfinite(cfg.map.exaggeration) ? cfg.map.exaggeration : 1.5;
    return maps::offline_style(o);
}

namespace {

// ---- the request keys of the configuration ------------------------------

template <class T>
using Field = T& (*)(AnimatorConfig&);
using FieldList = std::vector<std::string>;

// One request key and the field it fills. Lists of objects (photos, signs,
// timeline events) are taken as they are; field lists keep the base list
// when empty.
struct KeyField {
    const char* key;
    // The accessor's type records the field's type, and that decides how the value is read and
    // written.
    std::variant<Field<int>, Field<double>, Field<bool>, Field<std::string>, Field<Json>, Field<FieldList>> field;
};

// The unary plus turns the lambda into a plain function pointer, and the `auto&` result takes the
// member's own type. A member of a type the variant does not list therefore fails to compile.
#define LT_FIELD(path) +[](AnimatorConfig& c) -> auto& { return c.path; }

// In the order of the settings panel's groups. override_center,
// override_zoom, ghost_gpx_coords and tracks have readers of their own.
const KeyField KEY_FIELDS[] = {
    {"gpx_path", LT_FIELD(job.gpx_path)},
    {"output_path", LT_FIELD(job.output_path)},
    {"mapbox_token", LT_FIELD(job.mapbox_token)},
    {"map_style", LT_FIELD(map.style)},
    {"light_preset", LT_FIELD(map.light_preset)},
    {"enable_terrain", LT_FIELD(map.enable_terrain)},
    {"exaggeration", LT_FIELD(map.exaggeration)},
    {"hide_labels", LT_FIELD(map.hide_labels)},
    {"show_place_labels", LT_FIELD(map.show_place_labels)},
    {"show_road_labels", LT_FIELD(map.show_road_labels)},
    {"show_poi_labels", LT_FIELD(map.show_poi_labels)},
    {"show_transit_labels", LT_FIELD(map.show_transit_labels)},
    {"show_admin_boundaries", LT_FIELD(map.show_admin_boundaries)},
    {"intro_s", LT_FIELD(timing.intro_s)},
    {"duration_s", LT_FIELD(timing.duration_s)},
    {"hold_s", LT_FIELD(timing.hold_s)},
    {"render_start_anchor", LT_FIELD(timing.render_start_anchor)},
    {"render_end_anchor", LT_FIELD(timing.render_end_anchor)},
    {"stats_use_trim", LT_FIELD(timing.stats_use_trim)},
    {"show_pretrim_track", LT_FIELD(timing.show_pretrim_track)},
    {"pitch", LT_FIELD(camera.pitch)},
    {"rotation", LT_FIELD(camera.rotation)},
    {"camera_follow_track", LT_FIELD(camera.follow_track)},
    {"camera_follow_inertia", LT_FIELD(camera.follow_inertia)},
    {"timeline_events", LT_FIELD(camera.timeline_events)},
    {"cinematic_flyto", LT_FIELD(camera.cinematic_flyto)},
    {"smooth_camera_3d", LT_FIELD(camera.smooth_3d)},
    {"zoom_correction", LT_FIELD(camera.zoom_correction)},
    {"line_color", LT_FIELD(line.color)},
    {"line_width", LT_FIELD(line.width)},
    {"line_style", LT_FIELD(line.style)},
    {"line_style_spacing", LT_FIELD(line.style_spacing)},
    {"track_style", LT_FIELD(line.track_style)},
    {"glow_enabled", LT_FIELD(effects.glow_enabled)},
    {"glow_strength", LT_FIELD(effects.glow_strength)},
    {"shadow_enabled", LT_FIELD(effects.shadow_enabled)},
    {"shadow_strength", LT_FIELD(effects.shadow_strength)},
    {"ghost_track_enabled", LT_FIELD(ghost.track_enabled)},
    {"ghost_track_opacity", LT_FIELD(ghost.track_opacity)},
    {"ghost_track_color", LT_FIELD(ghost.track_color)},
    {"ghost_gpx_color", LT_FIELD(ghost.gpx_color)},
    {"ghost_gpx_opacity", LT_FIELD(ghost.gpx_opacity)},
    {"ghost_gpx_width", LT_FIELD(ghost.gpx_width)},
    {"ghost_gpx_dashed", LT_FIELD(ghost.gpx_dashed)},
    {"show_overlays", LT_FIELD(overlays.show)},
    {"overlay_totals_enabled", LT_FIELD(overlays.totals_enabled)},
    {"overlay_totals_position", LT_FIELD(overlays.totals_position)},
    {"overlay_live_enabled", LT_FIELD(overlays.live_enabled)},
    {"overlay_live_position", LT_FIELD(overlays.live_position)},
    {"overlay_elevation_enabled", LT_FIELD(overlays.elevation_enabled)},
    {"overlay_elevation_position", LT_FIELD(overlays.elevation_position)},
    {"overlay_totals_from_s", LT_FIELD(overlays.totals_from_s)},
    {"overlay_totals_to_s", LT_FIELD(overlays.totals_to_s)},
    {"overlay_live_from_s", LT_FIELD(overlays.live_from_s)},
    {"overlay_live_to_s", LT_FIELD(overlays.live_to_s)},
    {"overlay_elevation_from_s", LT_FIELD(overlays.elevation_from_s)},
    {"overlay_elevation_to_s", LT_FIELD(overlays.elevation_to_s)},
    {"overlay_live_fields", LT_FIELD(overlays.live_fields)},
    {"overlay_totals_fields", LT_FIELD(overlays.totals_fields)},
    {"overlay_font", LT_FIELD(overlays.font)},
    {"overlay_text_color", LT_FIELD(overlays.text_color)},
    {"overlay_bg_color", LT_FIELD(overlays.bg_color)},
    {"overlay_bg_opacity", LT_FIELD(overlays.bg_opacity)},
    {"video_language", LT_FIELD(overlays.language)},
    {"width", LT_FIELD(output.width)},
    {"height", LT_FIELD(output.height)},
    {"fps", LT_FIELD(output.fps)},
    {"point_count", LT_FIELD(output.point_count)},
    {"map_smoothing", LT_FIELD(output.map_smoothing)},
    {"transparent_background", LT_FIELD(output.transparent_background)},
    {"codec", LT_FIELD(encoding.codec)},
    {"crf", LT_FIELD(encoding.crf)},
    {"frame_format", LT_FIELD(encoding.frame_format)},
    {"jpeg_quality", LT_FIELD(encoding.jpeg_quality)},
    {"encoder_preset", LT_FIELD(encoding.preset)},
    {"still_frame", LT_FIELD(still.enabled)},
    {"bearing", LT_FIELD(still.bearing)},
    {"padding_pct", LT_FIELD(still.padding_pct)},
    {"show_pins", LT_FIELD(markers.show_pins)},
    {"photos", LT_FIELD(markers.photos)},
    {"photos_size_px", LT_FIELD(markers.photos_size_px)},
    {"photos_show", LT_FIELD(markers.photos_show)},
    {"signs", LT_FIELD(markers.signs)},
    {"signs_show", LT_FIELD(markers.signs_show)},
    {"signs_size_px", LT_FIELD(markers.signs_size_px)},
    {"signs_style", LT_FIELD(markers.signs_style)},
    {"signs_color", LT_FIELD(markers.signs_color)},
    {"render_scale", LT_FIELD(markers.render_scale)},
    {"fly_duration_s", LT_FIELD(tours.fly_duration_s)},
    {"spin_dps", LT_FIELD(carried.spin_dps)},
    {"world_shift_x_pct", LT_FIELD(carried.world_shift_x_pct)},
    {"world_shift_y_pct", LT_FIELD(carried.world_shift_y_pct)},
};

#undef LT_FIELD

// Writes the same order that as_lon_lat reads.
Json lon_lat_json(const LonLat& p) { return Json::array({p[0], p[1]}); }

}  // namespace

// The order of the steps matters: the table fills the plain fields first, then come the keys with
// readers of their own, the corrections, the colours and last the tours, which lean on the
// corrected line colour.
AnimatorConfig config_from_json(const Json& request, const AnimatorConfig& base) {
    AnimatorConfig c = base;
    const Reader r(request);
    for (const KeyField& kf : KEY_FIELDS) {
        std::visit(
            [&](auto field) {
                // A reference into `c`, so the readers below write straight into the result.
                auto& value = field(c);
                using T = std::decay_t<decltype(value)>;
                // Lists of objects and lists of field names have differently named readers; the
                // remaining types are told apart by the overloads of `read`.
                if constexpr (std::is_same_v<T, Json>)
                    r.read_list(kf.key, value);
                else if constexpr (std::is_same_v<T, FieldList>)
                    r.read_fields(kf.key, value);
                else
                    r.read(kf.key, value);
            },
            kf.field);
    }
    // A null or malformed centre leaves the base's in place, so a request cannot clear it this
    // way.
    if (const Json* v = r.get("override_center")) {
        if (auto ll = as_lon_lat(*v)) c.camera.override_center = ll;
    }
    if (const Json* v = r.get("override_zoom")) {
        // Only a real JSON number is accepted: the text "12" or `true`, which other numeric fields
        // would take, is ignored here.
        if (v->is_number())
            if (auto z = as_number(*v)) c.camera.override_zoom = z;
    }
    if (const Json* v = r.get("ghost_gpx_coords"); v && v->is_array()) {
        // Any list in the request, even an empty one, replaces the base's coordinates; unusable
        // pairs in it are skipped.
        c.ghost.gpx_coords.clear();
        for (const auto& e : *v)
            if (auto ll = as_lon_lat(e)) c.ghost.gpx_coords.push_back(*ll);
    }

    // The interface offers "tube" as a line style; it is a track style drawn
    // with a solid line.
    if (c.line.style == "tube") {
        // This comes after the table has been read, so it wins over a `track_style` given in the
        // same request.
        c.line.style = "solid";
        c.line.track_style = "tube";
    }

    // Zero here means "not set" in the interface, never a real value.
    const AnimatorConfig defaults;
    // The tests look at the merged value, so a zero inherited from the base is replaced just like
    // one from the request.
    if (c.overlays.bg_opacity == 0.0) c.overlays.bg_opacity = defaults.overlays.bg_opacity;
    if (c.markers.photos_size_px == 0) c.markers.photos_size_px = defaults.markers.photos_size_px;
    if (c.markers.signs_size_px == 0) c.markers.signs_size_px = defaults.markers.signs_size_px;
    if (c.markers.render_scale == 0.0) c.markers.render_scale = defaults.markers.render_scale;
    if (c.tours.fly_duration_s == 0.0) c.tours.fly_duration_s = defaults.tours.fly_duration_s;
    if (c.markers.signs_style.empty()) c.markers.signs_style = defaults.markers.signs_style;

    // Colours end up in page text and style sheets.
    keep_color(c.line.color, base.line.color, defaults.line.color);
    // A bad colour in the request falls back to the base's, so one mistyped value does not throw
    // away the caller's own scheme.
    keep_color(c.overlays.text_color, base.overlays.text_color, defaults.overlays.text_color);
    keep_color(c.overlays.bg_color, base.overlays.bg_color, defaults.overlays.bg_color);
    keep_color(c.ghost.track_color, base.ghost.track_color, defaults.ghost.track_color);
    keep_color(c.ghost.gpx_color, base.ghost.gpx_color, defaults.ghost.gpx_color);
    keep_color(c.markers.signs_color, base.markers.signs_color, defaults.markers.signs_color);

    if (const Json* v = r.get("tracks"); v && v->is_array()) {
        // As with the ghost coordinates, a list that is present replaces the base's tours
        // entirely, and entries that are not objects are skipped.
        c.tours.tracks.clear();
        for (const auto& e : *v) {
            if (!e.is_object()) continue;
            const Reader t(e);
            TourSpec tour;
            t.read("gpx_path", tour.gpx_path);
            t.read("line_color", tour.line_color);
            t.read("name", tour.name);
            // A tour without a valid colour takes the main line's, which has been through the same
            // check above, so this loop must stay behind it.
            keep_color(tour.line_color, c.line.color, c.line.color);
            c.tours.tracks.push_back(std::move(tour));
        }
    }
    return c;
}

// Writes the configuration under the keys that config_from_json reads. A tube line comes out as
// "solid" with track style "tube", which reads back unchanged.
Json config_to_json(const AnimatorConfig& cfg) {
    AnimatorConfig c = cfg;  // the accessors take a mutable record
    Json out = Json::object();
    // Uses the same table as the reader, so a new row there is both read and written without a
    // change here.
    for (const KeyField& kf : KEY_FIELDS)
        std::visit([&](auto field) { out[kf.key] = field(c); }, kf.field);
    // An unset centre or zoom is written as null. Reading null back keeps the base's value, so the
    // unset state survives only over a base that has none either.
    out["override_center"] = c.camera.override_center ? lon_lat_json(*c.camera.override_center) : Json(nullptr);
    out["override_zoom"] = c.camera.override_zoom ? Json(*c.camera.override_zoom) : Json(nullptr);
    Json coords = Json::array();
    for (const auto& p : c.ghost.gpx_coords) coords.push_back(lon_lat_json(p));
    out["ghost_gpx_coords"] = std::move(coords);
    // Each tour is written with the three keys the reader takes, in the order of the list.
    Json tracks = Json::array();
    for (const auto& t : c.tours.tracks)
        tracks.push_back({{"gpx_path", t.gpx_path}, {"line_color", t.line_color}, {"name", t.name}});
    out["tracks"] = std::move(tracks);
    return out;
}

}  // namespace lt::animator
