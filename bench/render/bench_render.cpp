// Route video speed at 1920x1080 with the offline style, 12 s at 30 fps of
// the sample track, against a Puppeteer loop that drives the same page with
// the same page calls (puppeteer_loop.mjs: move-and-wait script, JPEG q92
// screenshot, the same ffmpeg command). Three rounds, alternating Puppeteer,
// our render with one browser and our render with two, so a disturbance of
// the machine hits all three alike; medians decide. Also: the raw
// screenshot rate of the page (move and grab, no waits, no encoder), and
// whether our frames equal Puppeteer's (framemd5 of both videos).
//
//   bench_render [TRACK] [--seconds S] [--width W --height H] [--rounds N]
//                [--no-puppeteer] [--no-alpha | --alpha-only] [--alpha-seconds S]
//
// Prints "name value unit" lines; exits 1 when a ratio misses its target
// (>= 1.6 with one browser, >= 2.0 with two, over Puppeteer). Set
// LT_RENDER_TIMING=1 to see where the render's time goes.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "alpha_bench.h"
#include "core/animator/page.h"
#include "core/animator/render.h"
#include "core/pages/page_protocol.h"
#include "core/animator/track_prep.h"
#include "base/logger.h"
#include "core/media/capture.h"
#include "core/media/encoder.h"
#include "base/page_text.h"
#include "base/text.h"
#include "platform/browser/provision.h"
#include "platform/process/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace lt::animator;
using namespace lt::media;
using lt::Json;

namespace {

constexpr const char* USAGE =
    "usage: bench_render [TRACK] [--seconds S] [--width W --height H] [--rounds N] [--no-puppeteer]\n"
    "                    [--no-alpha | --alpha-only] [--alpha-seconds S]\n"
    "  Route video frames/s at W x H (default 1920x1080, 12 s at 30 fps of the sample track) against a\n"
    "  Puppeteer loop on the same page; N rounds (default 3), medians decide. Exits 1 when a ratio\n"
    "  misses its target. LT_RENDER_TIMING=1 shows where the render's time goes. Also the transparent\n"
    "  render against the raw PNG grab rate of its page (default 4 s).\n";

constexpr double TARGET_ONE = 1.6;
constexpr double TARGET_TWO = 2.0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Frames per second of a whole render (start to finished file).
double our_render(const AnimatorConfig& cfg, const MapboxGlAssets& lib, int browsers, int frames) {
    set_env("LT_RENDER_BROWSERS", std::to_string(browsers));
    size_t previews = 0;
    auto t0 = Clock::now();
    AnimatorConfig with_lib = cfg;
    with_lib.job.map_library = lib;
    render(with_lib, {{}, [&](const std::string&) { ++previews; }, {}});
    return frames / seconds_since(t0);
}

std::vector<std::string> frame_hashes(const fs::path& video) {
    auto r = lt::platform::run_capture({find_ffmpeg().string(), "-v", "error", "-i", video.string(), "-f", "framemd5",
                                        "-"},
                                       std::chrono::minutes(5));
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
        at = end + 1;
    }
    return out;
}

