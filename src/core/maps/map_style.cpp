#include "core/maps/map_style.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/maps/map_data.h"

namespace lt::maps {

namespace {

// The world map's layers below the user's map; the borders stay on top.
constexpr const char* BORDER_LAYER = "world-admin-boundary";
constexpr const char* LAND_LAYER = "world-land";
// Web Mercator ends here.
constexpr double MERCATOR_LAT = 85.0511;

const Json& parsed(std::string_view text) {
    // Parsed once per text; the callers copy what they change.
    static std::mutex mu;
    static std::map<const char*, Json> cache;
    std::lock_guard<std::mutex> g(mu);
    auto it = cache.find(text.data());
    if (it == cache.end()) it = cache.emplace(text.data(), Json::parse(text)).first;
    return it->second;
}

Json zoom_range(Json source, const TileSource& t) {
    source["minzoom"] = t.minzoom;
    source["maxzoom"] = t.maxzoom;
    if (t.bounds) source["bounds"] = {(*t.bounds)[0], (*t.bounds)[1], (*t.bounds)[2], (*t.bounds)[3]};
    if (!t.attribution.empty()) source["attribution"] = t.attribution;
    return source;
}

std::string land_colour() {
    for (const auto& l : offline_style_document()["layers"])
        if (l.value("id", "") == LAND_LAYER) return l["paint"]["fill-color"];
    return "#efeadb";
}

// Vector schemas draw land as the absence of water (OpenMapTiles) or start
// at their own zoom; under them, the world map's coarse coastline would show
// through. The file's extent is painted as land first.
Json extent_layers(const TileSource& t, Json& sources) {
    double w = -180.0, s = -MERCATOR_LAT, e = 180.0, n = MERCATOR_LAT;
    if (t.bounds) {
        w = (*t.bounds)[0];
        s = std::max((*t.bounds)[1], -MERCATOR_LAT);
        e = (*t.bounds)[2];
        n = std::min((*t.bounds)[3], MERCATOR_LAT);
    }
    Json ring = Json::array({Json::array({w, s}), Json::array({e, s}), Json::array({e, n}), Json::array({w, n}),
                             Json::array({w, s})});
    Json geometry = {{"type", "Polygon"}, {"coordinates", Json::array({ring})}};
    sources["usermap-extent"] = {
        {"type", "geojson"},
        {"data", {{"type", "Feature"}, {"properties", Json::object()}, {"geometry", geometry}}}};
    Json layer = {{"id", "usermap-extent"},
                  {"type", "fill"},
                  {"source", "usermap-extent"},
                  {"minzoom", t.minzoom},
                  {"paint", {{"fill-color", land_colour()}}}};
    return Json::array({layer});
}

// The outdoor map: the same layers, with land cover that reads at a glance
// from above and the paths a hiker follows drawn like roads.
void outdoor_look(Json& layer) {
    static const std::map<std::string, Json> paint = {
        {"omt-landcover-wood", {{"fill-color", "#a9cc8f"}, {"fill-opacity", 0.95}}},
        {"omt-landcover-grass", {{"fill-color", "#d2e3b0"}, {"fill-opacity", 0.9}}},
        {"omt-landcover-rock", {{"fill-color", "#dcd4c4"}}},
        {"omt-park", {{"fill-color", "#bcd9a3"}, {"fill-opacity", 0.8}}},
        {"omt-water", {{"fill-color", "#8cbde0"}}},
        {"omt-path",
         {{"line-color", "#b34a2c"},
          {"line-width", Json::array({"interpolate", Json::array({"linear"}), Json::array({"zoom"}), 11, 0.8, 16, 2.4})},
          {"line-dasharray", Json::array({2, 1})}}},
    };
    auto it = paint.find(layer.value("id", ""));
    if (it == paint.end()) return;
    for (const auto& [k, v] : it->second.items()) layer["paint"][k] = v;
    if (layer.value("id", "") == "omt-path") layer["minzoom"] = 11;
}

// What a label layer names (its metadata); "" for the layers that draw.
std::string label_kind(const Json& layer) {
    if (!layer.contains("metadata")) return "";
    return layer["metadata"].value("lumotrek:labels", "");
}

bool label_shown(const std::string& kind, const MapLabels& labels) {
    if (kind == "road") return labels.road;
    return labels.place;
}

// The library insists on a glyph address for text even though the page
// makes every glyph itself; the map's own loopback server answers it with
// an empty range, should anything ever ask.
std::string glyph_template(const std::string& tile_url) {
    const size_t scheme = tile_url.find("://");
    if (tile_url.rfind("http", 0) != 0 || scheme == std::string::npos) return "";
    const size_t path = tile_url.find('/', scheme + 3);
    if (path == std::string::npos) return "";
    return tile_url.substr(0, path) + "/glyphs/{fontstack}/{range}.pbf";
}

Json user_map_layers(const TileSource& t, Json& sources, StyleLook look, const MapLabels& labels,
                     Json& label_layers) {
    if (t.kind == TileKind::raster) {
        sources[USER_MAP_SOURCE] =
            zoom_range({{"type", "raster"}, {"tiles", {t.url}}, {"tileSize", t.tile_size}}, t);
        return Json::array({{{"id", "usermap-raster"}, {"type", "raster"}, {"source", USER_MAP_SOURCE}}});
    }
    sources[USER_MAP_SOURCE] = zoom_range({{"type", "vector"}, {"tiles", {t.url}}}, t);
    Json layers = extent_layers(t, sources);
    const Json& schema =
        parsed(t.kind == TileKind::protomaps ? protomaps_layers_text() : openmaptiles_layers_text());
    for (const auto& l : schema) {
        // Labels go above everything the map draws, the borders included.
        if (const std::string kind = label_kind(l); !kind.empty()) {
            if (label_shown(kind, labels)) label_layers.push_back(l);
            continue;
        }
        layers.push_back(l);
        if (look == StyleLook::outdoor && t.kind == TileKind::openmaptiles) outdoor_look(layers.back());
    }
    return layers;
}

Json terrain_layers(const TileSource& t, Json& sources) {
    sources[TERRAIN_SOURCE] = zoom_range({{"type", "raster-dem"},
                                          {"tiles", {t.url}},
                                          {"tileSize", t.tile_size},
                                          {"encoding", t.kind == TileKind::terrarium ? "terrarium" : "mapbox"}},
                                         t);
    return Json::array({{{"id", "terrain-hillshade"},
                         {"type", "hillshade"},
                         {"source", TERRAIN_SOURCE},
                         {"paint",
                          {{"hillshade-exaggeration", 0.5},
                           {"hillshade-shadow-color", "#4f4a3f"},
                           {"hillshade-highlight-color", "#fffdf5"},
                           {"hillshade-accent-color", "#6b6355"},
                           {"hillshade-illumination-direction", 315}}}}});
}

// ---- light -----------------------------------------------------------------

struct Rgb {
    double r, g, b;
};

std::optional<Rgb> parse_hex(const std::string& s) {
    if (s.size() != 7 || s[0] != '#') return std::nullopt;
    unsigned v = 0;
    for (size_t i = 1; i < 7; ++i) {
        const char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + d;
    }
    return Rgb{double(v >> 16), double((v >> 8) & 0xff), double(v & 0xff)};
}

std::string hex(const Rgb& c) {
    auto ch = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", ch(c.r), ch(c.g), ch(c.b));
    return buf;
}

// A time of day: every colour darkened by `bright` and then drawn towards
// the sky's `tint`; the sun's direction for the hillshade, and how strong
// its shadows fall.
struct LightShift {
    double bright;
    Rgb tint;
    double amount;
    double sun;
    double shade;
    double raster_max;
    double raster_saturation;
};

LightShift light_shift(MapLight l) {
    switch (l) {
    case MapLight::dawn: return {0.95, {244, 190, 172}, 0.18, 95, 0.6, 0.95, -0.05};
    case MapLight::dusk: return {0.80, {214, 120, 86}, 0.24, 265, 0.65, 0.8, -0.1};
    case MapLight::night: return {0.42, {24, 38, 70}, 0.38, 315, 0.35, 0.42, -0.5};
    case MapLight::day: break;
    }
    return {1, {0, 0, 0}, 0, 315, 0.5, 1, 0};
}

Rgb shifted(const Rgb& c, const LightShift& s) {
    auto mix = [&](double v, double t) { return v * s.bright * (1 - s.amount) + t * s.amount; };
    return {mix(c.r, s.tint.r), mix(c.g, s.tint.g), mix(c.b, s.tint.b)};
}

// Every colour of the value, expressions included.
void shift_colours(Json& v, const LightShift& s) {
    if (v.is_string()) {
        if (auto c = parse_hex(v.get<std::string>())) v = hex(shifted(*c, s));
    } else if (v.is_array() || v.is_object()) {
        for (auto& e : v) shift_colours(e, s);
    }
}

void apply_light(Json& layers, MapLight light) {
    if (light == MapLight::day) return;
    const LightShift s = light_shift(light);
    for (auto& l : layers) {
        const std::string type = l.value("type", "");
        Json& paint = l["paint"];
        if (!paint.is_object()) paint = Json::object();
        if (type == "raster") {
            paint["raster-brightness-max"] = s.raster_max;
            paint["raster-saturation"] = s.raster_saturation;
            continue;
        }
        if (type == "symbol") {
            // Names must stay legible: at night they shine on the dark map;
            // at dawn and dusk only their halo takes on the sky's colour.
            if (light == MapLight::night) {
                paint["text-color"] = "#dde4f0";
                paint["text-halo-color"] = "#18213a";
            } else if (paint.contains("text-halo-color")) {
                const LightShift halo{1, s.tint, s.amount * 0.6, s.sun, s.shade, 1, 0};
                shift_colours(paint["text-halo-color"], halo);
            }
            continue;
        }
        for (auto& [key, value] : paint.items())
            if (key.size() > 6 && key.compare(key.size() - 6, 6, "-color") == 0) shift_colours(value, s);
        if (type == "hillshade") {
            paint["hillshade-illumination-direction"] = s.sun;
            paint["hillshade-exaggeration"] = s.shade;
        }
    }
}

}  // namespace

MapLight map_light(std::string_view name) {
    if (name == "dawn") return MapLight::dawn;
    if (name == "dusk") return MapLight::dusk;
    if (name == "night") return MapLight::night;
    return MapLight::day;
}

const Json& offline_style_document() { return parsed(offline_style_text()); }

Json offline_style(const OfflineStyleOptions& o) {
    Json style = offline_style_document();
    style["sources"]["world"]["data"] = parsed(world_geojson_text());
    Json& sources = style["sources"];

    Json below = Json::array(), above = Json::array();
    bool past_base = false;
    for (const auto& l : style["layers"]) {
        if (l.value("id", "") == BORDER_LAYER) past_base = true;
        (past_base ? above : below).push_back(l);
    }
    Json layers = below;
    Json labels = Json::array();
    if (!o.map.empty())
        for (auto& l : user_map_layers(o.map, sources, o.look, o.labels, labels)) layers.push_back(std::move(l));
    // Set on the document only at the end: a new member would move
    // `sources`.
    const std::string glyphs = labels.empty() ? "" : glyph_template(o.map.url);
    if (glyphs.empty()) labels = Json::array();
    if (!o.terrain.empty()) {
        for (auto& l : terrain_layers(o.terrain, sources)) layers.push_back(std::move(l));
        if (o.terrain_exaggeration) {
            // A DEM source shared by terrain and hillshade is drawn at a lower
            // resolution: the hillshade gets its own copy. (Copied first: the
            // document's objects keep their members in a vector, so adding
            // one moves the others.)
            Json dem = sources[TERRAIN_SOURCE];
            sources[HILLSHADE_SOURCE] = std::move(dem);
            for (auto& l : layers)
                if (l.value("source", "") == TERRAIN_SOURCE) l["source"] = HILLSHADE_SOURCE;
            style["terrain"] = {{"source", TERRAIN_SOURCE}, {"exaggeration", *o.terrain_exaggeration}};
        }
    }
    for (auto& l : above) layers.push_back(std::move(l));
    for (auto& l : labels) layers.push_back(std::move(l));
    if (!o.labels.borders) {
        Json kept = Json::array();
        for (auto& l : layers)
            if (l.value("id", "").find("admin-boundary") == std::string::npos) kept.push_back(std::move(l));
        layers = std::move(kept);
    }
    apply_light(layers, o.light);
    style["layers"] = std::move(layers);
    if (!glyphs.empty()) style["glyphs"] = glyphs;
    return style;
}

}  // namespace lt::maps
