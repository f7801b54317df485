// Elevation video speed: a whole 1920x1080, 12 s at 30 fps render, drawn
// by begin frames, against the same render on a freely drawing page with a
// screenshot per frame (LT_BEGIN_FRAMES=0, the way it was made before) and
// against the raw screenshot rate of the same page (each frame drawn and
// captured as PNG, no waits, no encoder, no previews). Rounds alternate the
// two renders; medians decide; the decoded frames of both must be equal.
//
//   bench_heightanim [TRACK] [--seconds S] [--width W --height H] [--rounds N]
//
// Prints "name value unit" lines; exits 1 when begin frames miss 1.8x the
// screenshot render or the frames differ.
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/gpx/gpx.h"
#include "core/heightanim/heightanim.h"
#include "core/pages/page_protocol.h"
#include "base/text.h"
#include "platform/browser/browser.h"
#include "platform/process/process.h"
#include "support/frame_digests.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    std::string track = std::string(LT_SOURCE_DIR) + "/tests/data/heightanim/hill.gpx";
    int seconds = 12, width = 1920, height = 1080, rounds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--width" && i + 1 < argc) width = std::atoi(argv[++i]);
        else if (a == "--height" && i + 1 < argc) height = std::atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else track = a;
    }
    fs::path tmp = fs::temp_directory_path() / ("lt_bench_height_" + std::to_string(::getpid()));
    fs::create_directories(tmp);

    lt::heightanim::HeightConfig cfg;
    cfg.gpx_path = track;
    cfg.output_path = (tmp / "bench.mp4").string();
    cfg.width = width;
    cfg.height = height;
    cfg.fps = 30;
    cfg.duration_s = seconds;
    cfg.hold_s = 0;
    const int frames = lt::heightanim::frame_budget(cfg).total();

    // Whole renders, previews on as in the window's job.
    size_t previews = 0;
    auto timed_render = [&](bool begin_frames, const fs::path& out) {
        ::setenv("LT_BEGIN_FRAMES", begin_frames ? "1" : "0", 1);
        cfg.output_path = out.string();
        auto t0 = Clock::now();
        lt::heightanim::render(cfg, {{}, [&](const std::string&) { ++previews; }, {}});
        return frames / seconds_since(t0);
    };
    std::vector<double> bf_fps, shot_fps;
    for (int r = 1; r <= rounds; ++r) {
        shot_fps.push_back(timed_render(false, tmp / "shots.mp4"));
        bf_fps.push_back(timed_render(true, tmp / "begin.mp4"));
        std::printf("heightanim.round %d screenshots %.2f, begin frames %.2f frames/s\n", r, shot_fps.back(),
                    bf_fps.back());
        std::fflush(stdout);
    }
    ::unsetenv("LT_BEGIN_FRAMES");
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
    };
    const double render_fps = median(bf_fps), before_fps = median(shot_fps);
    const double render_s = frames / render_fps;
    const auto a = lt::testing::frame_digests(tmp / "shots.mp4"), b = lt::testing::frame_digests(tmp / "begin.mp4");
    size_t differ = a.size() == b.size() ? 0 : std::max(a.size(), b.size());
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) differ += a[i] != b[i];
    // Raw capture of the same page at the same size.
    auto parsed = lt::gpx::parse_gpx(track);
    auto points = lt::gpx::downsample(parsed.points, lt::heightanim::RENDER_POINTS);
    std::vector<double> dist, ele;
    for (const auto& p : points) {
        dist.push_back(p.dist_m);
        ele.push_back(p.ele.value_or(0.0));
    }
    double raw_fps = 0.0, static_fps = 0.0;
    {
        lt::platform::Browser browser;
        lt::platform::PageOptions po;
        po.width = width;
        po.height = height;
        auto page = browser.new_page(po);
        page.set_content(lt::heightanim::_make_html(cfg, dist, ele));
        lt::platform::ScreenshotOptions so;
        so.format = lt::platform::ImageFormat::png;
        for (int i = 0; i < 3; ++i) page.screenshot(so);  // warm-up
        const int shots = std::min(frames, 120);
        auto t1 = Clock::now();
        for (int i = 0; i < shots; ++i) {
            page.evaluate(lt::pages::call(lt::pages::chart::ADVANCE_FRAME, {static_cast<double>(i) / shots}));
            page.screenshot(so);
        }
        raw_fps = shots / seconds_since(t1);
        auto t2 = Clock::now();
        for (int i = 0; i < shots / 2; ++i) page.screenshot(so);
        static_fps = (shots / 2) / seconds_since(t2);
        browser.close();
    }
    std::error_code ec;
    fs::remove_all(tmp, ec);

    std::printf("heightanim.frames %d frames (%dx%d, %ds at 30 fps)\n", frames, width, height, seconds);
    std::printf("heightanim.render_seconds %.2f s\n", render_s);
    std::printf("heightanim.render_fps %.2f frames/s (begin frames, median)\n", render_fps);
    std::printf("heightanim.screenshot_render_fps %.2f frames/s (freely drawing page, median)\n", before_fps);
    std::printf("heightanim.ratio_vs_screenshots %.3f (target >= 1.8)\n", render_fps / before_fps);
    std::printf("heightanim.frames_differ %zu of %zu decoded frames\n", differ, b.size());
    std::printf("heightanim.raw_screenshot_fps %.2f frames/s\n", raw_fps);
    std::printf("heightanim.static_screenshot_fps %.2f frames/s (page unchanged between shots)\n", static_fps);
    std::printf("heightanim.ratio_vs_raw %.3f\n", render_fps / raw_fps);
    std::printf("heightanim.previews %zu\n", previews);
    return render_fps / before_fps >= 1.8 && differ == 0 ? 0 : 1;
}
