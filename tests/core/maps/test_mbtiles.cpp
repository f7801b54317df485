// The MBTiles reader: rows in the TMS scheme come back under XYZ addresses,
// gzip-compressed vector tiles come back unpacked with the layer list of the
// metadata, missing metadata is read from the table, and every file that is
// not a usable MBTiles fails when opened with a German message.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/maps/mbtiles.h"
#include "core/maps/tile_archive.h"
#include "base/text.h"
#include "support/map_fixtures.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::maps;
using lt::testing::FixtureTile;
using lt::testing::TempDir;

namespace {

// Turns the outcome of opening into text the tests can search. A file that opens gives "(opened)",
// which matches no expected message and so shows up in the failure output. Exceptions other than
// MapFileError are not caught here and fail the test.
std::string open_error(const fs::path& p, std::string_view role = "Kartendatei") {
    try {
        open_tile_archive(p, role);
    } catch (const MapFileError& e) {
        return e.what();
    }
    return "(opened)";
}

// Runs the statements on the database at this path. sqlite3_open creates the file if there is
// none, so the bad-file cases build a database from nothing this way. The function returns void
// because ASSERT_EQ leaves it with a plain return.
void sql(const fs::path& file, const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // SQLite allocates the error text, so SQLite must free it; a null pointer after success is
    // fine here.
    sqlite3_free(err);
    sqlite3_close(db);
}

const lt::testing::Bbox BOX{11.20, 47.37, 11.30, 47.43};

}  // namespace

// The box spans the equator and the zero meridian, so zoom 1 has all four tiles. XYZ row 1 is TMS
// row 2^1 - 1 - 1 = 0. A reader that forgot to flip rows would return the blue tile for 1/0/0
// instead of 1/0/1, and both checks would fail.
TEST(MbTiles, RasterRowsCountFromTheSouth) {
    TempDir dir;
    std::vector<FixtureTile> tiles = lt::testing::solid_png_tiles({-10, -10, 10, 10}, 1, 1, {200, 30, 30});
    // Tile 1/0/1 (the south-west) gets a colour of its own.
    const std::string blue = lt::testing::solid_png_tiles({-10, -10, 10, 10}, 1, 1, {30, 30, 200})[0].bytes;
    for (auto& t : tiles)
        if (t.x == 0 && t.y == 1) t.bytes = blue;
    const fs::path file = dir / "r.mbtiles";
    lt::testing::write_mbtiles(file, tiles, {{"name", "Raster"}, {"format", "png"}, {"bounds", "-10,-10,10,10"}});

    auto a = open_tile_archive(file);
    EXPECT_EQ(a->info().format, TileFormat::png);
    EXPECT_EQ(a->info().name, "Raster");
    EXPECT_EQ(a->info().minzoom, 1);  // from the table: the metadata has none
    EXPECT_EQ(a->info().maxzoom, 1);
    ASSERT_TRUE(a->info().bounds);
    EXPECT_EQ((*a->info().bounds)[2], 10.0);
    EXPECT_EQ(a->tile(1, 0, 1), blue);
    EXPECT_NE(a->tile(1, 0, 0), blue);
    EXPECT_TRUE(a->tile(1, 1, 1));
    // At zoom 1 columns and rows run from 0 to 1, so 1/2/0 cannot exist, while 2/0/0 is a proper
    // address one level above the maxzoom.
    EXPECT_FALSE(a->tile(2, 0, 0));  // outside the zoom range
    EXPECT_FALSE(a->tile(1, 2, 0));  // outside the grid
}

