// Sources of the network against a stand-in tile server on loopback: bad
// addresses and answers fail at the start with a German message naming
// the source, a remote PMTiles file read in byte ranges gives the tiles the
// local reader gives, tiles land in the cache and a source opened before
// opens again with its server gone, and a source that goes down says so.
#include <gtest/gtest.h>

#include "base/hash.h"
#include "core/maps/online_sources.h"
#include "core/maps/tile_archive.h"
#include "core/maps/tile_cover.h"
#include "support/fake_tiles.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::maps;
using lt::Json;
using lt::testing::FakeTileServer;
using lt::testing::TempDir;
using namespace std::chrono_literals;

namespace {

const lt::testing::Bbox BOX{11.20, 47.37, 11.30, 47.43};

OnlineSource source(const std::string& address, std::optional<TileKind> kind = std::nullopt) {
    OnlineSource s;
    s.id = "test";
    s.name = "Testquelle";
    s.address = address;
    s.kind = kind;
    return s;
}

RemoteOptions quick(TileCache* cache = nullptr) {
    RemoteOptions o;
    o.cache = cache;
    o.open_limit = 1500ms;
    o.tile_limit = 1500ms;
    o.first_pause = 30ms;
    o.down_after = 2;
    return o;
}

std::string open_error(const OnlineSource& s, TileRole role = TileRole::map, lt::Lang lang = lt::Lang::de) {
    try {
        open_remote_tiles(s, role, quick());
    } catch (const MapFileError& e) {
        return e.text(lang);
    }
    return "";
}

}  // namespace

