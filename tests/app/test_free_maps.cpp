// The free map looks without an account, against a stand-in tile server on
// loopback that the settings point the built-in sources at: a video's tiles
// are all fetched before its frames and land in the tile cache, a second
// render makes no request and a third runs with the server gone, frame for
// frame the same; the cache keeps to its limit; frames show the map's
// water, the hillshade and the credits, names only with labels on, and the
// light of dusk and night; a source that cannot be reached fails the start
// with its name; "offline only" makes no request at all.
#include <gtest/gtest.h>
#include <vips/vips8>

#include <filesystem>

#include "app/api.h"
#include "app/offline_maps.h"
#include "app/paths.h"
#include "app/settings.h"
#include "base/logger.h"
#include "core/animator/config.h"
#include "core/animator/render.h"
#include "core/animator/tourmap.h"
#include "platform/browser/provision.h"
#include "support/fake_tiles.h"
#include "support/frame_digests.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::FakeTileServer;
using lt::testing::TempDir;

namespace {

// Around the bundled sample track.
const lt::testing::Bbox BOX{11.20, 47.37, 11.30, 47.43};
const std::array<int, 3> WATER{0x9e, 0xc3, 0xdf};

vips::VImage rgb_of(const std::string& bytes) {
    vips::VImage img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    return img.extract_band(0, vips::VImage::option()->set("n", 3));
}

double share(const vips::VImage& rgb, std::array<int, 3> c, int tol = 10) {
    vips::VImage hit = (rgb[0] - c[0]).abs() <= tol;
    for (int b = 1; b < 3; ++b) hit = hit & ((rgb[b] - c[b]).abs() <= tol);
    return (hit / 255).avg();
}

double lum_mean(const vips::VImage& rgb) { return (rgb[0] * 0.299 + rgb[1] * 0.587 + rgb[2] * 0.114).avg(); }

class FreeMaps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VIPS_INIT("test_free_maps");
        lt::logger::setup_logging(lt::testing::test_home() / "support");
        skip_ = lt::testing::node_fixture_skip_reason();
        if (skip_.empty() && !fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL)) skip_ = "headless shell not installed";
        if (!skip_.empty()) return;
        work_ = new TempDir();
        server_ = new FakeTileServer();
        lt::testing::serve_free_sources(*server_, BOX, 6, 14, work_->path());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete work_;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        point_sources_at(server_->base());
        fs::remove_all(cache_dir());
        server_->clear_counts();
    }
    static void point_sources_at(const std::string& base, int cache_mb = 2048, bool offline_only = false) {
        Json s = lt::app::load_settings();
        s["map_source_openfreemap"] = base + "/openfreemap/planet";
        s["map_source_terrarium"] = base + "/terrarium/{z}/{x}/{y}.png";
        s["map_source_imagery"] = base + "/imagery/{z}/{y}/{x}.jpg";
        s["tile_cache_limit_mb"] = cache_mb;
        s["force_osm"] = offline_only;
        lt::app::save_settings(s);
    }
    static fs::path cache_dir() { return lt::app::app_paths().app_support / "tile_cache"; }
    static uint64_t cache_bytes() {
        uint64_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(cache_dir(), ec); !ec && it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file() && it->path().filename() != "source.json") n += it->file_size();
        return n;
    }

    lt::animator::AnimatorConfig config(const std::string& style, const std::string& name, bool still) {
        lt::animator::AnimatorConfig cfg;
        cfg.map.style = style;
        cfg.still.enabled = still;
        cfg.job.gpx_path = lt::testing::sample_track().string();
        cfg.job.output_path = (out_ / (name + (still ? ".png" : ".mp4"))).string();
        cfg.output.width = 320;
        cfg.output.height = 180;
        cfg.output.fps = 5;
        cfg.timing.duration_s = 2;
        cfg.timing.hold_s = 0;
        cfg.markers.show_pins = false;
        cfg.overlays.show = false;
        return cfg;
    }
    std::string run(lt::animator::AnimatorConfig cfg) {
        lt::app::attach_offline_maps(cfg, lt::app::offline_map_files(Json::object(), lt::app::load_settings()));
        style_used_ = cfg.map.style;
        progress_.clear();
        lt::media::RenderCallbacks cb{[this](double, const std::string& t) { progress_.push_back(t); }, {},
                                      [] { return false; }};
        return cfg.still.enabled ? lt::animator::render_frame(cfg, cb) : lt::animator::render(cfg, cb);
    }

    static inline std::string skip_;
    static inline TempDir* work_ = nullptr;
    static inline FakeTileServer* server_ = nullptr;
    TempDir out_;
    std::string style_used_;
    std::vector<std::string> progress_;
};

}  // namespace