TEST(MbTiles, GzippedVectorTilesAndTheirLayers) {
    const std::string skip = lt::testing::node_fixture_skip_reason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    TempDir dir;
    lt::testing::run_map_fixture_script(
        {"vector", (dir / "omt").string(), "openmaptiles", "11.20,47.37,11.30,47.43", "6", "12"});
    const std::vector<FixtureTile> tiles = lt::testing::read_tile_dir(dir / "omt");
    // Without this stop an empty fixture would let the tile loop below pass without comparing
    // anything.
    ASSERT_FALSE(tiles.empty());
    const fs::path file = dir / "v.mbtiles";
    lt::testing::write_mbtiles(
        file, tiles,
        {{"format", "pbf"}, {"minzoom", "6"}, {"maxzoom", "12"},
         {"json", R"({"vector_layers":[{"id":"water"},{"id":"landcover"},{"id":"transportation"}]})"}},
        true);
    auto a = open_tile_archive(file);
    EXPECT_EQ(a->info().format, TileFormat::mvt);
    EXPECT_EQ(a->info().vector_layers, (std::vector<std::string>{"water", "landcover", "transportation"}));
    for (const auto& t : tiles) EXPECT_EQ(a->tile(t.z, t.x, t.y), t.bytes) << t.z << "/" << t.x << "/" << t.y;

    // Without the layer list in the metadata, a tile tells its layers.
    sql(file, "DELETE FROM metadata WHERE name = 'json';");
    // A fresh open is needed to see the changed table. Seven names instead of three also show that
    // the first list came from the metadata and not from a tile.
    EXPECT_EQ(open_tile_archive(file)->info().vector_layers,
              (std::vector<std::string>{"water", "landcover", "transportation", "place", "water_name",
                                        "mountain_peak", "transportation_name"}));
}

TEST(MbTiles, FilesThatAreNoUsableMbTilesFailWhenOpened) {
    TempDir dir;
    const auto png = lt::testing::solid_png_tiles(BOX, 10, 10, {1, 2, 3});
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* message_part;
    };
    // The explicit length 16 keeps the NUL that ends the SQLite header; the 300 filler bytes after
    // it make the file look like SQLite yet be unreadable. The empty file lacks even the header,
    // so it gets the message for an unknown file type.
    const std::vector<Case> cases = {
        {"no tiles table", [&](const fs::path& p) { sql(p, "CREATE TABLE metadata (name TEXT, value TEXT);"); },
         "die Tabelle „tiles“ fehlt"},
        {"tiles without its columns", [&](const fs::path& p) { sql(p, "CREATE TABLE tiles (a, b);"); },
         "nötigen Spalten"},
        {"no tiles at all", [&](const fs::path& p) { lt::testing::write_mbtiles(p, {}, {{"format", "png"}}); },
         "enthält keine Kacheln"},
        {"tiles of no known format",
         [&](const fs::path& p) { lt::testing::write_mbtiles(p, {{3, 1, 1, std::string(64, 'q')}}, {}); },
         "unbekannten Format"},
        {"SQLite header, then nothing sensible",
         [&](const fs::path& p) { lt::testing::write_text(p, std::string("SQLite format 3\0", 16) + std::string(300, 'x')); },
         "beschädigt"},
        {"an empty file", [&](const fs::path& p) { lt::testing::write_text(p, ""); },
         "weder eine PMTiles- noch eine MBTiles-Datei"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / "bad.mbtiles";
        // All cases share one path, and sql() would otherwise add its tables to the database of
        // the case before. Removing a file that is not there is no error, which covers the first
        // round.
        fs::remove(p);
        c.make(p);
        const std::string msg = open_error(p, "Geländedatei");
        EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
        // Searching backwards from position 0 can only match at the very start, so this checks
        // that the message begins with the caller's role and the path.
        EXPECT_EQ(msg.rfind("Die Geländedatei „" + p.string() + "“", 0), 0u) << msg;
    }
    EXPECT_NE(open_error(dir.path()).find("ist keine Datei"), std::string::npos);
}

// Data without a gzip header passes through unchanged. The broken header is given with its length
// of 10 because a plain C string would end at its first NUL, after three bytes. The last check
// shows that the size limit also holds for data that was never compressed: 100 bytes against a
// limit of 10.
TEST(TileArchive, InflateRefusesBrokenAndOversizedData) {
    const std::string plain = "plain bytes";
    EXPECT_EQ(inflate_if_compressed(plain), plain);
    // A gzip header and nothing after it.
    EXPECT_THROW(inflate_if_compressed(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10)), lt::Error);
    EXPECT_THROW(inflate_if_compressed(std::string(100, 'a'), 10), lt::Error);
}
