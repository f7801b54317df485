// Elevation video speed: a whole 1920x1080, 12 s at 30 fps render against
// the raw screenshot rate of the same page, which is what the browser can
// deliver on this machine: each frame drawn and captured as PNG, with no
// waits, no encoder and no previews. The rate of a page that does not change
// between screenshots (no new drawing to raster) is printed as well.
//
//   bench_heightanim [TRACK] [--seconds S] [--width W --height H]
//
// Prints "name value unit" lines; exits 1 when the ratio misses its target
// of 0.9.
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    std::string track = std::string(LT_SOURCE_DIR) + "/tests/data/heightanim/hill.gpx";
    int seconds = 12, width = 1920, height = 1080;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--width" && i + 1 < argc) width = std::atoi(argv[++i]);
        else if (a == "--height" && i + 1 < argc) height = std::atoi(argv[++i]);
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

    // Whole render, previews on as in a job.
    size_t previews = 0;
    auto t0 = Clock::now();
    lt::heightanim::render(cfg, {{}, [&](const std::string&) { ++previews; }, {}});
    double render_s = seconds_since(t0);
    double render_fps = frames / render_s;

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
    std::printf("heightanim.render_fps %.2f frames/s\n", render_fps);
    std::printf("heightanim.raw_screenshot_fps %.2f frames/s\n", raw_fps);
    std::printf("heightanim.static_screenshot_fps %.2f frames/s (page unchanged between shots)\n", static_fps);
    std::printf("heightanim.ratio %.3f (target >= 0.9)\n", render_fps / raw_fps);
    std::printf("heightanim.previews %zu\n", previews);
    return render_fps / raw_fps >= 0.9 ? 0 : 1;
}
