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

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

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
    // A video of two tours inside the box, one after the other.
    lt::animator::AnimatorConfig tours_config(const std::string& name) {
        auto cfg = config("free_streets", name, false);
        std::vector<std::array<double, 2>> a, b;
        for (int i = 0; i < 20; ++i) {
            a.push_back({11.22 + 0.001 * i, 47.39 + 0.0005 * i});
            b.push_back({11.26 + 0.001 * i, 47.41 - 0.0005 * i});
        }
        lt::testing::write_track_gpx(out_ / "a.gpx", a);
        lt::testing::write_track_gpx(out_ / "b.gpx", b);
        cfg.job.gpx_path = (out_ / "a.gpx").string();
        cfg.tours.tracks = {{(out_ / "a.gpx").string(), "#ff0000", "A"}, {(out_ / "b.gpx").string(), "#0000ff", "B"}};
        cfg.tours.fly_duration_s = 0.4;
        return cfg;
    }
    // The tiles the last run fetched before drawing (its last "Karte laden:
    // N / M Kacheln"), -1 without one.
    int prefetched() const {
        int total = -1;
        for (const auto& p : progress_) {
            int done = 0, of = 0;
            if (std::sscanf(p.c_str(), "Karte laden: %d / %d Kacheln", &done, &of) == 2 && done == of) total = of;
        }
        return total;
    }
    std::string run(lt::animator::AnimatorConfig cfg) {
        lt::app::attach_offline_maps(cfg, lt::app::offline_map_files(Json::object(), lt::app::load_settings()));
        style_used_ = cfg.map.style;
        progress_.clear();
        lt::media::RenderCallbacks cb{[this](double, const std::string& t) {
                                          progress_.push_back(t);
                                          if (counting_ && prefetched() >= 0 && asked_before_drawing_ < 0)
                                              asked_before_drawing_ = counting_->requests();
                                      },
                                      {}, [] { return false; }};
        asked_before_drawing_ = -1;
        return cfg.still.enabled ? lt::animator::render_frame(cfg, cb) : lt::animator::render(cfg, cb);
    }

    static inline std::string skip_;
    static inline TempDir* work_ = nullptr;
    static inline FakeTileServer* server_ = nullptr;
    TempDir out_;
    std::string style_used_;
    std::vector<std::string> progress_;
    // With counting_: the server's requests when the tiles were all fetched.
    FakeTileServer* counting_ = nullptr;
    int asked_before_drawing_ = -1;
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

// The tour map and the tour video fetch what their pictures need before
// drawing, like the route video: once the tiles are fetched nothing more is
// asked of the network, a second run asks nothing, and a third runs with the
// server gone.
TEST_F(FreeMaps, StillAndToursFetchTheirTilesFirstThenRunFromTheCache) {
    struct Case {
        const char* name;
        std::function<lt::animator::AnimatorConfig(const std::string&)> make;
    } cases[] = {
        {"tour map", [this](const std::string& n) { return config("free_streets", n, true); }},
        {"tour map pitched, turned", [this](const std::string& n) {
             auto c = config("free_outdoor", n, true);
             c.camera.pitch = 60;
             c.still.bearing = 40;
             return c;
         }},
        {"tours video", [this](const std::string& n) { return tours_config(n); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        auto own = std::make_unique<FakeTileServer>();
        lt::testing::serve_free_sources(*own, BOX, 6, 14, work.path());
        point_sources_at(own->base());
        fs::remove_all(cache_dir());
        counting_ = own.get();
        run(c.make("first"));
        counting_ = nullptr;
        EXPECT_GT(prefetched(), 4) << "no tile count in the progress";
        EXPECT_EQ(own->requests(), asked_before_drawing_) << "the pictures asked for tiles the prefetch had not fetched";

        own->clear_counts();
        run(c.make("second"));
        EXPECT_EQ(own->requests(), 0) << "the second run went to the network";

        own.reset();
        EXPECT_TRUE(fs::exists(run(c.make("third"))));
    }
}

// A source that goes down after the job started fails the job within the
// bound, naming it, instead of drawing an empty map.
TEST_F(FreeMaps, SourceGoneBeforeTheTilesFailsTheStillAndTheToursNamingIt) {
    for (bool still : {true, false}) {
        SCOPED_TRACE(still ? "tour map" : "tours video");
        TempDir work;
        auto own = std::make_unique<FakeTileServer>();
        lt::testing::serve_free_sources(*own, BOX, 6, 14, work.path());
        point_sources_at(own->base());
        fs::remove_all(cache_dir());
        auto cfg = still ? config("free_streets", "gone", true) : tours_config("gone");
        lt::app::attach_offline_maps(cfg, lt::app::offline_map_files(Json::object(), lt::app::load_settings()));
        own.reset();
        const auto t0 = std::chrono::steady_clock::now();
        std::string error;
        try {
            still ? lt::animator::render_frame(cfg) : lt::animator::render(cfg);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
        // The map and the terrain went down together: whichever failed first
        // is named.
        EXPECT_TRUE(error.find("„OpenFreeMap“") != std::string::npos ||
                    error.find("„AWS Terrain Tiles“") != std::string::npos)
            << error;
        EXPECT_FALSE(fs::exists(cfg.job.output_path));
    }
}

// The offline map standing in for a free one says why, in both languages:
// a source that cannot be reached, or "offline only".
TEST_F(FreeMaps, OfflineStandInGivesItsNotice) {
    auto cfg = config("free_streets", "notice", true);
    auto files = lt::app::offline_map_files(Json{{"map_style_fallback", true}}, lt::app::load_settings());
    EXPECT_FALSE(lt::app::attach_offline_maps(cfg, files)) << "the free map answered, yet a notice";
    EXPECT_EQ(cfg.map.style, "free_streets");

    point_sources_at("http://127.0.0.1:9");
    cfg = config("free_streets", "notice", true);
    files = lt::app::offline_map_files(Json{{"map_style_fallback", true}}, lt::app::load_settings());
    const auto down = lt::app::attach_offline_maps(cfg, files);
    ASSERT_TRUE(down);
    EXPECT_EQ(cfg.map.style, "offline");
    for (const auto& [lang, name, why] : {std::tuple{lt::Lang::de, "„OpenFreeMap“", "ist nicht erreichbar"},
                                          std::tuple{lt::Lang::en, "“OpenFreeMap”", "cannot be reached"}}) {
        const std::string text = down->text(lang);
        EXPECT_NE(text.find(name), std::string::npos) << text;
        EXPECT_NE(text.find(why), std::string::npos) << text;
    }

    point_sources_at(server_->base(), 2048, true);
    cfg = config("free_imagery", "notice", true);
    const auto off = lt::app::attach_offline_maps(cfg, lt::app::offline_map_files(Json::object(), lt::app::load_settings()));
    ASSERT_TRUE(off);
    EXPECT_NE(off->text(lt::Lang::en).find("Offline only"), std::string::npos) << off->text(lt::Lang::en);
    // The bridge's answers carry it for the page.
    Json answer = Json::object();
    lt::app::add_map_notice(answer, off);
    EXPECT_EQ(answer.value("map_notice_id", ""), "map.offline_only_notice");
    EXPECT_NE(answer.value("map_notice", "").find("Nur offline"), std::string::npos) << answer.dump();
}
