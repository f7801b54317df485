// The user's map and terrain files on the loopback tile server, and the
// offline style drawn with them by the real headless browser: the world map
// alone (sea, land, borders), a raster map, vector maps of both schemas and
// the hillshade of a terrain file, each checked by the colours of its pixels.
#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <filesystem>
#include <regex>

#include "app/api.h"
#include "app/media_server.h"
#include "app/offline_maps.h"
#include "core/animator/config.h"
#include "core/animator/tourmap.h"
#include "base/logger.h"
#include "core/maps/tile_source.h"
#include "platform/browser/provision.h"
#include "support/map_fixtures.h"
#include "support/raw_http.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::raw_request;
using lt::testing::TempDir;

namespace {

// Around the bundled sample track.
const lt::testing::Bbox BOX{11.20, 47.37, 11.30, 47.43};
// The corners of BOX again as west,south,east,north text, for the file metadata and the fixture
// script. Change both together, or the files announce other bounds than their tiles cover.
constexpr const char* BOX_TEXT = "11.20,47.37,11.30,47.43";
const std::array<uint8_t, 3> RASTER_RGB{120, 60, 200};

// Colours of the offline style.
const std::array<int, 3> SEA{0x9e, 0xc3, 0xdf};
const std::array<int, 3> LAND{0xef, 0xea, 0xdb};
// Border pixels are counted with a tolerance of 30. Land is still kept out, as its red differs by
// 84 (239 against 155), and so is sea, whose green differs by 57.
const std::array<int, 3> BORDER{0x9b, 0x8a, 0xa0};
// Close to LAND: green differs by only 11, but red by 32 (239 against 207), so even a tolerance of
// 12 keeps the two apart.
const std::array<int, 3> WOOD{0xcf, 0xdf, 0xbf};

bool have_browser() { return fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL); }

vips::VImage decode(const std::string& bytes) {
    // libvips reads a buffer lazily and does not copy it. copy_memory decodes the pixels at once,
    // so the image no longer depends on `bytes`.
    vips::VImage img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
    return img.colourspace(VIPS_INTERPRETATION_sRGB);
}

// Drops an alpha band, so that the colour comparisons see the same three bands for each picture.
vips::VImage rgb_of(const vips::VImage& img) { return img.extract_band(0, vips::VImage::option()->set("n", 3)); }

// Share of the pixels within `tol` of `c` in every channel.
double share(const vips::VImage& rgb, std::array<int, 3> c, int tol = 8) {
    // A libvips comparison yields 255 for true and 0 for false, not 1 and 0. The masks of the
    // three channels are joined bit by bit, so a pixel stays 255 only if every channel is within
    // `tol`.
    vips::VImage hit = (rgb[0] - c[0]).abs() <= tol;
    for (int b = 1; b < 3; ++b) hit = hit & ((rgb[b] - c[b]).abs() <= tol);
    // Divided by 255 the mask holds 0 or 1, so its mean is the share: a quarter of the pixels hit
    // gives 0.25.
    return (hit / 255).avg();
}

// Share of the pixels that are clearly darker in `shaded` than in `flat`.
double darker_share(const vips::VImage& flat, const vips::VImage& shaded) {
    auto lum = [](const vips::VImage& rgb) { return rgb[0] * 0.299 + rgb[1] * 0.587 + rgb[2] * 0.114; };
    // The difference keeps its sign, so pixels that became brighter do not count. From 234 to 221
    // is 13 and counts; from 234 to 222 is 12 and does not.
    vips::VImage darker = (lum(flat) - lum(shaded)) > 12;
    return (darker / 255).avg();
}

// Writes a straight track of n + 1 points; `from` and `to` are latitude, then longitude. `n` must
// be at least 1, because it is a divisor, and at most 59, because the point's index is written as
// the minute of its time.
void write_gpx(const fs::path& file, std::array<double, 2> from, std::array<double, 2> to, int n = 40) {
    std::string s = R"(<?xml version="1.0"?><gpx version="1.1" creator="t" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>)";
    for (int i = 0; i <= n; ++i) {
        // Runs from 0 to 1 with both ends included. For Zurich to London, i = 20 of 40 gives 0.5
        // and the point 49.44205, 4.20705.
        const double t = static_cast<double>(i) / n;
        char pt[200];
        std::snprintf(pt, sizeof pt, R"(<trkpt lat="%.5f" lon="%.5f"><ele>400</ele><time>2024-05-01T08:%02d:00Z</time></trkpt>)",
                      from[0] + (to[0] - from[0]) * t, from[1] + (to[1] - from[1]) * t, i);
        s += pt;
    }
    s += "</trkseg></trk></gpx>";
    lt::testing::write_text(file, s);
}

