#include "core/maps/map_style.h"

#include <algorithm>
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

Json user_map_layers(const TileSource& t, Json& sources, StyleLook look) {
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

}  // namespace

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
    if (!o.map.empty())
        for (auto& l : user_map_layers(o.map, sources, o.look)) layers.push_back(std::move(l));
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
    style["layers"] = std::move(layers);
    return style;
}

}  // namespace lt::maps
