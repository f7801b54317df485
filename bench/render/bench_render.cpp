// Route video speed: a whole 1920x1080, 12 s at 30 fps render of the sample
// track with the offline style, against the raw capture rate of the same
// page: each frame moved and grabbed with no waits, no encoder and no
// previews. Set LT_RENDER_TIMING=1 to see where the render's time goes.
//
//   bench_render [TRACK] [--seconds S] [--width W --height H]
//
// Prints "name value unit" lines; exits 1 when the ratio misses its target
// of 0.85.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/media/capture.h"
#include "core/animator/page.h"
#include "core/util/page_text.h"
#include "core/animator/render.h"
#include "core/animator/track_prep.h"
#include "core/logger/logger.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lt::animator;
using namespace lt::media;
using lt::js_number;

namespace {
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
}  // namespace

int main(int argc, char** argv) {
    // The timing report is a log record; show the renderer's warnings here.
    if (const char* t = std::getenv("LT_RENDER_TIMING"); t && *t) {
        auto log = lt::logger::get_logger("animator.render");
        auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_level(spdlog::level::warn);
        log->sinks().push_back(sink);
    }
    std::string track = std::string(LT_SOURCE_DIR) + "/resources/samples/mountain_loop.gpx";
    int seconds = 12, width = 1920, height = 1080;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--width" && i + 1 < argc) width = std::atoi(argv[++i]);
        else if (a == "--height" && i + 1 < argc) height = std::atoi(argv[++i]);
        else track = a;
    }
    fs::path tmp = fs::temp_directory_path() / ("lt_bench_render_" + std::to_string(::getpid()));
    fs::create_directories(tmp);

    AnimatorConfig cfg;
    cfg.gpx_path = track;
    cfg.output_path = (tmp / "bench.mp4").string();
    cfg.map_style = "offline";
    cfg.width = width;
    cfg.height = height;
    cfg.fps = 30;
    cfg.duration_s = seconds;
    cfg.hold_s = 0;
    const MapboxGlAssets lib = mapbox_gl_assets(fs::path(LT_SOURCE_DIR) / "resources");

    PreparedTrack t = prepare_track(cfg);
    const FrameBudget budget = frame_budget(cfg, t.points.size());
    const int frames = budget.total_frames;

    // Whole render, previews on as in a job.
    size_t previews = 0;
    auto t0 = Clock::now();
    render(cfg, {}, [&](const std::string&) { ++previews; }, {}, lib);
    const double render_s = seconds_since(t0);
    const double render_fps = frames / render_s;

    // Raw capture of the same page at the same size: move, grab, repeat.
    double raw_fps = 0.0;
    {
        auto browser = launch_browser();
        auto page = open_render_page(*browser, width, height,
                                     _make_html(cfg, t.points, t.cum_dist, t.cum_time, t.totals, t.bbox, lib));
        for (int i = 0; i < 120 && !page.evaluate("window.isReady()").get<bool>(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        lt::Json view = page.evaluate("window.getInitialView()");
        const double lon = view["center"][0], lat = view["center"][1], zoom = view["zoom"];
        FrameGrabSettings grab{width, height, false, "jpeg", 92};
        for (int i = 0; i < 3; ++i) _grab_frame(page, grab);  // warm-up
        const int shots = std::min(frames, 120);
        auto t1 = Clock::now();
        for (int i = 0; i < shots; ++i) {
            const double p = static_cast<double>(i) / shots;
            page.evaluate("window.advanceFrame(" + std::to_string(_idx_at_frame(i * frames / shots, budget)) + ", " +
                          js_number(-10 + 20 * p) + ", " + js_number(lon) + ", " + js_number(lat) + ", " +
                          js_number(zoom) + ", 40)");
            _grab_frame(page, grab);
        }
        raw_fps = shots / seconds_since(t1);
        browser->close();
    }
    std::error_code ec;
    fs::remove_all(tmp, ec);

    std::printf("render.frames %d frames (%dx%d, %ds at 30 fps, offline style)\n", frames, width, height, seconds);
    std::printf("render.render_seconds %.2f s\n", render_s);
    std::printf("render.render_fps %.2f frames/s\n", render_fps);
    std::printf("render.previews %zu\n", previews);
    std::printf("render.raw_capture_fps %.2f frames/s\n", raw_fps);
    std::printf("render.ratio %.3f (target >= 0.85)\n", render_fps / raw_fps);
    return render_fps / raw_fps >= 0.85 ? 0 : 1;
}
