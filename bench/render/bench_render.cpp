// Route video speed at 1920x1080 with the offline style, the default
// length (12 s flight + 5 s hold at 30 fps) of the sample track, against
// the pipelines a skilled user would script on the same page with the same
// page calls and the same ffmpeg command:
//   plain      puppeteer_loop.mjs: move-and-wait script, JPEG q92 screenshot;
//   beginframe beginframe_loop.mjs: the browser under begin-frame control,
//              one HeadlessExperimental.beginFrame with screenshot per frame;
//   split      two beginframe processes on the two halves, joined losslessly.
// Rounds alternate the peers and our render (automatic browser count, then
// one and two browsers), so a disturbance of the machine hits all alike;
// medians decide. Also whether our frames equal the begin-frame peer's
// (framemd5 of both videos), and the raw screenshot rate of the page.
//
//   bench_render [TRACK] [--seconds S] [--hold S] [--rotation DEG]
//                [--width W --height H] [--rounds N] [--no-puppeteer]
//                [--no-plain] [--no-alpha | --alpha-only] [--alpha-seconds S]
//                [--cores N] [--cost]
//
// Prints "name value unit" lines; exits 1 when our render misses 1.3x the
// best peer. Set LT_RENDER_TIMING=1 to see where the render's time goes.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "alpha_bench.h"
#include "thread_cpu.h"
#include "core/animator/frame_call.h"
#include "core/animator/page.h"
#include "core/animator/render.h"
#include "core/pages/page_protocol.h"
#include "core/animator/track_prep.h"
#include "base/cores.h"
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
    "usage: bench_render [TRACK] [--seconds S] [--hold S] [--rotation DEG] [--width W --height H]\n"
    "                    [--rounds N] [--no-puppeteer] [--no-plain] [--no-alpha | --alpha-only]\n"
    "                    [--alpha-seconds S] [--cores N] [--cost]\n"
    "  Route video frames/s at W x H (default 1920x1080, 12 s + 5 s hold at 30 fps of the sample track,\n"
    "  camera turning 20 degrees) against Puppeteer pipelines on the same page (plain screenshot loop,\n"
    "  begin-frame loop, two begin-frame processes); N rounds (default 3), medians decide. Exits 1 when\n"
    "  our render misses 1.3x the best of them. LT_RENDER_TIMING=1 shows where the render's time goes.\n"
    "  Also the transparent render against the raw PNG grab rate of its page (default 4 s).\n"
    "  --cores N runs everything on the first N CPUs. --cost instead renders once each (begin-frame peer,\n"
    "  two-process split, ours) and prints where each frame's CPU goes, by process and thread group.\n";

constexpr double TARGET_BEST = 1.3;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The first three fields of /proc/loadavg are the averages over 1, 5 and 15 minutes. They are kept
// as text because they are only printed, so a reader can judge whether other work disturbed a
// round.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle
// pair: 1, 2, 3, 4 gives 2.5. An empty list gives 0.0, which main reads as "no Puppeteer result".
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

