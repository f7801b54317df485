/*
 * Renders a track as a transparent ProRes video and compares its frame rate with how fast the same
 * page can be moved and grabbed as PNG. bench_transparent prepares the configuration, track and
 * frame budget once and times the whole render. It then hands all three to raw_png_fps, which
 * opens its own browser, and the ratio of the two rates decides the result.
 */
#include "alpha_bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/animator/page.h"
#include "core/animator/render.h"
#include "core/pages/page_protocol.h"
#include "core/animator/track_prep.h"
#include "core/media/capture.h"
#include "base/page_text.h"

namespace fs = std::filesystem;
using namespace lt::animator;
using namespace lt::media;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double TARGET_RATIO = 0.85;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Move and grab a transparent PNG, nothing else: the page's own ceiling.
double raw_png_fps(const AnimatorConfig& cfg, const PreparedTrack& t, const FrameBudget& budget) {
    auto browser = launch_browser();
    auto page = open_render_page(*browser, cfg.output.width, cfg.output.height,
                                 _make_html(cfg, t.points, t.cum_dist, t.cum_time, t.totals, t.bbox, mapbox_gl_cdn()),
                                 nullptr, true);
    // Polls at most 40 times with 100 ms between, so waiting for the page is bounded at about 4 s
    // plus the calls themselves.
    for (int i = 0; i < 40 && !page.evaluate(lt::pages::call(lt::pages::route::IS_READY)).get<bool>(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const FrameGrabSettings grab{cfg.output.width, cfg.output.height, true, "png", 0};
    // These grabs come before the clock starts, so first-time costs stay out of the rate.
    for (int i = 0; i < 3; ++i) _grab_frame(page, grab);
    const int shots = std::min(budget.total_frames, 120);
    auto t0 = Clock::now();
    for (int i = 0; i < shots; ++i) {
        // Spreads the shots over the whole video: with 300 frames and 120 shots, shot 60 shows
        // frame 150.
        page.evaluate(lt::pages::call(lt::pages::route::ADVANCE_FRAME,
                                      {_idx_at_frame(i * budget.total_frames / shots, budget), 0, 0, 0, 0, 0}));
        _grab_frame(page, grab);
    }
    const double fps = shots / since(t0);
    browser->close();
    return fps;
}

}  // namespace

bool bench_transparent(const std::string& track, int width, int height, int seconds, const fs::path& tmp) {
    AnimatorConfig cfg;
    cfg.job.gpx_path = track;
    cfg.job.output_path = (tmp / "alpha.mov").string();
    cfg.output.transparent_background = true;
    cfg.encoding.codec = "prores";
    cfg.output.width = width;
    cfg.output.height = height;
    cfg.output.fps = 30;
    cfg.timing.duration_s = seconds;
    cfg.timing.hold_s = 0;
    const PreparedTrack t = prepare_track(cfg);
    const FrameBudget budget = frame_budget(cfg, t.points.size());
    ::setenv("LT_RENDER_BROWSERS", "1", 1);
    auto t0 = Clock::now();
    render(cfg);
    const double fps = budget.total_frames / since(t0);
    const double raw = raw_png_fps(cfg, t, budget);
    // A raw rate of 0 gives ratio 0, a miss, instead of a division by zero. For example 18 against
    // 20 frames/s gives 0.9 and passes.
    const double ratio = raw > 0 ? fps / raw : 0.0;
    std::printf("render.alpha_frames %d frames (%dx%d, %ds at 30 fps, transparent, ProRes 4444)\n",
                budget.total_frames, width, height, seconds);
    std::printf("render.alpha_fps %.2f frames/s (whole render, start to finished file)\n", fps);
    std::printf("render.alpha_raw_png_fps %.2f frames/s (move and grab PNG, no encoder)\n", raw);
    std::printf("render.alpha_ratio %.3f (target >= %.2f)\n", ratio, TARGET_RATIO);
    std::fflush(stdout);
    return ratio >= TARGET_RATIO;
}