// Tile files shared by the tests, made once.
class OfflineMaps : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite. libvips has to be started
    // first, since the fixtures and the tests use it.
    static void SetUpTestSuite() {
        VIPS_INIT("test_offline_maps");
        lt::logger::setup_logging(lt::testing::test_home() / "support");
        dir_ = new TempDir();
        // Made before the check for Node, so the tests that need only the raster file have it on a
        // machine without Node too.
        lt::testing::write_mbtiles(*dir_ / "raster.mbtiles", lt::testing::solid_png_tiles(BOX, 8, 14, RASTER_RGB),
                                   {{"format", "png"}, {"bounds", BOX_TEXT}, {"minzoom", "8"}, {"maxzoom", "14"}});
        node_skip_ = lt::testing::node_fixture_skip_reason();
        // From here on the files depend on the Node script. With a skip reason set, neither the
        // PMTiles files nor vector.mbtiles exist.
        if (!node_skip_.empty()) return;
        // A cone of 1500 m in the middle of the track, as Terrarium tiles.
        lt::testing::write_tile_dir(*dir_ / "dem",
                                    lt::testing::cone_dem_tiles(BOX, 8, 13, {11.224, 47.399}, 3000, 1500), "png");
        lt::testing::run_map_fixture_script(
            {"pack", (*dir_ / "dem").string(), (*dir_ / "dem.pmtiles").string(), "png", "0", BOX_TEXT});
        lt::testing::run_map_fixture_script({"vector", (*dir_ / "pm").string(), "protomaps", BOX_TEXT, "6", "14"});
        // Packs the directory that the step above has just filled, so the two calls cannot change
        // places.
        lt::testing::run_map_fixture_script(
            {"pack", (*dir_ / "pm").string(), (*dir_ / "vector.pmtiles").string(), "mvt", "0", BOX_TEXT});
        lt::testing::run_map_fixture_script({"vector", (*dir_ / "omt").string(), "openmaptiles", BOX_TEXT, "6", "14"});
        // The second schema goes into an MBTiles file and the first into PMTiles, so the two
        // vector files cover both containers as well as both schemas.
        lt::testing::write_mbtiles(*dir_ / "vector.mbtiles", lt::testing::read_tile_dir(*dir_ / "omt"),
                                   {{"format", "pbf"}, {"minzoom", "6"}, {"maxzoom", "14"}, {"bounds", BOX_TEXT}},
                                   true);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Only joins the path; it does not check that the file was made.
    static fs::path file(const std::string& name) { return *dir_ / name; }
    void need_node() {
        if (!node_skip_.empty()) GTEST_SKIP() << node_skip_;
    }
    void need_browser() {
        if (!have_browser()) GTEST_SKIP() << "headless shell not installed";
    }

    // A 320×180 tour map of `gpx` with the offline style and these files.
    vips::VImage render(const fs::path& gpx, const lt::app::OfflineMapFiles& files, const std::string& name,
                        bool terrain = false) {
        lt::animator::AnimatorConfig cfg;
        cfg.still.enabled = true;
        cfg.map.style = "offline";
        cfg.job.gpx_path = gpx.string();
        cfg.job.output_path = (out_ / (name + ".png")).string();
        cfg.output.width = 320;
        cfg.output.height = 180;
        cfg.line.width = 4.0;
        // Pins and overlays are switched off because the tests count pixels by colour, and these
        // would cover parts of the map.
        cfg.markers.show_pins = false;
        cfg.overlays.live_enabled = false;
        cfg.overlays.elevation_enabled = false;
        cfg.overlays.totals_enabled = false;
        cfg.map.enable_terrain = terrain;
        lt::app::attach_offline_maps(cfg, files);
        lt::animator::render_frame(cfg, {{}, {}, [] { return false; }});
        const std::string png = lt::testing::read_text(cfg.job.output_path);
        // A second copy under the binary directory, named after `name`. Each render needs a name
        // of its own, or a later one replaces the picture of an earlier one.
        lt::testing::write_text(lt::testing::binary_dir() / ("test_offline_maps_" + name + ".png"), png);
        return rgb_of(decode(png));
    }

    static inline TempDir* dir_ = nullptr;
    // Why the Node fixtures were not made; empty when they were.
    static inline std::string node_skip_;
    // Belongs to one test, unlike `dir_`: GoogleTest builds a new fixture object for each test.
    TempDir out_;
};