TEST_F(FreeMaps, VideoFetchesItsTilesFirstThenRunsFromTheCache) {
    TempDir work;
    auto own = std::make_unique<FakeTileServer>();
    lt::testing::serve_free_sources(*own, BOX, 6, 14, work.path());
    point_sources_at(own->base());
    run(config("free_streets", "first", false));
    EXPECT_GT(own->requests(), 10);
    bool counted = false;
    for (const auto& p : progress_)
        if (p.rfind("Karte laden: ", 0) == 0 && p.find(" Kacheln") != std::string::npos) counted = true;
    EXPECT_TRUE(counted) << "no tile count in the progress";
    EXPECT_NE(own->last_user_agent().find("Lumotrek/"), std::string::npos) << own->last_user_agent();

    own->clear_counts();
    const auto second = run(config("free_streets", "second", false));
    EXPECT_EQ(own->requests(), 0) << "the second render went to the network";

    // The server gone: the render runs from the cache, and shows the same
    // pictures, names included.
    own.reset();
    const auto out = run(config("free_streets", "third", false));
    EXPECT_TRUE(fs::exists(out));
    const auto digests = lt::testing::frame_digests(second);
    EXPECT_EQ(digests.size(), 10u);
    EXPECT_EQ(lt::testing::frame_digests(out), digests);
}

TEST_F(FreeMaps, CacheKeepsToItsLimit) {
    point_sources_at(server_->base(), 1);
    run(config("free_streets", "small", false));
    EXPECT_GT(server_->requests(), 10);
    EXPECT_LE(cache_bytes(), 1u << 20);
    EXPECT_GT(cache_bytes(), 0u);
}

TEST_F(FreeMaps, FramesShowWaterHillshadeAndCredits) {
    auto flat_cfg = config("free_streets", "flat", true);
    flat_cfg.map.enable_terrain = false;
    Json s = lt::app::load_settings();
    // The same map over flat ground (a server without terrain tiles).
    FakeTileServer flatland;
    s["map_source_terrarium"] = flatland.base() + "/terrarium/{z}/{x}/{y}.png";
    lt::app::save_settings(s);
    const vips::VImage flat = rgb_of(lt::testing::read_text(run(flat_cfg)));
    point_sources_at(server_->base());
    const std::string png = run(config("free_streets", "hill", true));
    lt::testing::write_text(lt::testing::binary_dir() / "test_free_maps_hill.png", lt::testing::read_text(png));
    const vips::VImage hill = rgb_of(lt::testing::read_text(png));
    EXPECT_GT(share(hill, WATER, 14), 0.10) << "no water of the vector map";
    EXPECT_LT(lum_mean(hill), lum_mean(flat) - 2.0) << "no hillshade on the cone";
    // The credits: dark print in the logo's corner (bottom left without
    // overlays), where the offline style, which credits nobody, has none.
    auto print_share = [](const vips::VImage& rgb) {
        const vips::VImage c = rgb.extract_area(0, 165, 120, 15);
        return (((c[0] * 0.299 + c[1] * 0.587 + c[2] * 0.114) < 130) / 255).avg();
    };
    const vips::VImage plain = rgb_of(lt::testing::read_text(run(config("offline", "plain", true))));
    EXPECT_LT(print_share(plain), 0.01);
    EXPECT_GT(print_share(hill), 0.03) << "no credits";
}

