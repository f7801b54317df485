// The free map sources from a stand-in tile server on loopback: how fast a
// render's tiles are fetched into the cold tile cache (with no delay, and
// with a delay per tile like a distant server's), and route-video frames
// per second at 1080p with the free streets look and terrain from a warm
// cache against the offline style on the same track, and with its names
// switched off.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>

#include "../common/scratch.h"
#include "app/offline_maps.h"
#include "app/paths.h"
#include "app/settings.h"
#include "base/logger.h"
#include "core/animator/render.h"
#include "core/maps/tile_prefetch.h"
#include "support/fake_tiles.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lt::Json;

namespace {

const lt::testing::Bbox BOX{11.20, 47.37, 11.30, 47.43};

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void point_sources_at(const std::string& base) {
    Json s = lt::app::load_settings();
    s["map_source_openfreemap"] = base + "/openfreemap/planet";
    s["map_source_terrarium"] = base + "/terrarium/{z}/{x}/{y}.png";
    lt::app::save_settings(s);
}

lt::animator::AnimatorConfig video(const std::string& style, const fs::path& out) {
    lt::animator::AnimatorConfig cfg;
    cfg.map.style = style;
    cfg.job.gpx_path = (lt::testing::source_dir() / "resources/samples/mountain_loop.gpx").string();
    cfg.job.output_path = out.string();
    cfg.output.width = 1920;
    cfg.output.height = 1080;
    cfg.output.fps = 30;
    cfg.timing.duration_s = 4;
    cfg.timing.hold_s = 0;
    return cfg;
}

double render_fps(lt::animator::AnimatorConfig cfg) {
    lt::app::attach_offline_maps(cfg, lt::app::offline_map_files(Json::object(), lt::app::load_settings()));
    const auto t0 = Clock::now();
    lt::animator::render(cfg, {{}, {}, [] { return false; }});
    return cfg.output.fps * cfg.timing.duration_s / since(t0);
}

// Views spread over the box at the zoom of a route video.
std::vector<lt::maps::MapView> views() {
    std::vector<lt::maps::MapView> v;
    for (int i = 0; i < 60; ++i) {
        const double t = i / 59.0;
        v.push_back({BOX[0] + (BOX[2] - BOX[0]) * t, BOX[1] + (BOX[3] - BOX[1]) * (0.5 + 0.4 * std::sin(t * 6)), 13.5,
                     45.0, 20.0 + 90.0 * t, 1920, 1080});
    }
    return v;
}

double prefetch_rate(lt::testing::FakeTileServer& server, const fs::path& home, std::chrono::milliseconds delay,
                     int* tiles) {
    fs::remove_all(home / "Lumotrek Studio" / "tile_cache");
    server.set_delay(delay);
    lt::animator::AnimatorConfig cfg = video("free_streets", home / "x.mp4");
    lt::app::attach_offline_maps(cfg, lt::app::offline_map_files(Json::object(), lt::app::load_settings()));
    const auto r = lt::maps::prefetch_tiles({cfg.job.offline_map, cfg.job.offline_terrain}, views(),
                                            [](int, int) {}, [] {});
    *tiles = r.tiles;
    server.set_delay(std::chrono::milliseconds(0));
    return r.tiles / r.seconds;
}

}  // namespace

int main() {
    lt::bench::TempFolder home("lt-bench-maps");
    ::setenv("XDG_DATA_HOME", home.path.c_str(), 1);
    lt::app::set_app_paths(lt::app::compute_app_paths());
    lt::app::create_startup_folders(lt::app::app_paths());
    lt::logger::setup_logging(lt::app::app_paths().app_support);

    auto server = std::make_unique<lt::testing::FakeTileServer>();
    lt::testing::serve_free_sources(*server, BOX, 6, 14, home.path / "fixtures");
    point_sources_at(server->base());

    int tiles = 0;
    const double fast = prefetch_rate(*server, home.path, std::chrono::milliseconds(0), &tiles);
    std::printf("maps.prefetch %d tiles, %.0f tiles/s (stand-in server, no delay)\n", tiles, fast);
    // A second server with a delay per tile, like a real one far away.
    auto slow_server = std::make_unique<lt::testing::FakeTileServer>();
    lt::testing::serve_free_sources(*slow_server, BOX, 6, 14, home.path / "fixtures2");
    point_sources_at(slow_server->base());
    const double slow = prefetch_rate(*slow_server, home.path, std::chrono::milliseconds(50), &tiles);
    std::printf("maps.prefetch_delayed %d tiles, %.0f tiles/s (50 ms per tile; one at a time would be 20/s)\n", tiles,
                slow);
    point_sources_at(server->base());

    // Warm the cache with one render, then measure.
    render_fps(video("free_streets", home.path / "warm.mp4"));
    const double free_fps = render_fps(video("free_streets", home.path / "free.mp4"));
    const double offline_fps = render_fps(video("offline", home.path / "offline.mp4"));
    // What the names cost: the same video with every label off.
    auto bare = video("free_streets", home.path / "bare.mp4");
    bare.map.hide_labels = true;
    const double bare_fps = render_fps(bare);
    std::printf("maps.video_fps_free_streets %.2f frames/s (1080p, terrain, names, warm cache)\n", free_fps);
    std::printf("maps.video_fps_free_streets_no_labels %.2f frames/s (the same, labels off)\n", bare_fps);
    std::printf("maps.video_fps_offline %.2f frames/s (1080p, same track)\n", offline_fps);
    std::printf("maps.free_vs_offline %.2f\n", free_fps / offline_fps);
    // LT_BENCH_KEEP=DIR keeps the two videos, to look at their frames.
    if (const char* keep = std::getenv("LT_BENCH_KEEP"); keep && *keep) {
        for (const char* name : {"free.mp4", "offline.mp4"})
            fs::copy_file(home.path / name, fs::path(keep) / name, fs::copy_options::overwrite_existing);
    }
    return 0;
}