struct TileUrl {
    uint16_t port = 0;
    // Ends with a slash, so the tests append "12/0/0" directly.
    std::string prefix;  // "/tiles/{token}/"
};

// Takes a tile URL apart and checks its form on the way: loopback host, a token of 22 characters
// and the three placeholders in the order z, x, y. Any other form throws, which fails the calling
// test, so some callers ignore the result.
TileUrl split(const std::string& url) {
    static const std::regex form(R"(^http://127\.0\.0\.1:(\d+)(/tiles/[A-Za-z0-9_-]{22}/)\{z\}/\{x\}/\{y\}$)");
    std::smatch m;
    if (!std::regex_match(url, m, form)) throw std::runtime_error("unexpected URL: " + url);
    return {static_cast<uint16_t>(std::stoi(m[1])), m[2]};
}

}  // namespace

TEST_F(OfflineMaps, TileRouteServesOnlyTheRegisteredFilesTiles) {
    const lt::maps::TileSource src = lt::app::serve_tiles(file("raster.mbtiles").string(), lt::maps::TileRole::map);
    const TileUrl u = split(src.url);
    EXPECT_EQ(src.kind, lt::maps::TileKind::raster);
    // Registered again unchanged: the same address.
    EXPECT_EQ(lt::app::serve_tiles(file("raster.mbtiles").string(), lt::maps::TileRole::map).url, src.url);

    // A tile of the file, as stored.
    const auto inside = lt::testing::tiles_covering(BOX, 12, 12).front();
    auto got = raw_request(u.port, "GET",
                           u.prefix + std::to_string(inside[0]) + "/" + std::to_string(inside[1]) + "/" +
                               std::to_string(inside[2]));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.headers["content-type"], "image/png");
    EXPECT_EQ(got.headers["access-control-allow-origin"], "*");
    vips::VImage tile = decode(got.body);
    // The tile has one solid colour, so the mean of a band is that colour's value.
    EXPECT_NEAR(tile[0].avg(), RASTER_RGB[0], 1);
    EXPECT_NEAR(tile[2].avg(), RASTER_RGB[2], 1);

    // Outside the zoom range or the bounds: a transparent stand-in.
    for (const std::string path : {"3/4/2", "12/0/0", "15/0/0"}) {
        SCOPED_TRACE(path);
        // Zoom 3 lies below the file's 8 to 14 and zoom 15 above it; 12/0/0 has a valid zoom but
        // lies far from the box. All three are well-formed addresses, hence status 200 and not
        // 404.
        auto r = raw_request(u.port, "GET", u.prefix + path);
        ASSERT_EQ(r.status, 200);
        // Not through decode(), because the test looks at the bands as they were sent, alpha
        // included.
        vips::VImage empty = vips::VImage::new_from_buffer(r.body.data(), r.body.size(), "").copy_memory();
        ASSERT_EQ(empty.bands(), 4);
        EXPECT_EQ(empty[3].max(), 0.0);
    }

    // Anything that is not a tile address of a registered file.
    const std::string token = u.prefix.substr(7, 22);
    // Among these: a column that is no number, column 2 at zoom 1 where only 0 and 1 exist, a
    // negative zoom, too few and too many parts, an unregistered token of the right length, and a
    // row number of 5001 digits.
    for (const std::string& path :
         {u.prefix + "12/1/x", u.prefix + "1/2/0", u.prefix + "31/0/0", u.prefix + "-1/0/0", u.prefix + "12/1",
          u.prefix + "12/1/1/1", std::string("/tiles/AAAAAAAAAAAAAAAAAAAAAA/1/0/0"), "/tiles/" + token, u.prefix + "..%2f..%2f/1/1",
          u.prefix + "1/0/0" + std::string(5000, '0')}) {
        // Cut short because the last path is more than 5000 characters long.
        SCOPED_TRACE(path.substr(0, 80));
        EXPECT_EQ(raw_request(u.port, "GET", path).status, 404);
    }
}

