// The offline style: the world map alone, or with the user's map and
// terrain between its land and its borders; never a network address other
// than the loopback tile server, never labels (they would need glyphs).
#include <gtest/gtest.h>

#include "core/maps/map_style.h"
#include "support/testing.h"

using namespace lt::maps;
using lt::Json;

namespace {

// Keeps the order of the style's "layers" array, which is the drawing order from bottom to top, so
// comparing positions in the result compares what covers what.
std::vector<std::string> layer_ids(const Json& style) {
    std::vector<std::string> ids;
    for (const auto& l : style["layers"]) ids.push_back(l["id"]);
    return ids;
}

// An id that is absent gives ids.size(), one past the last index. The hillshade test below uses
// that value as its sign for "no such layer".
size_t index_of(const std::vector<std::string>& ids, const std::string& id) {
    return static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

// Every text holding "://" that is not a loopback tile address.
void outside_addresses(const Json& v, std::vector<std::string>& out) {
    if (v.is_object() || v.is_array()) {
        // Iterating a Json object yields its values and not its keys, so only values are searched,
        // at any depth.
        for (const auto& c : v) outside_addresses(c, out);
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // rfind with position 0 can match only at the very start, so a loopback address somewhere
        // inside a longer text does not excuse it.
        if (s.find("://") != std::string::npos && s.rfind("http://127.0.0.1:", 0) != 0) out.push_back(s);
    }
}

// The token becomes part of the path, so a test can tell the map's address from the terrain's. The
// {z}/{x}/{y} part stays literal: it is the template the map page fills in.
TileSource source(TileKind kind, const std::string& token) {
    TileSource s;
    s.url = "http://127.0.0.1:5000/tiles/" + token + "/{z}/{x}/{y}";
    s.kind = kind;
    // The comparisons bind tighter than ||, and ?: comes last: the two vector kinds get mvt, every
    // other kind png.
    s.format = kind == TileKind::protomaps || kind == TileKind::openmaptiles ? TileFormat::mvt : TileFormat::png;
    s.minzoom = 6;
    s.maxzoom = 14;
    // West, south, east, north in degrees, the order in which the style must repeat them as
    // "bounds".
    s.bounds = LonLatBounds{11.2, 47.37, 11.3, 47.43};
    s.tile_size = 512;
    return s;
}

}  // namespace

TEST(OfflineStyle, WorldMapAloneHasSeaLandAndBorders) {
    const Json style = offline_style();
    EXPECT_EQ(layer_ids(style),
              (std::vector<std::string>{"background", "world-land", "world-coast", "world-admin-boundary"}));
    const Json& features = style["sources"]["world"]["data"]["features"];
    // Has to stop the test on failure: indexing a const Json array past its end is undefined, and
    // both features are read below.
    ASSERT_EQ(features.size(), 2u);
    EXPECT_EQ(features[0]["geometry"]["type"], "MultiPolygon");
    EXPECT_GT(features[0]["geometry"]["coordinates"].size(), 1000u);  // 1:50m land: many islands
    EXPECT_EQ(features[1]["geometry"]["type"], "MultiLineString");
    EXPECT_FALSE(style.contains("terrain"));
}

TEST(OfflineStyle, UserFilesSitBetweenWorldLandAndBorders) {
    struct Case {
        TileKind map;
        const char* first_user_layer;
    };
    // A raster map starts with its picture layer, a vector map with an extent layer, so the lowest
    // user layer depends on the kind.
    for (const Case& c : {Case{TileKind::raster, "usermap-raster"}, Case{TileKind::protomaps, "usermap-extent"},
                          Case{TileKind::openmaptiles, "usermap-extent"}}) {
        SCOPED_TRACE(tile_kind_name(c.map));
        // The 1.5 is the terrain exaggeration. A value here switches on the "terrain" entry
        // checked below; std::nullopt in the next test leaves it out.
        const Json style = offline_style({source(c.map, "MAP"), source(TileKind::terrarium, "DEM"), 1.5});
        const auto ids = layer_ids(style);
        // These three checks chain into one stacking order, bottom to top: world coast, user map,
        // hillshade, borders.
        EXPECT_LT(index_of(ids, "world-coast"), index_of(ids, c.first_user_layer));
        EXPECT_LT(index_of(ids, c.first_user_layer), index_of(ids, "terrain-hillshade"));
        EXPECT_EQ(ids.back(), "world-admin-boundary");

        const Json& map = style["sources"][USER_MAP_SOURCE];
        EXPECT_EQ(map["tiles"], Json::array({"http://127.0.0.1:5000/tiles/MAP/{z}/{x}/{y}"}));
        EXPECT_EQ(map["minzoom"], 6);
        EXPECT_EQ(map["maxzoom"], 14);
        EXPECT_EQ(map["bounds"], Json::array({11.2, 47.37, 11.3, 47.43}));
        EXPECT_EQ(map["type"], c.map == TileKind::raster ? "raster" : "vector");
        if (c.map == TileKind::raster) {
            EXPECT_EQ(map["tileSize"], 512);
        }

        const Json& dem = style["sources"][TERRAIN_SOURCE];
        EXPECT_EQ(dem["type"], "raster-dem");
        EXPECT_EQ(dem["encoding"], "terrarium");
        EXPECT_EQ(dem["tileSize"], 512);
        EXPECT_EQ(style["terrain"], (Json{{"source", TERRAIN_SOURCE}, {"exaggeration", 1.5}}));
        // The hillshade draws from its own copy of the DEM.
        EXPECT_EQ(style["sources"][HILLSHADE_SOURCE], dem);
        for (const auto& l : style["layers"])
            if (l["id"] == "terrain-hillshade") {
                // The two sources are equal in content, so only the name shows which of them the
                // layer draws from.
                EXPECT_EQ(l["source"], HILLSHADE_SOURCE);
            }

        std::vector<std::string> outside;
        outside_addresses(style, outside);
        // The streamed part runs only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(outside.empty()) << outside.front();
        EXPECT_FALSE(style.contains("glyphs"));
        EXPECT_FALSE(style.contains("sprite"));
        for (const auto& l : style["layers"]) {
            EXPECT_NE(l["type"], "symbol") << l["id"];
            // A background layer fills the whole view regardless of any tile bounds, so a second
            // one above the world map would hide it.
            if (l["id"] != "background") {
                EXPECT_NE(l["type"], "background") << "the world map shows outside: " << l["id"];
            }
            // The background layer has no source. Any layer that names one must find it in
            // "sources", or the map page could not load the layer.
            if (l.contains("source")) {
                EXPECT_TRUE(style["sources"].contains(l["source"].get<std::string>())) << l["id"];
            }
        }
    }
}

TEST(OfflineStyle, TerrainWithoutThreeDimensionsIsHillshadeOnly) {
    TileSource rgb = source(TileKind::terrain_rgb, "DEM");
    // A default TileSource stands for "no user map"; the last check relies on it adding no source.
    const Json style = offline_style({TileSource{}, rgb, std::nullopt});
    EXPECT_FALSE(style.contains("terrain"));
    // "mapbox" is the style's name for the encoding that TileKind::terrain_rgb denotes.
    EXPECT_EQ(style["sources"][TERRAIN_SOURCE]["encoding"], "mapbox");
    EXPECT_NE(index_of(layer_ids(style), "terrain-hillshade"), layer_ids(style).size());
    EXPECT_FALSE(style["sources"].contains(USER_MAP_SOURCE));
}
