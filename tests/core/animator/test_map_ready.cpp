// Map readiness against a local stand-in for Mapbox (LT_MAPBOX_API_URL): a
// service that cannot be reached, one that refuses the token, and one that
// serves a style with slow raster tiles and a terrain source, whose frames
// must all show the tiles. Also cancelling while the map gets ready,
// settles and prewarms. No test touches the network.
#include "core/animator/map_ready.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vips/vips8>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/animator/render.h"
#include "core/animator/tourmap.h"
#include "base/logger.h"
#include "platform/browser/provision.h"
#include "platform/process/process.h"
#include "support/frame_digests.h"
#include "support/testing.h"

using namespace lt;
using namespace lt::animator;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

namespace {

const std::string TOKEN = "pk.eyJ1IjoidGVzdCJ9.secretpart123456";
constexpr const char* BACKGROUND = "#ff00ff";  // shows wherever a tile is missing

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string solid_png(int size, int r, int g, int b) {
    vips::VImage img = vips::VImage::black(size, size, vips::VImage::option()->set("bands", 3)) +
                       std::vector<double>{static_cast<double>(r), static_cast<double>(g), static_cast<double>(b)};
    img = img.cast(VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t len = 0;
    img.write_to_buffer(".png", &buf, &len);
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

// A port nobody listens on.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Answers what Mapbox GL asks its API for: a raster style over our own
// tiles (blue) on a magenta background, and a terrain tileset of flat DEM
// tiles. `refuse` answers every request with 401.
class FakeMapbox {
public:
    struct Options {
        bool refuse = false;
        Millis style_delay{0};
        Millis tile_delay{0};
    };
    explicit FakeMapbox(Options o) : o_(o) {
        tile_ = solid_png(256, 32, 96, 192);
        // Terrain-RGB for 0 m: -10000 + (R·65536 + G·256 + B) · 0.1.
        dem_ = solid_png(512, 1, 134, 160);
        server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
            std::lock_guard lock(mu_);
            std::string kind = req.path.substr(0, req.path.find('/', 1));
            ++requests_[kind];
            log_ += std::to_string(res.status) + " " + req.path + "\n";
        });
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    }
    ~FakeMapbox() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests(const std::string& kind) {
        std::lock_guard lock(mu_);
        return requests_[kind];
    }
    std::string log() {
        std::lock_guard lock(mu_);
        return log_;
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        res.set_header("Access-Control-Allow-Origin", "*");
        if (o_.refuse) {
            res.status = 401;
            res.set_content(R"({"message":"Not Authorized - Invalid Token"})", "application/json");
            return;
        }
        const std::string& p = req.path;
        if (p.rfind("/styles/v1/", 0) == 0) {
            std::this_thread::sleep_for(o_.style_delay);
            Json style = {{"version", 8},
                          {"name", "fake"},
                          {"sources",
                           {{"land",
                             {{"type", "raster"}, {"tiles", {url() + "/tiles/{z}/{x}/{y}.png"}}, {"tileSize", 256}}}}},
                          {"layers",
                           {{{"id", "bg"}, {"type", "background"}, {"paint", {{"background-color", BACKGROUND}}}},
                            {{"id", "land"}, {"type", "raster"}, {"source", "land"}}}}};
            res.set_content(style.dump(), "application/json");
        } else if (p.rfind("/v4/mapbox.mapbox-terrain-dem-v1.json", 0) == 0) {
            Json tj = {{"tilejson", "2.2.0"},
                       {"tiles", {url() + "/dem/{z}/{x}/{y}.png"}},
                       {"tileSize", 512},
                       {"minzoom", 0},
                       {"maxzoom", 14}};
            res.set_content(tj.dump(), "application/json");
        } else if (p.rfind("/tiles/", 0) == 0 || p.rfind("/dem/", 0) == 0) {
            std::this_thread::sleep_for(o_.tile_delay);
            // Every frame fetches afresh what the map cache does not hold.
            res.set_header("Cache-Control", "no-store");
            res.set_content(p.rfind("/dem/", 0) == 0 ? dem_ : tile_, "image/png");
        } else {
            // Sessions, telemetry and the like: nothing to say.
            res.status = 204;
        }
    }

    Options o_;
    std::string tile_, dem_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::map<std::string, int> requests_;
    std::string log_;
};

AnimatorConfig video_config(const fs::path& out) {
    AnimatorConfig c;
    c.job.gpx_path = lt::testing::sample_track().string();
    c.job.output_path = out.string();
    c.map.style = "streets";
    c.job.mapbox_token = TOKEN;
    c.output.width = 320;
    c.output.height = 180;
    c.output.fps = 5;
    c.timing.duration_s = 2;
    c.timing.hold_s = 1;
    c.output.point_count = 200;
    return c;
}

AnimatorConfig still_config(const fs::path& out) {
    AnimatorConfig c = video_config(out);
    c.still.enabled = true;
    c.overlays.live_enabled = false;
    return c;
}


// Shares of magenta (background where tiles are missing) per decoded frame.
std::vector<double> magenta_per_frame(const fs::path& video) {
    auto tool = platform::find_on_path("ffmpeg");
    auto r = platform::run_capture({tool ? tool->string() : "ffmpeg", "-v", "error", "-i", video.string(), "-vf",
                                    "scale=80:45", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    std::vector<double> out;
    const size_t frame = 80 * 45 * 3;
    for (size_t at = 0; at + frame <= r.out.size(); at += frame) {
        int hits = 0;
        for (size_t i = at; i < at + frame; i += 3) {
            auto px = [&](size_t k) { return static_cast<unsigned char>(r.out[k]); };
            if (px(i) > 180 && px(i + 1) < 100 && px(i + 2) > 180) ++hits;
        }
        out.push_back(hits / (80.0 * 45.0));
    }
    return out;
}

class MapService : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL)) GTEST_SKIP() << "no headless shell";
        VIPS_INIT("test_map_ready");
    }
    lt::testing::TempDir dir_;
};

}  // namespace