TEST_F(OfflineMaps, VectorAndTerrainStandInsAreEmptyTilesAndFlatGround) {
    need_node();
    const TileUrl vec = split(lt::app::serve_tiles(file("vector.pmtiles").string(), lt::maps::TileRole::map).url);
    auto r = raw_request(vec.port, "GET", vec.prefix + "14/0/0");
    EXPECT_EQ(r.status, 200);
    // Zero bytes are a valid vector tile without layers, so the map draws nothing there.
    EXPECT_TRUE(r.body.empty());

    const lt::maps::TileSource dem = lt::app::serve_tiles(file("dem.pmtiles").string(), lt::maps::TileRole::terrain);
    // The role decides here: PNG tiles registered as a map are of kind raster, as terrain they are
    // heights.
    EXPECT_EQ(dem.kind, lt::maps::TileKind::terrarium);
    const TileUrl d = split(dem.url);
    r = raw_request(d.port, "GET", d.prefix + "13/0/0");
    ASSERT_EQ(r.status, 200);
    vips::VImage flat = decode(r.body);
    // Terrarium sea level: red 128, green and blue 0.
    EXPECT_EQ(flat[0].min(), 128.0);
    // Equal minimum and maximum prove that every pixel is 128. Terrarium height is red × 256 +
    // green + blue / 256 − 32768, so 128, 0, 0 is 0 m, while a black pixel would be a pit of
    // −32768 m.
    EXPECT_EQ(flat[0].max(), 128.0);
    EXPECT_EQ(flat[1].max() + flat[2].max(), 0.0);
}

