// What a tile file is to the map page (kind, tile size, terrain encoding)
// and how a request is answered: the tile, or an empty stand-in for any
// tile the file lacks, that lies outside its zoom range or bounds.
#include <gtest/gtest.h>
#include <vips/vips8>

#include "core/maps/tile_source.h"
#include "support/map_fixtures.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::maps;
using lt::testing::TempDir;

namespace {

// West, south, east, north in degrees. The bounds texts in the metadata below repeat the same box.
const lt::testing::Bbox BOX{11.20, 47.37, 11.30, 47.43};

// Writes the tiles and opens the result at once. Names must differ within a test, since earlier
// archives in the same directory may still be open. With the default empty metadata, what the
// tests expect has to come from the tiles themselves.
std::shared_ptr<TileArchive> mbtiles(const TempDir& dir, const std::string& name,
                                     const std::vector<lt::testing::FixtureTile>& tiles,
                                     std::map<std::string, std::string> meta = {}) {
    lt::testing::write_mbtiles(dir / name, tiles, meta);
    return open_tile_archive(dir / name);
}

// Opening has already succeeded by now; this catches only the refusal of a readable file for the
// given role. "(described)" contains none of the expected parts, so a wrongly accepted file fails
// the check.
std::string describe_error(TileArchive& a, TileRole role) {
    try {
        describe_tiles(a, role);
    } catch (const MapFileError& e) {
        return e.what();
    }
    return "(described)";
}

vips::VImage decode(const std::string& png) {
    // Decoded at once: the bytes may not outlive the call.
    return vips::VImage::new_from_buffer(png.data(), png.size(), "").copy_memory();
}

}  // namespace

TEST(TileSource, RecognisesRasterTerrainAndVectorSchemas) {
    TempDir dir;
    auto raster = mbtiles(dir, "r.mbtiles", lt::testing::solid_png_tiles(BOX, 9, 11, {10, 20, 30}, 512),
                          {{"bounds", "11.2,47.37,11.3,47.43"}});
    TileSource r = describe_tiles(*raster, TileRole::map);
    EXPECT_EQ(r.kind, TileKind::raster);
    // The fixture's tiles are 512 pixels wide and the metadata names no size, so this can only
    // come from a tile.
    EXPECT_EQ(r.tile_size, 512);
    EXPECT_EQ(r.minzoom, 9);
    EXPECT_EQ(r.maxzoom, 11);
    // Describing a file gives it no address; the url is left for the code that serves the tiles.
    EXPECT_TRUE(r.url.empty());

    // The encoding by the pixels when the metadata does not say, and the
    // metadata's word over the pixels when it does.
    const auto terrarium = lt::testing::cone_dem_tiles(BOX, 10, 10, {11.25, 47.40}, 2000, 1500, 500, true);
    // The same cone as above with the last argument turned to false, so the two sets differ in how
    // heights are packed into colours and not in the terrain.
    const auto rgb = lt::testing::cone_dem_tiles(BOX, 10, 10, {11.25, 47.40}, 2000, 1500, 500, false);
    EXPECT_EQ(describe_tiles(*mbtiles(dir, "t.mbtiles", terrarium), TileRole::terrain).kind, TileKind::terrarium);
    EXPECT_EQ(describe_tiles(*mbtiles(dir, "m.mbtiles", rgb), TileRole::terrain).kind, TileKind::terrain_rgb);
    // Terrain-RGB pixels under metadata that says "terrarium": the two contradict each other,
    // which makes it visible which one decides.
    EXPECT_EQ(describe_tiles(*mbtiles(dir, "e.mbtiles", rgb, {{"encoding", "terrarium"}}), TileRole::terrain).kind,
              TileKind::terrarium);

    struct Schema {
        std::vector<std::string> layers;
        std::optional<TileKind> kind;
    };
    // A schema is told by layers that belong to it alone. "water" occurs in rows of both kinds, so
    // on its own it decides nothing, while "boundary" beside it is enough. No row is empty,
    // because the failure text calls front().
    for (const auto& s : {Schema{{"earth", "water", "roads"}, TileKind::protomaps},
                          Schema{{"roads", "places", "pois"}, TileKind::protomaps},
                          Schema{{"water", "landcover", "transportation"}, TileKind::openmaptiles},
                          Schema{{"water", "boundary"}, TileKind::openmaptiles},
                          Schema{{"water"}, std::nullopt},
                          Schema{{"contours"}, std::nullopt}})
        EXPECT_EQ(vector_schema(s.layers), s.kind) << s.layers.front();
}