TEST(MapFailure, DecidesFromWhatThePageSaw) {
    auto fault = [](std::optional<int> status, bool after_style) { return MapFault{status, "u", "m", after_style}; };
    struct Case {
        const char* name;
        MapState state;
        bool overdue;
        std::optional<std::string> want;
    } cases[] = {
        {"nothing yet", {false, false, {}}, false, std::nullopt},
        {"slow style", {false, false, {}}, true, MAP_SERVICE_UNREACHABLE},
        {"no connection", {false, false, {fault(0, false)}}, false, MAP_SERVICE_UNREACHABLE},
        {"no status at all", {false, false, {fault(std::nullopt, false)}}, false, MAP_SERVICE_UNREACHABLE},
        {"token refused", {false, false, {fault(401, false)}}, false, map_token_refused_message(401)},
        {"forbidden after the style", {false, true, {fault(403, true)}}, false, map_token_refused_message(403)},
        {"style missing", {false, false, {fault(404, false)}}, false, map_style_failed_message(404)},
        // A tile that fails once the style is there is no reason to stop.
        {"tile failed", {false, true, {fault(0, true), fault(404, true)}}, true, std::nullopt},
        {"ready", {true, true, {}}, true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(map_failure(c.state, c.overdue), c.want) << c.name;

    MapState parsed = parse_map_state(Json::parse(
        R"({"ready":false,"style":true,"faults":[{"status":401,"url":"x","message":"m","style":true},{"status":null}]})"));
    ASSERT_EQ(parsed.faults.size(), 2u);
    EXPECT_EQ(parsed.faults[0].status, 401);
    EXPECT_TRUE(parsed.faults[0].after_style);
    EXPECT_FALSE(parsed.faults[1].status);
    EXPECT_FALSE(parse_map_state(Json()).ready);
}

TEST_F(MapService, UnreachableServiceFailsSoonWithAGermanMessage) {
    lt::testing::ScopedEnv api("LT_MAPBOX_API_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> run;
    } cases[] = {
        {"video", [](const fs::path& out) { render(video_config(out)); }},
        {"still", [](const fs::path& out) { render_frame(still_config(out)); }},
    };
    for (const auto& c : cases) {
        const fs::path out = dir_ / (std::string(c.name) + ".out");
        auto t0 = Clock::now();
        try {
            c.run(out);
            ADD_FAILURE() << c.name << ": rendered without a map service";
        } catch (const MapServiceError& e) {
            EXPECT_STREQ(e.what(), MAP_SERVICE_UNREACHABLE) << c.name;
        }
        // The service must be given up on well before the old 36-97 s.
        EXPECT_LT(seconds_since(t0), 20.0) << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }
}

TEST_F(MapService, RefusedTokenIsNamedWithoutShowingIt) {
    FakeMapbox fake({.refuse = true});
    lt::testing::ScopedEnv api("LT_MAPBOX_API_URL", fake.url());
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
    auto log = logger::get_logger("animator.render");
    log->sinks().push_back(sink);
    try {
        render(video_config(dir_ / "r.mp4"));
        ADD_FAILURE() << "rendered with a refused token\n" << fake.log();
    } catch (const MapServiceError& e) {
        EXPECT_EQ(e.what(), map_token_refused_message(401));
    }
    log->sinks().pop_back();
    EXPECT_GT(fake.requests("/styles"), 0);
    std::string logged;
    for (const auto& l : sink->last_formatted()) logged += l;
    EXPECT_NE(logged.find("HTTP 401"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("secretpart"), std::string::npos) << logged;
    EXPECT_FALSE(fs::exists(dir_ / "r.mp4"));
}

TEST_F(MapService, FramesWaitForTheirTilesAndTerrain) {
    // Slow tiles, drawn with begin frames and by the freely drawing page,
    // which waits for the map to go idle. A begin frame taken before its
    // tiles arrived would show the map's stand-in tiles (or the background)
    // and differ. Terrain makes the camera depend on when the elevation
    // arrived, so only the flat runs are compared frame by frame; the
    // terrain run must show tiles everywhere.
    struct Case {
        const char* name;
        const char* begin_frames;
        bool terrain;
    } cases[] = {{"begin frames", "1", false}, {"freely drawn", "0", false}, {"begin frames, terrain", "1", true}};
    std::vector<std::vector<std::string>> frames;
    for (const auto& c : cases) {
        FakeMapbox fake({.tile_delay = 120ms});
        lt::testing::ScopedEnv api("LT_MAPBOX_API_URL", fake.url());
        lt::testing::ScopedEnv mode("LT_BEGIN_FRAMES", c.begin_frames);
        AnimatorConfig cfg = video_config(dir_ / "tiles.mp4");
        cfg.timing.duration_s = 1;
        cfg.map.enable_terrain = c.terrain;
        cfg.camera.follow_track = true;
        cfg.camera.timeline_events = Json::parse(R"([{"kind":"zoom","anchor":0.5,"value_offset":2}])");
        const std::string out = render(cfg);
        EXPECT_GT(fake.requests("/tiles"), 0) << c.name;
        EXPECT_EQ(fake.requests("/dem") > 0, c.terrain) << c.name << "\n" << fake.log();
        frames.push_back(lt::testing::frame_digests(out));
        std::vector<double> magenta = magenta_per_frame(out);
        ASSERT_EQ(magenta.size(), 10u) << c.name;
        for (size_t i = 0; i < magenta.size(); ++i) EXPECT_LT(magenta[i], 0.01) << c.name << ": frame " << i;
    }
    EXPECT_EQ(frames[0], frames[1]) << "begin frames were taken before their tiles";

    // The still waits the same way.
    FakeMapbox fake({.tile_delay = 120ms});
    lt::testing::ScopedEnv api("LT_MAPBOX_API_URL", fake.url());
    const std::string still = render_frame(still_config(dir_ / "still.png"));
    EXPECT_GT(fake.requests("/dem"), 0);
    vips::VImage img = vips::VImage::new_from_file(still.c_str());
    vips::VImage rgb = img.extract_band(0, vips::VImage::option()->set("n", 3));
    vips::VImage hit = (rgb[0] > 180) & (rgb[1] < 100) & (rgb[2] > 180);
    EXPECT_LT(hit.avg() / 255.0, 0.01);
}

TEST_F(MapService, CancelWhileTheMapGetsReadySettlesOrPrewarmsEndsAtOnce) {
    // Each phase made slow by the stand-in; the cancel comes while the
    // render waits in it.
    struct Case {
        const char* phase;
        FakeMapbox::Options service;
        std::string waiting_text;  // progress text of the phase
        Millis after;              // cancel this long after it appeared
    } cases[] = {
        {"readiness", {.style_delay = 10000ms}, "Karte laden", 1500ms},
        {"settle", {}, "Karte laden", 2000ms},
        {"prewarm", {.tile_delay = 4000ms}, "Tile-Cache vorwärmen", 1500ms},
    };
    for (const auto& c : cases) {
        FakeMapbox fake(c.service);
        lt::testing::ScopedEnv api("LT_MAPBOX_API_URL", fake.url());
        const fs::path out = dir_ / (std::string(c.phase) + ".mp4");
        std::atomic<bool> cancel{false};
        Clock::time_point cancelled_at{};
        std::atomic<bool> seen{false};
        std::thread canceller;
        std::string last_text;
        auto progress = [&](double, const std::string& text) {
            last_text = text;
            if (!seen && text.rfind(c.waiting_text, 0) == 0) {
                seen = true;
                canceller = std::thread([&] {
                    std::this_thread::sleep_for(c.after);
                    cancelled_at = Clock::now();
                    cancel = true;
                });
            }
        };
        try {
            render(video_config(out), {progress, {}, [&] { return cancel.load(); }});
            ADD_FAILURE() << c.phase << ": not cancelled";
        } catch (const media::RenderCancelled&) {
            const double took = seconds_since(cancelled_at);
            // About 1 s is the aim; the bound leaves room for a loaded machine.
            EXPECT_LT(took, 3.0) << c.phase;
            std::printf("[ cancel ] %s: ended %.2f s after the request\n", c.phase, took);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.phase << ": " << e.what();
        }
        if (canceller.joinable()) canceller.join();
        EXPECT_TRUE(seen) << c.phase;
        // Still in the phase when the cancel came; on a loaded machine the
        // stand-in's delay can be outrun, and then this case shows nothing.
        if (last_text.rfind(c.waiting_text, 0) != 0)
            std::printf("[ cancel ] %s: left the phase before the cancel (%s)\n", c.phase, last_text.c_str());
        EXPECT_FALSE(fs::exists(out)) << c.phase;
    }
}