// Raw capture of the page at the render size: move, grab, repeat.
double raw_capture_fps(const AnimatorConfig& cfg, const PreparedTrack& t, const FrameBudget& budget,
                       const MapboxGlAssets& lib) {
    auto browser = launch_browser();
    auto page = open_render_page(*browser, cfg.output.width, cfg.output.height,
                                 _make_html(cfg, t.points, t.cum_dist, t.cum_time, t.totals, t.bbox, lib));
    namespace route = lt::pages::route;
    for (int i = 0; i < 120 && !page.evaluate(lt::pages::call(route::IS_READY)).get<bool>(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    Json view = page.evaluate(lt::pages::call(route::INITIAL_VIEW));
    const double lon = view["center"][0], lat = view["center"][1], zoom = view["zoom"];
    FrameGrabSettings grab{cfg.output.width, cfg.output.height, false, "jpeg", 92};
    for (int i = 0; i < 3; ++i) _grab_frame(page, grab);  // warm-up
    const int shots = std::min(budget.total_frames, 120);
    auto t1 = Clock::now();
    for (int i = 0; i < shots; ++i) {
        const double p = static_cast<double>(i) / shots;
        page.evaluate(lt::pages::call(route::ADVANCE_FRAME, {_idx_at_frame(i * budget.total_frames / shots, budget),
                                                             -10 + 20 * p, lon, lat, zoom, 40}));
        _grab_frame(page, grab);
    }
    const double fps = shots / seconds_since(t1);
    browser->close();
    return fps;
}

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
    int seconds = 12, width = 1920, height = 1080, rounds = 3;
    bool puppeteer = true;
    bool alpha = true, alpha_only = false;
    int alpha_seconds = 4;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s", USAGE);
            return 0;
        }
        if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--width" && i + 1 < argc) width = std::atoi(argv[++i]);
        else if (a == "--height" && i + 1 < argc) height = std::atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-puppeteer") puppeteer = false;
        else if (a == "--no-alpha") alpha = false;
        else if (a == "--alpha-only") alpha_only = true;
        else if (a == "--alpha-seconds" && i + 1 < argc) alpha_seconds = std::atoi(argv[++i]);
        else if (a.rfind("-", 0) == 0) {
            // An unknown option, or a known one without its value.
            std::fprintf(stderr, "bench_render: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else track = a;
    }
    const fs::path tmp = fs::temp_directory_path() / ("lt_bench_render_" + std::to_string(::getpid()));
    fs::create_directories(tmp);

    if (alpha_only) {
        const bool ok = bench_transparent(track, width, height, alpha_seconds, tmp);
        std::error_code ec;
        fs::remove_all(tmp, ec);
        return ok ? 0 : 1;
    }

    AnimatorConfig cfg;
    cfg.job.gpx_path = track;
    cfg.job.output_path = (tmp / "ours.mp4").string();
    cfg.map.style = "offline";
    cfg.output.width = width;
    cfg.output.height = height;
    cfg.output.fps = 30;
    cfg.timing.duration_s = seconds;
    cfg.timing.hold_s = 0;
    const MapboxGlAssets lib = mapbox_gl_assets(fs::path(LT_SOURCE_DIR) / "resources");
    const PreparedTrack track_prep = prepare_track(cfg);
    const FrameBudget budget = frame_budget(cfg, track_prep.points.size());
    const int frames = budget.total_frames;
    std::printf("render.frames %d frames (%dx%d, %ds at 30 fps, offline style)\n", frames, width, height, seconds);
    std::printf("render.machine %u cores, load average %s at the start\n", std::thread::hardware_concurrency(),
                load_average().c_str());
    std::fflush(stdout);

    // A first render writes the page and its calls for the Puppeteer loop
    // (and warms the disk caches for everyone).
    const fs::path page_file = tmp / "page.html", calls_file = tmp / "calls.json";
    set_env("LT_KEEP_PAGE", page_file.string());
    set_env("LT_KEEP_FRAME_CALLS", calls_file.string());
    our_render(cfg, lib, 1, frames);
    ::unsetenv("LT_KEEP_PAGE");
    ::unsetenv("LT_KEEP_FRAME_CALLS");

    const auto node = lt::platform::find_on_path("node");
    const fs::path script = fs::path(LT_SOURCE_DIR) / "bench" / "render" / "puppeteer_loop.mjs";
    const fs::path pp_out = tmp / "puppeteer.mp4";
    if (puppeteer && (!node || !fs::exists(fs::path(LT_SOURCE_DIR) / "node_modules" / "puppeteer-core"))) {
        std::printf("render.puppeteer missing (node or puppeteer-core; run scripts/setup)\n");
        puppeteer = false;
    }
    if (puppeteer) {
        const Json calls = Json::parse(lt::read_file(calls_file));
        const BrowserGeometry g = browser_geometry(width, height);
        const fs::path exe = lt::platform::SYSTEM_HEADLESS_SHELL;
        std::vector<std::string> args =
            lt::platform::browser_command_line(exe, tmp / "puppeteer_profile", lt::platform::BrowserOptions{});
        args.erase(args.begin());
        // Puppeteer waits for the first tab, which the browser opens only for
        // a start address.
        args.push_back("about:blank");
        EncodeSettings enc;
        enc.codec = "h264";
        enc.frame_format = "jpeg";
        enc.encoder_preset = cfg.encoding.preset;
        enc.crf = cfg.encoding.crf;
        enc.fps = cfg.output.fps;
        Json plan = {{"executable", exe.string()},
                     {"args", args},
                     {"page_url", lt::file_url(page_file)},
                     {"viewport",
                      {{"width", g.viewport_width},
                       {"height", g.viewport_height},
                       {"deviceScaleFactor", g.device_scale_factor()}}},
                     {"settle_ms", 300},
                     {"first_frame_extra_ms", 400},
                     {"prewarm", calls["prewarm"]},
                     {"frames", calls["frames"]},
                     {"jpeg_quality", 92},
                     {"ffmpeg", route_encoder_command(find_ffmpeg(), enc, pp_out)}};
        lt::write_file_atomic(tmp / "plan.json", plan.dump());
    }

    std::vector<double> pp_fps, one_fps, two_fps;
    for (int r = 1; r <= rounds; ++r) {
        const std::string load_before = load_average();
        double pp = 0.0;
        if (puppeteer) {
            auto res = lt::platform::run_capture({node->string(), script.string(), (tmp / "plan.json").string()},
                                                 std::chrono::minutes(30));
            Json j = Json::parse(lt::trim(res.out), nullptr, false);
            if (res.code != 0 || !j.is_object()) {
                std::printf("render.puppeteer failed (exit %d): %s\n", res.code, lt::trim(res.err).c_str());
                puppeteer = false;
            } else {
                pp = j["frames"].get<double>() / j["seconds"].get<double>();
                pp_fps.push_back(pp);
            }
        }
        const double one = our_render(cfg, lib, 1, frames);
        one_fps.push_back(one);
        const double two = our_render(cfg, lib, 2, frames);
        two_fps.push_back(two);
        std::printf("render.round %d puppeteer %.2f, one browser %.2f, two browsers %.2f frames/s", r, pp, one, two);
        if (pp > 0) std::printf(" (ratios %.2f, %.2f)", one / pp, two / pp);
        std::printf("; load average %s before, %s after\n", load_before.c_str(), load_average().c_str());
        std::fflush(stdout);
    }

    const double pp = median(pp_fps), one = median(one_fps), two = median(two_fps);
    const double raw = raw_capture_fps(cfg, track_prep, budget, lib);
    std::printf("render.puppeteer_fps %.2f frames/s (median)\n", pp);
    std::printf("render.one_browser_fps %.2f frames/s (median)\n", one);
    std::printf("render.two_browsers_fps %.2f frames/s (median)\n", two);
    std::printf("render.raw_capture_fps %.2f frames/s (move and grab, no waits, no encoder)\n", raw);
    std::printf("render.raw_ratio %.3f one browser, %.3f two browsers\n", one / raw, two / raw);
    bool ok = true;
    if (pp > 0) {
        std::printf("render.ratio_one %.3f (target >= %.1f)\n", one / pp, TARGET_ONE);
        std::printf("render.ratio_two %.3f (target >= %.1f)\n", two / pp, TARGET_TWO);
        ok = one / pp >= TARGET_ONE && two / pp >= TARGET_TWO;
        // Same page, same calls: the frames must come out the same.
        const auto ours = frame_hashes(cfg.job.output_path);  // the last render: two browsers
        set_env("LT_RENDER_BROWSERS", "1");
        our_render(cfg, lib, 1, frames);
        const auto single = frame_hashes(cfg.job.output_path);
        const auto theirs = frame_hashes(pp_out);
        size_t differ = 0;
        for (size_t i = 0; i < std::min(single.size(), theirs.size()); ++i) differ += single[i] != theirs[i];
        std::printf("render.frames_vs_puppeteer %zu of %zu decoded frames differ (%zu vs %zu frames)\n", differ,
                    theirs.size(), single.size(), theirs.size());
        std::printf("render.two_browser_frames %zu frames after joining the segments\n", ours.size());
    }
    if (alpha) ok = bench_transparent(track, width, height, alpha_seconds, tmp) && ok;
    std::printf("render.machine load average %s at the end\n", load_average().c_str());
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return ok ? 0 : 1;
}