TEST(TileSource, FilesThatCannotServeTheirRoleAreRefused) {
    TempDir dir;
    // A JPEG "terrain" would carry compression noise as metres.
    vips::VImage img = vips::VImage::black(256, 256, vips::VImage::option()->set("bands", 3));
    void* buf = nullptr;
    size_t len = 0;
    // libvips allocates the buffer and hands it over to the caller, who has to release it with
    // g_free.
    img.write_to_buffer(".jpg", &buf, &len);
    // Copies the bytes, so it must come before the buffer is freed.
    const std::string jpeg(static_cast<const char*>(buf), len);
    g_free(buf);
    auto jpg = mbtiles(dir, "j.mbtiles", {{10, 550, 360, jpeg}});
    EXPECT_NE(describe_error(*jpg, TileRole::terrain).find("enthält keine Höhendaten"), std::string::npos);
    // The same file is accepted as a map: the role decides whether it is refused, not the file
    // alone.
    EXPECT_EQ(describe_tiles(*jpg, TileRole::map).kind, TileKind::raster);

    const std::string skip = lt::testing::node_fixture_skip_reason();
    // Stands after the JPEG checks so that those run even where the node tools are lacking; only
    // the vector half is skipped.
    if (!skip.empty()) GTEST_SKIP() << skip;
    lt::testing::run_map_fixture_script({"vector", (dir / "v").string(), "protomaps", "11.2,47.37,11.3,47.43", "8", "9"});
    // The metadata names other layers than the protomaps tiles hold. That the message below lists
    // contour and spot shows that the metadata's list is used when there is one.
    auto vec = mbtiles(dir, "v.mbtiles", lt::testing::read_tile_dir(dir / "v"),
                       {{"json", R"({"vector_layers":[{"id":"contour"},{"id":"spot"}]})"}});
    const std::string msg = describe_error(*vec, TileRole::map);
    EXPECT_NE(msg.find("unbekannten Schemas (Ebenen: contour, spot)"), std::string::npos) << msg;
    // Vector tiles hold no pixels to read heights from, so the terrain role is refused whatever
    // their layers are.
    EXPECT_NE(describe_error(*vec, TileRole::terrain).find("enthält keine Höhendaten"), std::string::npos);
}

TEST(TileSource, AnswersMissingTilesWithAnEmptyStandIn) {
    TempDir dir;
    const auto dem = lt::testing::cone_dem_tiles(BOX, 11, 12, {11.25, 47.40}, 2000, 1500, 500, true);
    auto archive = mbtiles(dir, "t.mbtiles", dem, {{"bounds", "11.2,47.37,11.3,47.43"}});
    TileSource src = describe_tiles(*archive, TileRole::terrain);
    TileService service(archive, src);

    const auto& stored = dem.front();
    TileAnswer hit = service.answer({stored.z, stored.x, stored.y});
    EXPECT_TRUE(hit.found);
    EXPECT_EQ(hit.body, stored.bytes);
    EXPECT_EQ(hit.content_type, "image/png");

    // Outside the zoom range, outside the bounds, and a gap in the file:
    // flat ground at sea level, as big as the real tiles.
    for (TileAddress at : {TileAddress{10, 550, 360}, TileAddress{13, 4400, 2900}, TileAddress{12, 0, 0},
                           TileAddress{11, stored.x + 1000, stored.y}}) {
        // The file covers zoom 11 and 12, so zoom 10 lies below its range and zoom 13 above it;
        // 12/0/0 is within the range but in the far north-west corner of the world, away from the
        // box.
        TileAnswer a = service.answer(at);
        EXPECT_FALSE(a.found) << at.z << "/" << at.x << "/" << at.y;
        vips::VImage img = decode(a.body);
        EXPECT_EQ(img.width(), 256);
        // Terrarium height is red * 256 + green + blue / 256 - 32768, so red 128 alone gives 32768
        // - 32768 = 0. A black pixel would mean 32768 m below sea level.
        EXPECT_EQ(img(0, 0), (std::vector<double>{128, 0, 0, 255}));  // Terrarium 0 m
    }

    auto raster = mbtiles(dir, "r.mbtiles", lt::testing::solid_png_tiles(BOX, 11, 11, {1, 2, 3}, 512));
    TileService rs(raster, describe_tiles(*raster, TileRole::map));
    // Zoom 5 is below the file's only level, 11. The answer is a temporary that ends with this
    // statement, so decode() has to return an image with pixels of its own.
    vips::VImage blank = decode(rs.answer({5, 0, 0}).body);
    EXPECT_EQ(blank.width(), 512);
    // The fourth band is the alpha channel that the next check reads.
    EXPECT_EQ(blank.bands(), 4);
    EXPECT_EQ(blank.extract_band(3).max(), 0.0);  // fully transparent
}

TEST(TileSource, TileAddressesAreDigitsInsideTheGrid) {
    struct Case {
        const char *z, *x, *y;
        bool ok;
    };
    // The grid at zoom z has 2^z columns and rows: at zoom 30 the last row is 2^30 - 1 =
    // 1073741823, and at zoom 1 column 2 is already outside. Zoom 31 is refused outright. The
    // texts must be bare digits, so a sign, a space, a file ending or an empty part fails, and so
    // does the eleven-digit "00000000001", although its value would be 1.
    for (const Case& c : {Case{"0", "0", "0", true}, Case{"12", "2178", "1456", true}, Case{"30", "0", "1073741823", true},
                          Case{"1", "2", "0", false}, Case{"31", "0", "0", false}, Case{"-1", "0", "0", false},
                          Case{"3", "+1", "1", false}, Case{"3", "1", "1.png", false}, Case{"", "1", "1", false},
                          Case{"3", "00000000001", "1", false}, Case{"3", " 1", "1", false}})
        EXPECT_EQ(parse_tile_address(c.z, c.x, c.y).has_value(), c.ok) << c.z << "/" << c.x << "/" << c.y;
    // Three different numbers, so a mix-up of the parts would show.
    auto a = parse_tile_address("12", "2178", "1456");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->z, 12);
    EXPECT_EQ(a->x, 2178u);
    EXPECT_EQ(a->y, 1456u);
}