void set_env(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// Frames per second of a whole render (start to finished file).
double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU per frame of the last render: this process (loop, previews) and the
// children it reaped (browsers with their renderer and GPU processes,
// ffmpeg).
struct FrameCpu {
    double self_ms = 0, children_ms = 0;
};
FrameCpu last_cpu;
std::string asked_browsers;

// browsers 0: as many as the render chooses itself. Without previews, as
// `lumotrek render` runs; `previews` as the window's job runs.
double our_render(const AnimatorConfig& cfg, const MapboxGlAssets& lib, int browsers, int frames,
                  bool previews = false) {
    // -1: as the environment the benchmark started in says.
    if (browsers < 0 && !asked_browsers.empty()) set_env("LT_RENDER_BROWSERS", asked_browsers);
    else if (browsers > 0) set_env("LT_RENDER_BROWSERS", std::to_string(browsers));
    else ::unsetenv("LT_RENDER_BROWSERS");
    size_t shown = 0;
    const double self0 = cpu_seconds(RUSAGE_SELF), kids0 = cpu_seconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    AnimatorConfig with_lib = cfg;
    with_lib.job.map_library = lib;
    RenderCallbacks cb;
    if (previews) cb.preview = [&](const std::string&) { ++shown; };
    render(with_lib, cb);
    const double fps = frames / seconds_since(t0);
    last_cpu = {(cpu_seconds(RUSAGE_SELF) - self0) * 1000 / frames,
                (cpu_seconds(RUSAGE_CHILDREN) - kids0) * 1000 / frames};
    return fps;
}

// Lets ffmpeg decode the video and print one checksum line per frame, then keeps the checksums in
// frame order. Decoded pictures are compared rather than file bytes, so differences in the
// container do not count.
std::vector<std::string> frame_hashes(const fs::path& video) {
    auto r = lt::platform::run_capture({find_ffmpeg().string(), "-v", "error", "-i", video.string(), "-f", "framemd5",
                                        "-"},
                                       std::chrono::minutes(5));
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        // A last line without a newline ends at the end of the text, so it is still taken.
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        // Lines starting with # are the framemd5 header. In the others the checksum is the last
        // field, after the last comma; the blank in front of it stays, which does no harm as both
        // sides of the comparison keep it.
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
    if (const char* b = std::getenv("LT_RENDER_BROWSERS")) asked_browsers = b;
    std::string track = std::string(LT_SOURCE_DIR) + "/resources/samples/mountain_loop.gpx";
    int seconds = 12, hold = 5, width = 1920, height = 1080, rounds = 3;
    double rotation = 20.0;
    bool puppeteer = true, plain = true, cost_only = false;
    int cores = 0;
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
        else if (a == "--hold" && i + 1 < argc) hold = std::atoi(argv[++i]);
        else if (a == "--rotation" && i + 1 < argc) rotation = std::atof(argv[++i]);
        else if (a == "--no-puppeteer") puppeteer = false;
        else if (a == "--cost") cost_only = true;
        else if (a == "--cores" && i + 1 < argc) cores = std::atoi(argv[++i]);
        else if (a == "--no-plain") plain = false;
        else if (a == "--no-alpha") alpha = false;
        else if (a == "--alpha-only") alpha_only = true;
        else if (a == "--alpha-seconds" && i + 1 < argc) alpha_seconds = std::atoi(argv[++i]);
        else if (a.rfind("-", 0) == 0) {
            // An unknown option, or a known one without its value.
            std::fprintf(stderr, "bench_render: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        } else track = a;
    }
    // Everything started from here (our render, the peers, ffmpeg) runs on
    // the first N CPUs, as `taskset` would put it.
    if (cores > 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0; c < cores; ++c) CPU_SET(c, &set);
        if (::sched_setaffinity(0, sizeof(set), &set) != 0) {
            std::fprintf(stderr, "bench_render: cannot run on %d cores\n", cores);
            return 2;
        }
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
    cfg.timing.hold_s = hold;
    cfg.camera.rotation = rotation;
    const MapboxGlAssets lib = mapbox_gl_assets(fs::path(LT_SOURCE_DIR) / "resources");
    const PreparedTrack track_prep = prepare_track(cfg);
    const FrameBudget budget = frame_budget(cfg, track_prep.points.size());
    const int frames = budget.total_frames;
    std::printf("render.frames %d frames (%dx%d, %d s + %d s hold at 30 fps, camera turning %.0f degrees, offline "
                "style)\n",
                frames, width, height, seconds, hold, rotation);
    std::printf("render.machine %d of %u cores, load average %s at the start\n", lt::usable_cores(),
                std::thread::hardware_concurrency(), load_average().c_str());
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
                     {"begin_frames", calls["begin_frames"]},
                     {"frame_done", lt::pages::call(lt::pages::route::FRAME_DONE)},
                     {"redraw", redraw_script()},
                     {"max_draws", 8},
                     {"jpeg_quality", 92},
                     {"ffmpeg", route_encoder_command(find_ffmpeg(), enc, pp_out)}};
        lt::write_file_atomic(tmp / "plan.json", plan.dump());
    }

    const fs::path bf_script = fs::path(LT_SOURCE_DIR) / "bench" / "render" / "beginframe_loop.mjs";
    const fs::path bf_out = tmp / "beginframe.mp4", split_out = tmp / "split.mp4";
    auto node_run = [&](const fs::path& js, std::vector<std::string> extra) -> double {
        std::vector<std::string> argv{node->string(), js.string(), (tmp / "plan.json").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto res = lt::platform::run_capture(argv, std::chrono::minutes(30));
        Json j = Json::parse(lt::trim(res.out), nullptr, false);
        if (res.code != 0 || !j.is_object()) {
            std::printf("render.peer %s failed (exit %d): %s\n", js.filename().c_str(), res.code,
                        lt::trim(res.err).c_str());
            return -1.0;
        }
        return j["seconds"].get<double>();
    };
    // The peers' frames per second, whole runs (start to finished file).
    auto plain_peer = [&] {
        const double s = node_run(script, {});
        return s > 0 ? frames / s : 0.0;
    };
    auto bf_peer = [&] {
        const double s = node_run(bf_script, {"0", std::to_string(frames), bf_out.string()});
        return s > 0 ? frames / s : 0.0;
    };
    auto split_peer = [&] {
        auto t0 = Clock::now();
        const int half = frames / 2;
        const fs::path a = tmp / "split_a.mp4", b = tmp / "split_b.mp4";
        double sa = -1;
        std::thread other([&] { sa = node_run(bf_script, {"0", std::to_string(half), a.string()}); });
        const double sb = node_run(bf_script, {std::to_string(half), std::to_string(frames), b.string()});
        other.join();
        if (sa <= 0 || sb <= 0) return 0.0;
        join_segments(find_ffmpeg(), {a, b}, "h264", split_out);
        return frames / seconds_since(t0);
    };

    if (cost_only) {
        ThreadCpuSampler sampler;
        auto costed = [&](const std::string& label, const std::function<double()>& run) {
            sampler.reset();
            const double fps = run();
            for (const auto& line : cost_table(label, sampler.groups(), frames)) std::printf("%s\n", line.c_str());
            for (const auto& [kind, n] : sampler.peak_threads())
                std::printf("render.threads.%s %s %d\n", label.c_str(), kind.c_str(), n);
            std::printf("render.cost.%s fps %.2f frames/s\n", label.c_str(), fps);
            std::fflush(stdout);
        };
        if (puppeteer) costed("beginframe", bf_peer);
        if (puppeteer) costed("split", split_peer);
        costed("ours", [&] { return our_render(cfg, lib, -1, frames); });
        if (puppeteer) {
            const auto a = frame_hashes(cfg.job.output_path), b = frame_hashes(bf_out);
            size_t differ = 0;
            for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) differ += a[i] != b[i];
            std::printf("render.frames_vs_beginframe %zu of %zu differ (%zu vs %zu)\n", differ, b.size(), a.size(),
                        b.size());
        }
        std::error_code ec;
        fs::remove_all(tmp, ec);
        return 0;
    }

    std::vector<double> plain_fps, bf_fps, split_fps, auto_fps, one_fps, two_fps;
    for (int r = 1; r <= rounds; ++r) {
        const std::string load_before = load_average();
        double pl = 0, bf = 0, sp = 0;
        if (puppeteer && plain) plain_fps.push_back(pl = plain_peer());
        if (puppeteer) bf_fps.push_back(bf = bf_peer());
        const double ours = our_render(cfg, lib, 0, frames);
        auto_fps.push_back(ours);
        if (puppeteer) split_fps.push_back(sp = split_peer());
        const double two = our_render(cfg, lib, 2, frames);
        two_fps.push_back(two);
        // Last, so that its video is the one compared with the peer's.
        const double one = our_render(cfg, lib, 1, frames);
        one_fps.push_back(one);
        std::printf("render.round %d plain %.2f, beginframe %.2f, split %.2f | ours %.2f (one browser %.2f, two %.2f) "
                    "frames/s; load average %s before, %s after\n",
                    r, pl, bf, sp, ours, one, two, load_before.c_str(), load_average().c_str());
        std::fflush(stdout);
    }

    const double pl = median(plain_fps), bf = median(bf_fps), sp = median(split_fps);
    const double ours = median(auto_fps), one = median(one_fps), two = median(two_fps);
    const double raw = raw_capture_fps(cfg, track_prep, budget, lib);
    std::printf("render.plain_puppeteer_fps %.2f frames/s (median)\n", pl);
    std::printf("render.beginframe_puppeteer_fps %.2f frames/s (median)\n", bf);
    std::printf("render.beginframe_split_fps %.2f frames/s (median, two processes)\n", sp);
    std::printf("render.ours_fps %.2f frames/s (median, browsers chosen by the render)\n", ours);
    std::printf("render.one_browser_fps %.2f frames/s (median)\n", one);
    std::printf("render.two_browsers_fps %.2f frames/s (median)\n", two);
    std::printf("render.raw_capture_fps %.2f frames/s (move and grab, no waits, no encoder)\n", raw);
    bool ok = true;
    if (puppeteer) {
        auto ratio = [&](const char* name, double peer) {
            if (peer > 0)
                std::printf("render.ratio_vs_%s %.3f ours, %.3f one browser, %.3f two browsers\n", name, ours / peer,
                            one / peer, two / peer);
        };
        ratio("plain", pl);
        ratio("beginframe", bf);
        ratio("split", sp);
        const double best = std::max({pl, bf, sp});
        std::printf("render.ratio_vs_best %.3f (target >= %.1f)\n", best > 0 ? ours / best : 0.0, TARGET_BEST);
        ok = best > 0 && ours / best >= TARGET_BEST;
        // Same page, same calls: the frames must come out the same.
        const auto single = frame_hashes(cfg.job.output_path);  // the last render: one browser
        const auto theirs = frame_hashes(bf_out);
        size_t differ = 0;
        for (size_t i = 0; i < std::min(single.size(), theirs.size()); ++i) differ += single[i] != theirs[i];
        std::printf("render.frames_vs_beginframe %zu of %zu decoded frames differ (%zu vs %zu frames)\n", differ,
                    theirs.size(), single.size(), theirs.size());
        if (differ || single.size() != theirs.size()) ok = false;
    }
    // Where a frame's CPU goes, one browser: as the render was made before
    // (every frame drawn, previews made) and now.
    {
        set_env("LT_DRAW_ALL_FRAMES", "1");
        const double before = our_render(cfg, lib, 1, frames, true);
        const FrameCpu b = last_cpu;
        ::unsetenv("LT_DRAW_ALL_FRAMES");
        const double now = our_render(cfg, lib, 1, frames);
        const FrameCpu n = last_cpu;
        std::printf("render.cpu_per_frame before: %.0f ms this process + %.0f ms browser and ffmpeg (%.2f frames/s)\n",
                    b.self_ms, b.children_ms, before);
        std::printf("render.cpu_per_frame now:    %.0f ms this process + %.0f ms browser and ffmpeg (%.2f frames/s)\n",
                    n.self_ms, n.children_ms, now);
    }
    if (alpha) ok = bench_transparent(track, width, height, alpha_seconds, tmp) && ok;
    std::printf("render.machine load average %s at the end\n", load_average().c_str());
    std::error_code ec;
    fs::remove_all(tmp, ec);
    return ok ? 0 : 1;
}