TEST_F(FreeMaps, LabelsAndLightChangeTheFrame) {
    // A closer view, where the fixture's village, lake, peak and road
    // names fit in the frame.
    auto cfg_of = [&](const std::string& name, bool labels, const std::string& light) {
        auto cfg = config("free_streets", name, true);
        cfg.map.enable_terrain = false;
        cfg.map.hide_labels = !labels;
        cfg.map.light_preset = light;
        // No dark glow or shadow beside the line, which would read as print.
        cfg.effects.glow_enabled = false;
        cfg.effects.shadow_enabled = false;
        return cfg;
    };
    auto frame = [&](const std::string& name, bool labels, const std::string& light) {
        const std::string png = run(cfg_of(name, labels, light));
        const std::string bytes = lt::testing::read_text(png);
        lt::testing::write_text(lt::testing::binary_dir() / ("test_free_maps_" + name + ".png"), bytes);
        return rgb_of(bytes);
    };
    const vips::VImage on = frame("labels_on", true, "day");
    const vips::VImage off = frame("labels_off", false, "day");
    const vips::VImage again = frame("labels_again", true, "day");
    // Dark print (the names' letters) outside the credits' corner.
    auto print_share = [](const vips::VImage& rgb) {
        const vips::VImage c = rgb.extract_area(0, 0, 320, 160);
        return (((c[0] * 0.299 + c[1] * 0.587 + c[2] * 0.114) < 110) / 255).avg();
    };
    EXPECT_GT(print_share(on), 0.0006) << "no names on the map";
    EXPECT_LT(print_share(off), 0.0001) << "names with labels off";
    // The same frame twice: the same letters in the same places.
    EXPECT_EQ((on - again).abs().max(), 0.0) << "labels placed differently in two renders";

    const vips::VImage night = frame("night", true, "night");
    const vips::VImage dusk = frame("dusk", true, "dusk");
    EXPECT_LT(lum_mean(night), lum_mean(off) * 0.5) << "night not dark";
    EXPECT_LT(lum_mean(dusk), lum_mean(off) - 10) << "dusk not darker than day";
    EXPECT_GT(lum_mean(dusk), lum_mean(night) + 10);
    // At night the names shine: light letters on the dark map.
    const vips::VImage top = night.extract_area(0, 0, 320, 160);
    EXPECT_GT((((top[0] * 0.299 + top[1] * 0.587 + top[2] * 0.114) > 180) / 255).avg(), 0.0015) << "no names at night";
}

TEST_F(FreeMaps, UnreachableSourceFailsTheStartNamingIt) {
    point_sources_at("http://127.0.0.1:9");
    lt::app::Api api;
    Json r = api.call("animator_map_style", Json::array({Json{{"map_style", "free_outdoor"}}}));
    EXPECT_FALSE(r.value("ok", true));
    EXPECT_NE(r.value("error", "").find("„OpenFreeMap“"), std::string::npos) << r.dump();
    EXPECT_NE(r.value("error", "").find("ist nicht erreichbar"), std::string::npos) << r.dump();
    // The default without a token falls back, saying why.
    EXPECT_NE(lt::app::free_map_unreachable(lt::app::offline_map_files(Json::object(), lt::app::load_settings())),
              "");
}

TEST_F(FreeMaps, OfflineOnlyMakesNoRequest) {
    point_sources_at(server_->base(), 2048, true);
    lt::app::Api api;
    Json r = api.call("animator_map_style", Json::array({Json{{"map_style", "free_streets"}}}));
    ASSERT_TRUE(r.value("ok", false)) << r.dump().substr(0, 300);
    EXPECT_FALSE(r["style"]["sources"].contains("usermap"));
    run(config("free_imagery", "offline_only", true));
    EXPECT_EQ(style_used_, "offline");
    EXPECT_EQ(server_->requests(), 0);
}
