// The offline style: the world map alone, or with the user's map and
// terrain between its land and its borders; never a network address other
// than the loopback tile server. Only an OpenMapTiles map brings labels
// (above everything, glyphs asked of the loopback server); the choice of
// labels and the light of the day change the document.
#include <gtest/gtest.h>

#include "core/maps/map_style.h"
#include "support/testing.h"

using namespace lt::maps;
using lt::Json;

namespace {

// The order of the layers is the order of drawing, later ones on top, so positions in this list
// stand for what covers what.
std::vector<std::string> layer_ids(const Json& style) {
    std::vector<std::string> ids;
    for (const auto& l : style["layers"]) ids.push_back(l["id"]);
    return ids;
}

// An id that is not in the list gives ids.size(), one past the last position. Tests use that value
// to ask whether a layer exists.
size_t index_of(const std::vector<std::string>& ids, const std::string& id) {
    return static_cast<size_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

// Every text holding "://" that is not a loopback tile address.
void outside_addresses(const Json& v, std::vector<std::string>& out) {
    // Walks the values of objects and arrays at any depth. Object keys are not looked at.
    if (v.is_object() || v.is_array()) {
        for (const auto& c : v) outside_addresses(c, out);
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // rfind with position 0 matches only at the very start of the text, so a loopback address
        // further inside a string does not excuse it.
        if (s.find("://") != std::string::npos && s.rfind("http://127.0.0.1:", 0) != 0) out.push_back(s);
    }
}

// The token becomes part of the address, which lets a test tell the map's tiles from the
// terrain's. Only the two vector kinds get the mvt format; imagery and both terrain kinds are png.
TileSource source(TileKind kind, const std::string& token) {
    TileSource s;
    s.url = "http://127.0.0.1:5000/tiles/" + token + "/{z}/{x}/{y}";
    s.kind = kind;
    s.format = kind == TileKind::protomaps || kind == TileKind::openmaptiles ? TileFormat::mvt : TileFormat::png;
    s.minzoom = 6;
    s.maxzoom = 14;
    s.bounds = LonLatBounds{11.2, 47.37, 11.3, 47.43};
    s.tile_size = 512;
    return s;
}

}  // namespace

TEST(OfflineStyle, WorldMapAloneHasSeaLandAndBorders) {
    const Json style = offline_style();
    // Compares the whole list, so an extra layer, a missing one or a changed order fails.
    EXPECT_EQ(layer_ids(style),
              (std::vector<std::string>{"background", "world-land", "world-coast", "world-admin-boundary"}));
    const Json& features = style["sources"]["world"]["data"]["features"];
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
    // Imagery starts with its raster layer. Both vector kinds start with an extent layer instead.
    for (const Case& c : {Case{TileKind::raster, "usermap-raster"}, Case{TileKind::protomaps, "usermap-extent"},
                          Case{TileKind::openmaptiles, "usermap-extent"}}) {
        SCOPED_TRACE(tile_kind_name(c.map));
        const Json style = offline_style({source(c.map, "MAP"), source(TileKind::terrarium, "DEM"), 1.5});
        const auto ids = layer_ids(style);
        // From bottom to top: world land and coast, the user's map, then the hillshade.
        EXPECT_LT(index_of(ids, "world-coast"), index_of(ids, c.first_user_layer));
        EXPECT_LT(index_of(ids, c.first_user_layer), index_of(ids, "terrain-hillshade"));
        const bool labels = c.map == TileKind::openmaptiles;
        // Starts at ids.size(), which stands for "no label seen yet" and is also the final value
        // when the map has none.
        size_t first_label = ids.size();
        // Labels have to form one block at the top. Once a symbol layer has set first_label, any
        // other layer after it fails the check in the else branch.
        for (size_t i = 0; i < ids.size(); ++i)
            if (style["layers"][i]["type"] == "symbol") {
                first_label = std::min(first_label, i);
            } else {
                EXPECT_EQ(first_label, ids.size()) << "a label under " << ids[i];
            }
        // The borders lie directly under the first label. Without labels first_label is still
        // ids.size(), so the same line asks that the borders be the last layer of all.
        EXPECT_EQ(ids[first_label - 1], "world-admin-boundary");
        EXPECT_EQ(first_label < ids.size(), labels);

        const Json& map = style["sources"][USER_MAP_SOURCE];
        EXPECT_EQ(map["tiles"], Json::array({"http://127.0.0.1:5000/tiles/MAP/{z}/{x}/{y}"}));
        EXPECT_EQ(map["minzoom"], 6);
        EXPECT_EQ(map["maxzoom"], 14);
        // Bounds are written as west, south, east, north, in the same order as in LonLatBounds.
        EXPECT_EQ(map["bounds"], Json::array({11.2, 47.37, 11.3, 47.43}));
        EXPECT_EQ(map["type"], c.map == TileKind::raster ? "raster" : "vector");
        // Only the raster source is asked for a tile size; the vector source is not checked for
        // one.
        if (c.map == TileKind::raster) {
            EXPECT_EQ(map["tileSize"], 512);
        }

        const Json& dem = style["sources"][TERRAIN_SOURCE];
        EXPECT_EQ(dem["type"], "raster-dem");
        EXPECT_EQ(dem["encoding"], "terrarium");
        EXPECT_EQ(dem["tileSize"], 512);
        // The exaggeration from the options (1.5) arrives unchanged, and the 3D terrain uses the
        // terrain source, not the hillshade's copy.
        EXPECT_EQ(style["terrain"], (Json{{"source", TERRAIN_SOURCE}, {"exaggeration", 1.5}}));
        // The hillshade draws from its own copy of the DEM.
        EXPECT_EQ(style["sources"][HILLSHADE_SOURCE], dem);
        for (const auto& l : style["layers"])
            if (l["id"] == "terrain-hillshade") {
                EXPECT_EQ(l["source"], HILLSHADE_SOURCE);
            }

        std::vector<std::string> outside;
        outside_addresses(style, outside);
        // front() would be invalid on an empty list, but the message is only evaluated when the
        // check fails, and then there is at least one entry.
        EXPECT_TRUE(outside.empty()) << outside.front();
        if (labels)
            EXPECT_EQ(style.value("glyphs", ""), "http://127.0.0.1:5000/glyphs/{fontstack}/{range}.pbf");
        else
            EXPECT_FALSE(style.contains("glyphs"));
        EXPECT_FALSE(style.contains("sprite"));
        for (const auto& l : style["layers"]) {
            // A background layer fills the whole view, not just the user's extent. A second one
            // would therefore cover the world map around the user's area.
            if (l["id"] != "background") {
                EXPECT_NE(l["type"], "background") << "the world map shows outside: " << l["id"];
            }
            // The background has no source. For the others, a name that is missing from the
            // sources would make the style invalid.
            if (l.contains("source")) {
                EXPECT_TRUE(style["sources"].contains(l["source"].get<std::string>())) << l["id"];
            }
        }
    }
}

// No exaggeration means no 3D terrain, but the DEM is still loaded for the hillshade. The default
// TileSource stands for "no user map", so its source must be absent.
TEST(OfflineStyle, TerrainWithoutThreeDimensionsIsHillshadeOnly) {
    TileSource rgb = source(TileKind::terrain_rgb, "DEM");
    const Json style = offline_style({TileSource{}, rgb, std::nullopt});
    EXPECT_FALSE(style.contains("terrain"));
    // The encoding follows the kind of the file: terrain_rgb is "mapbox", where terrarium keeps
    // its own name.
    EXPECT_EQ(style["sources"][TERRAIN_SOURCE]["encoding"], "mapbox");
    // Unequal to the size of the list means that the layer was found.
    EXPECT_NE(index_of(layer_ids(style), "terrain-hillshade"), layer_ids(style).size());
    EXPECT_FALSE(style["sources"].contains(USER_MAP_SOURCE));
}

namespace {

std::vector<std::string> symbol_ids(const Json& style) {
    std::vector<std::string> ids;
    for (const auto& l : style["layers"])
        if (l["type"] == "symbol") ids.push_back(l["id"]);
    return ids;
}

// Matches any part of an id, so one call can cover layers with different prefixes;
// "admin-boundary" also finds "world-admin-boundary".
bool has_layer_with(const Json& style, const std::string& part) {
    for (const auto& l : style["layers"])
        if (l["id"].get<std::string>().find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(OfflineStyle, LabelChoiceKeepsOrDropsTheirLayers) {
    // The three expected flags are written out beside the choice, so each case can be read without
    // knowing how the style uses the labels.
    struct Case {
        MapLabels labels;
        bool place, road, borders;
    };
    for (const Case& c : {Case{{true, true, true}, true, true, true}, Case{{true, false, true}, true, false, true},
                          Case{{false, true, true}, false, true, true}, Case{{false, false, false}, false, false, false}}) {
        SCOPED_TRACE(::testing::Message() << c.labels.place << c.labels.road << c.labels.borders);
        OfflineStyleOptions o{source(TileKind::openmaptiles, "MAP"), {}, std::nullopt};
        o.labels = c.labels;
        const Json style = offline_style(o);
        const auto ids = symbol_ids(style);
        // The place switch governs towns, waters and peaks together. Asking for a count of exactly
        // one also catches a layer that was added twice.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "omt-label-town") == 1, c.place);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "omt-label-water") == 1, c.place);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "omt-label-peak") == 1, c.place);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "omt-label-road") == 1, c.road);
        // Turning borders off removes the line layers too, including the world map's own, since
        // the search matches that id as well.
        EXPECT_EQ(has_layer_with(style, "admin-boundary"), c.borders);
        // No text, no glyph address: nothing the library could ask for.
        EXPECT_EQ(style.contains("glyphs"), !ids.empty());
        // The map itself draws the same.
        EXPECT_TRUE(has_layer_with(style, "omt-water"));
        EXPECT_TRUE(has_layer_with(style, "omt-major"));
    }
    // A map whose tiles are not on a web address gets no labels rather
    // than a style the library refuses.
    OfflineStyleOptions odd{source(TileKind::openmaptiles, "MAP"), {}, std::nullopt};
    // Without scheme and host there is nothing to derive the glyph address from, so both the
    // labels and the glyphs entry are left out.
    odd.map.url = "tiles/{z}/{x}/{y}";
    EXPECT_TRUE(symbol_ids(offline_style(odd)).empty());
    EXPECT_FALSE(offline_style(odd).contains("glyphs"));
}

namespace {

// Expects "#rrggbb"; substr(1) drops the hash. The weights add up to 1, so the result runs from 0
// to 255: "#ff0000" gives 0.299 * 255, about 76.
double luminance(const std::string& hex) {
    const unsigned v = std::stoul(hex.substr(1), nullptr, 16);
    return 0.299 * (v >> 16) + 0.587 * ((v >> 8) & 0xff) + 0.114 * (v & 0xff);
}

// Returns a reference into the given style, which has to outlive its use. For an unknown id the
// test is marked as failed and a static null value gives the reference something to point to.
const Json& layer(const Json& style, const std::string& id) {
    for (const auto& l : style["layers"])
        if (l["id"] == id) return l;
    static const Json none;
    ADD_FAILURE() << "no layer " << id;
    return none;
}

// Every colour in the layers' paint, expressions included.
void colours(const Json& v, std::vector<std::string>& out) {
    // Takes only strings of seven characters that begin with a hash. Operators and property names
    // inside expressions are passed over, and nested arrays are searched in turn.
    if (v.is_string() && v.get<std::string>().size() == 7 && v.get<std::string>()[0] == '#')
        out.push_back(v);
    else if (v.is_array() || v.is_object())
        for (const auto& e : v) colours(e, out);
}

}  // namespace

TEST(OfflineStyle, LightShiftsEveryColourAndKeepsLabelsLegible) {
    const Json day = offline_style({source(TileKind::openmaptiles, "MAP"), source(TileKind::terrarium, "DEM"), 1.5});
    // Above the highest possible luminance of 255, so the first light passes the "darker than
    // before" check whatever its colour.
    double last_land = 256;
    // The order matters: each light is compared with the one before it, so the land has to darken
    // strictly from day over dawn and dusk to night.
    for (const char* name : {"day", "dawn", "dusk", "night"}) {
        SCOPED_TRACE(name);
        OfflineStyleOptions o{source(TileKind::openmaptiles, "MAP"), source(TileKind::terrarium, "DEM"), 1.5};
        o.light = map_light(name);
        const Json style = offline_style(o);
        // Later in the day, darker land; the water stays apart from it.
        const double land = luminance(layer(style, "world-land")["paint"]["fill-color"]);
        EXPECT_LT(land, last_land);
        last_land = land;
        const double sea = luminance(layer(style, "omt-water")["paint"]["fill-color"]);
        EXPECT_GT(std::abs(land - sea), 8.0);
        for (const auto& id : symbol_ids(style)) {
            const Json& p = layer(style, id)["paint"];
            // Measures the text against its own halo, not against the map, because the halo is
            // what surrounds the letters on any ground.
            EXPECT_GT(std::abs(luminance(p["text-color"]) - luminance(p["text-halo-color"])), 80.0) << id;
        }
        if (std::string(name) == "day") {
            // The day style was built without setting a light, so this also pins day as the
            // default. The comparisons below would fail for it, hence the continue.
            EXPECT_EQ(style, day);
            continue;
        }
        // No colour of the day is left over (one missed would glow at night).
        for (size_t i = 0; i < style["layers"].size(); ++i) {
            // Layers are paired by index, which works because the light changes colours and not
            // the list. Symbol layers are skipped: their rule is the contrast checked above, and a
            // label colour may stay as it was.
            if (style["layers"][i]["type"] == "symbol") continue;
            std::vector<std::string> was, now;
            colours(day["layers"][i]["paint"], was);
            colours(style["layers"][i]["paint"], now);
            // An ASSERT, because the loop below indexes both lists by the same k and would run
            // past the end of a shorter one.
            ASSERT_EQ(was.size(), now.size()) << style["layers"][i]["id"];
            for (size_t k = 0; k < was.size(); ++k)
                EXPECT_NE(was[k], now[k]) << style["layers"][i]["id"];
        }
        EXPECT_NE(layer(style, "terrain-hillshade")["paint"]["hillshade-shadow-color"],
                  layer(day, "terrain-hillshade")["paint"]["hillshade-shadow-color"]);
    }
    // A name that is not known falls back to day.
    EXPECT_EQ(map_light("noon"), MapLight::day);

    // Imagery cannot be recoloured: it is dimmed.
    OfflineStyleOptions photo{source(TileKind::raster, "IMG"), {}, std::nullopt};
    photo.light = MapLight::night;
    // If the brightness limit is missing, the default of 1.0 is compared and the check fails. The
    // temporary style lives until the end of the full expression, long enough for the reference
    // that layer returns.
    EXPECT_LT(layer(offline_style(photo), "usermap-raster")["paint"].value("raster-brightness-max", 1.0), 0.6);
}