TEST(OnlineSources, BadAddressesAndAnswersFailAtTheStart) {
    FakeTileServer server;
    server.put("/notjson", "<html>hello</html>", "text/html");
    server.put("/notiles", Json{{"tilejson", "3.0.0"}, {"minzoom", 0}}.dump(), "application/json");
    server.put("/file.pmtiles", std::string(200, 'Z'), "application/octet-stream");
    struct Case {
        std::string address, want;
    } cases[] = {
        {"ftp://example.org/{z}/{x}/{y}.png", "hat keine http(s)-Adresse"},
        {"/home/me/tiles/{z}/{x}/{y}.png", "hat keine http(s)-Adresse"},
        {server.base() + "/t/{z}/{x}.png", "braucht {z}, {x} und {y}"},
        {server.base() + "/notjson", "liefert kein TileJSON"},
        {server.base() + "/notiles", "nennt in ihrem TileJSON keine Kacheladressen"},
        {server.base() + "/missing", "hat keine TileJSON-Beschreibung (HTTP 404)"},
        {server.base() + "/file.pmtiles", "ist keine PMTiles-Datei"},
        {server.base() + "/t/{z}/{x}/{y}.png", "hat keine Kachel 0/0/0"},
        {"http://127.0.0.1:9/t/{z}/{x}/{y}.png", "ist nicht erreichbar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const std::string got = open_error(source(c.address));
        EXPECT_NE(got.find("„Testquelle“"), std::string::npos) << got;
        EXPECT_NE(got.find(c.want), std::string::npos) << got;
        const std::string en = open_error(source(c.address), TileRole::map, lt::Lang::en);
        EXPECT_NE(en.find("map source “Testquelle”"), std::string::npos) << en;
        EXPECT_EQ(en.find("„"), std::string::npos) << en;
    }
    // A server that answers with errors or stalls fails within its limit.
    for (auto mode : {FakeTileServer::Mode::server_error, FakeTileServer::Mode::stall}) {
        server.set_mode(mode);
        const auto t0 = std::chrono::steady_clock::now();
        const std::string got = open_error(source(server.base() + "/planet"));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
        EXPECT_NE(got.find(mode == FakeTileServer::Mode::stall ? "antwortet nicht rechtzeitig" : "HTTP 500"),
                  std::string::npos)
            << got;
        const std::string en = open_error(source(server.base() + "/planet"), TileRole::map, lt::Lang::en);
        EXPECT_NE(en.find(mode == FakeTileServer::Mode::stall ? "does not answer in time" : "answers with an error (HTTP 500)"),
                  std::string::npos)
            << en;
    }
}

TEST(OnlineSources, TileJsonSourceGoesThroughTheCacheAndReopensOffline) {
    const std::string skip = lt::testing::node_fixture_skip_reason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    TempDir work, cache_dir;
    auto server = std::make_unique<FakeTileServer>();
    lt::testing::serve_free_sources(*server, BOX, 8, 12, work.path());
    TileCache cache(cache_dir.path(), 1 << 30);
    const OnlineSource s = source(server->base() + "/openfreemap/planet", TileKind::openmaptiles);

    auto tiles = open_remote_tiles(s, TileRole::map, quick(&cache));
    const TileSource d = describe_remote(*tiles, TileRole::map);
    EXPECT_EQ(d.kind, TileKind::openmaptiles);
    EXPECT_EQ(d.format, TileFormat::mvt);
    EXPECT_EQ(d.maxzoom, 12);
    const auto inside = lt::testing::tiles_covering(BOX, 12, 12).front();
    const auto first = tiles->tile(12, inside[1], inside[2]);
    ASSERT_TRUE(first);
    EXPECT_FALSE(mvt_layer_names(*first).empty());
    EXPECT_FALSE(tiles->tile(12, 0, 0)) << "a 404 is the empty tile";
    server->clear_counts();
    EXPECT_EQ(tiles->tile(12, inside[1], inside[2]), first);
    EXPECT_EQ(server->requests(), 0) << "a cached tile was fetched again";

    // Server gone: the source opens from its kept description, the cached
    // tile is there, the others are empty.
    server.reset();
    auto again = open_remote_tiles(s, TileRole::map, quick(&cache));
    EXPECT_EQ(again->tile(12, inside[1], inside[2]), first);
    EXPECT_TRUE(again->fault().empty());
    // Tiles that fail in a row mark the source as down, naming it.
    EXPECT_FALSE(again->tile(12, inside[1] + 1, inside[2]));
    EXPECT_FALSE(again->tile(12, inside[1] + 2, inside[2]));
    EXPECT_NE(again->fault().find("„Testquelle“"), std::string::npos) << again->fault();
    EXPECT_NE(again->fault().find("ist nicht erreichbar"), std::string::npos) << again->fault();
}

TEST(OnlineSources, RemotePmTilesReadsWhatTheLocalReaderReads) {
    const std::string skip = lt::testing::node_fixture_skip_reason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    TempDir dir;
    lt::testing::run_map_fixture_script({"vector", (dir / "vec").string(), "openmaptiles", "11.20,47.37,11.30,47.43", "0", "12"});
    lt::testing::run_map_fixture_script(
        {"pack", (dir / "vec").string(), (dir / "vec.pmtiles").string(), "mvt", "4", "11.20,47.37,11.30,47.43"});
    FakeTileServer server;
    server.put("/maps/vec.pmtiles", lt::testing::read_text(dir / "vec.pmtiles"));
    auto o = quick();
    // A small first read, so directories and tiles come by ranges.
    o.pmtiles_first_bytes = 200;
    auto remote = open_remote_tiles(source(server.base() + "/maps/vec.pmtiles"), TileRole::map, o);
    auto local = open_tile_archive(dir / "vec.pmtiles");
    EXPECT_EQ(remote->info().minzoom, local->info().minzoom);
    EXPECT_EQ(remote->info().maxzoom, local->info().maxzoom);
    EXPECT_EQ(describe_remote(*remote, TileRole::map).kind, TileKind::openmaptiles);
    const Json want = Json::parse(lt::testing::read_text(dir / "vec.pmtiles.expect.json"));
    ASSERT_GT(want["tiles"].size(), 5u);
    for (const auto& t : want["tiles"]) {
        auto got = remote->tile(t["z"], t["x"], t["y"]);
        ASSERT_TRUE(got) << t.dump();
        EXPECT_EQ(lt::sha1_hex(*got), t["sha1"].get<std::string>()) << t.dump();
    }
    EXPECT_GT(server.requests(), 3) << "no range requests were made";
}

TEST(TileCover, ViewsCoverTheScreenAndFarGroundAtLowerZoom) {
    // Straight down at zoom 10 on the equator: a 1024×512 view spans two by
    // one 512-pixel tiles, plus the margin.
    std::set<TileKey> flat;
    add_view_tiles(flat, {0.0, 0.0, 10.0, 0.0, 0.0, 1024, 512}, 512, true, 0, 14, 0.0);
    for (const auto& [z, x, y] : flat) EXPECT_EQ(z, 10);
    EXPECT_GE(flat.size(), 2u);
    EXPECT_LE(flat.size(), 6u);
    // 256-pixel raster tiles: one zoom level deeper.
    std::set<TileKey> raster;
    add_view_tiles(raster, {0.0, 0.0, 10.0, 0.0, 0.0, 1024, 512}, 256, false, 0, 14, 0.0);
    EXPECT_EQ(std::get<0>(*raster.begin()), 11);
    // Beyond the source's deepest zoom the deepest tiles serve.
    std::set<TileKey> deep;
    add_view_tiles(deep, {11.25, 47.4, 16.5, 0.0, 0.0, 640, 360}, 512, true, 0, 14);
    for (const auto& [z, x, y] : deep) EXPECT_EQ(z, 14);
    // Pitched: more ground, the far part from lower zoom levels.
    std::set<TileKey> pitched;
    add_view_tiles(pitched, {11.25, 47.4, 13.0, 60.0, 30.0, 1280, 720}, 512, true, 0, 14);
    std::set<int> zooms;
    for (const auto& [z, x, y] : pitched) zooms.insert(z);
    EXPECT_GT(zooms.size(), 1u);
    EXPECT_EQ(*zooms.rbegin(), 13);
    EXPECT_LT(pitched.size(), 200u);
}