TEST_F(OfflineMaps, BadFilesFailAtTheBridgeWithTheirGermanMessage) {
    TempDir dir;
    lt::testing::write_text(dir / "notes.pmtiles", "no tiles in here\n");
    lt::app::Api api;
    // An empty `want` marks a call that must succeed; otherwise it is a part of the expected error
    // message.
    struct Case {
        Json args;
        std::string method, want;
    } cases[] = {
        {Json::array({(dir / "notes.pmtiles").string()}), "settings_map_file_info",
         "ist weder eine PMTiles- noch eine MBTiles-Datei"},
        {Json::array({(dir / "none.mbtiles").string(), "terrain"}), "settings_map_file_info",
         "Die Geländedatei „" + (dir / "none.mbtiles").string() + "“ gibt es nicht."},
        // A usable file: what it holds.
        {Json::array({file("raster.mbtiles").string()}), "settings_map_file_info", ""},
        {Json::array({Json{{"map_style", "offline"}, {"map_file", (dir / "notes.pmtiles").string()}}}),
         "animator_map_style", "Die Kartendatei"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        Json r = api.call(c.method, c.args);
        if (c.want.empty()) {
            // The fallback is the opposite of what is expected, here and for the failures below,
            // so an answer without the key fails as well.
            EXPECT_EQ(r.value("ok", false), true) << r.dump();
            EXPECT_EQ(r.value("kind", ""), "raster");
            EXPECT_EQ(r.value("minzoom", -1), 8);
            continue;
        }
        EXPECT_EQ(r.value("ok", true), false);
        EXPECT_NE(r.value("error", "").find(c.want), std::string::npos) << r.dump();
    }
}

TEST_F(OfflineMaps, PreviewStyleIsTheRenderStyle) {
    lt::app::Api api;
    // A Mapbox style stays its URL; the offline style carries the files.
    EXPECT_EQ(api.call("animator_map_style", Json::array({Json{{"map_style", "outdoors"}}}))["style"],
              lt::animator::map_style_url("outdoors"));
    Json r = api.call("animator_map_style",
                      Json::array({Json{{"map_style", "offline"}, {"map_file", file("raster.mbtiles").string()}}}));
    ASSERT_TRUE(r.value("ok", false)) << r.dump().substr(0, 300);
    const Json& style = r["style"];
    // Must stop the test on failure: `style` is const, and operator[] on a const Json requires
    // that the key exists.
    ASSERT_TRUE(style["sources"].contains("usermap"));
    // Called only for its check of the URL's form.
    split(style["sources"]["usermap"]["tiles"][0].get<std::string>());
    EXPECT_FALSE(style["sources"]["world"]["data"]["features"].empty());
}

// The window's own maps load the same local copy of the library the
// renders use (npm installs it beside the resources).
TEST_F(OfflineMaps, WindowMapsLoadTheLocalMapLibrary) {
    lt::app::Api api;
    Json r = api.call("ui_map_library", Json::array());
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    ASSERT_TRUE(r.value("local", false)) << "mapbox-gl is not installed: " << r.dump();
    for (const char* key : {"script_url", "css_url"}) {
        const std::string url = r.value(key, "");
        ASSERT_EQ(url.rfind("file://", 0), 0u) << url;
        EXPECT_TRUE(fs::is_regular_file(url.substr(7))) << url;
    }
}

TEST_F(OfflineMaps, WorldMapShowsSeaLandAndBordersFromZurichToLondon) {
    need_browser();
    write_gpx(out_ / "zl.gpx", {47.3769, 8.5417}, {51.5072, -0.1276});
    vips::VImage rgb = render(out_ / "zl.gpx", {}, "world");
    EXPECT_GT(share(rgb, SEA), 0.08) << "no sea";
    EXPECT_GT(share(rgb, LAND), 0.35) << "no land";
    // Borders are thin lines, so the share is small: 0.002 of the 57,600 pixels is about 115.
    EXPECT_GT(share(rgb, BORDER, 30), 0.002) << "no borders";
}

TEST_F(OfflineMaps, RasterMapLiesUnderTheTrack) {
    need_browser();
    vips::VImage rgb = render(lt::testing::sample_track(), {file("raster.mbtiles").string(), ""}, "raster");
    // The remaining fifth leaves room for the track drawn over the map.
    EXPECT_GT(share(rgb, {RASTER_RGB[0], RASTER_RGB[1], RASTER_RGB[2]}), 0.8);
}

TEST_F(OfflineMaps, VectorMapsOfBothSchemasDrawTheirWaterAndLand) {
    need_node();
    need_browser();
    // The fixture's water fills the west half of the box, where the world
    // map has only land.
    vips::VImage plain = render(lt::testing::sample_track(), {}, "plain");
    // The control: without a map file there is almost no sea colour, so the water counted below
    // must come from the vector files.
    EXPECT_LT(share(plain, SEA), 0.01);
    vips::VImage pm = render(lt::testing::sample_track(), {file("vector.pmtiles").string(), ""}, "protomaps");
    EXPECT_GT(share(pm, SEA), 0.15);
    vips::VImage omt = render(lt::testing::sample_track(), {file("vector.mbtiles").string(), ""}, "openmaptiles");
    EXPECT_GT(share(omt, SEA), 0.15);
    EXPECT_GT(share(omt, WOOD, 12), 0.15);
}

TEST_F(OfflineMaps, TerrainFileShadesTheHill) {
    need_node();
    need_browser();
    // The same track without a terrain file is the reference that both shaded pictures are
    // compared with, pixel by pixel.
    vips::VImage plain = render(lt::testing::sample_track(), {}, "flat");
    vips::VImage hill = render(lt::testing::sample_track(), {"", file("dem.pmtiles").string()}, "hillshade");
    EXPECT_GT(darker_share(plain, hill), 0.05);
    // With 3D terrain the style carries the terrain, and it still draws.
    vips::VImage relief = render(lt::testing::sample_track(), {"", file("dem.pmtiles").string()}, "terrain3d", true);
    // More than 0.05 of 57,600 pixels means over 2880 clearly darker ones.
    EXPECT_GT(darker_share(plain, relief), 0.05);
}
