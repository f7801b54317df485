#include "core/animator/render.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/animator/frame_call.h"
#include "core/animator/map_capture.h"
#include "core/animator/map_ready.h"
#include "core/animator/multi_render.h"
#include "core/animator/overlays.h"
#include "core/animator/track_prep.h"
#include "core/maps/tile_prefetch.h"
#include "core/media/capture.h"
#include "core/media/encoder.h"
#include "core/media/output_file.h"
#include "core/media/render_scale.h"
#include "core/media/scaffold.h"
#include "core/pages/page_protocol.h"
#include "base/cores.h"
#include "base/messages.h"
#include "base/page_text.h"
#include "base/text.h"
#include "base/token.h"

namespace lt::animator {

namespace {

namespace fs = std::filesystem;
namespace route = pages::route;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int PREWARM_SAMPLES = 12;
// Mapbox styles keep streaming tiles and fonts after the first idle; the
// offline style has nothing left to load once the page is ready.
constexpr auto SETTLE_MAPBOX = 3000ms;
constexpr auto SETTLE_OFFLINE = 300ms;
// The first frame also pays for the first tile and glyph loads.
constexpr auto FIRST_FRAME_EXTRA = 400ms;
constexpr int BLACK_FRAMES = 3;  // frames of a browser that get the black-frame test
// Begin-frame capture: draws of one frame until it goes idle. Each waits
// for what it needs first (at most 5 s), so this also bounds a frame whose
// tiles never come.
constexpr int MAX_DRAWS = 8;
// Two browsers pay for a second start and page load; below this many
// frames that costs more than the second core gains.
constexpr int SPLIT_MIN_FRAMES = 240;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool env_set(const char* name) {
    auto v = lt::env(name);
    return v && !v->empty();
}

std::string gpu_renderer(platform::Page& page) {
    try {
        Json r = page.evaluate(pages::call(route::GL_RENDERER));
        return r.is_string() ? r.get<std::string>() : "unknown";
    } catch (const platform::CallInterrupted&) {
        throw;
    } catch (...) {
        return "unknown";
    }
}

// How many browsers share the frames: LT_RENDER_BROWSERS (1 to 4) when set,
// else two for renders with enough frames on a process with a second core.
// On two cores a third browser, even with one rasteriser thread each, made
// 7 % fewer frames per second than two: the draws of two already fill them.
int browser_count(int total_frames) {
    if (auto v = lt::env("LT_RENDER_BROWSERS"); v && !v->empty()) return std::clamp(std::atoi(v->c_str()), 1, 4);
    if (usable_cores() < 2) return 1;
    return total_frames >= SPLIT_MIN_FRAMES ? 2 : 1;
}

// The software rasteriser's worker threads per browser: the cores this
// process may use, shared by its browsers. Left to itself it starts one per
// CPU of the machine; on fewer cores the idle ones wait by spinning and take
// the cores from the draws. LT_RASTER_THREADS sets the count (0: the
// rasteriser's own choice) for comparisons.
int rasteriser_threads(int browsers) {
    if (auto v = lt::env("LT_RASTER_THREADS"); v && !v->empty()) return std::max(0, std::atoi(v->c_str()));
    return std::max(1, usable_cores() / std::max(1, browsers));
}

// The frames [first, last) one browser draws.
struct FrameRange {
    int first = 0;
    int last = 0;
};

// A frame costs more the more of the track it shows drawn (the line with its
// glow and shadow): split by frame count, the browser with the second half
// of the default video finished 8 % after the first, which this much extra
// cost for the whole line explains.
constexpr double DRAWN_LINE_COST = 0.15;

// Contiguous parts of [first, last), one per browser, of about equal
// estimated drawing cost.
std::vector<FrameRange> split_frames(int first, int last, int browsers, const FrameBudget& budget) {
    std::vector<double> cumulative{0.0};
    const double span = std::max<double>(1.0, static_cast<double>(budget.trim.end) - budget.trim.start);
    for (int f = first; f < last; ++f) {
        const double drawn = (static_cast<double>(_idx_at_frame(f, budget)) - budget.trim.start) / span;
        cumulative.push_back(cumulative.back() + 1.0 + DRAWN_LINE_COST * std::clamp(drawn, 0.0, 1.0));
    }
    std::vector<FrameRange> parts;
    int at = first;
    for (int i = 0; i < browsers; ++i) {
        int end = last;
        if (i + 1 < browsers) {
            const double goal = cumulative.back() * (i + 1) / browsers;
            const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), goal);
            end = first + static_cast<int>(it - cumulative.begin());
            // Every browser gets a frame at least, and leaves one to each after it.
            end = std::clamp(end, at + 1, last - (browsers - 1 - i));
        }
        parts.push_back({at, end});
        at = end;
    }
    return parts;
}

// One route render: the prepared track and page, and the phases that use
// them. Phases marked "per browser" run once for each browser, at the same
// time on threads of their own when the frames are split.
class RouteRender {
public:
    RouteRender(const AnimatorConfig& cfg, media::RenderScaffold& run, const MapboxGlAssets& assets)
        : cfg_(cfg), run_(run), log_(*run.log()), assets_(assets) {}


    std::string render();

private:
    struct Lane {
        media::RenderLane* browser = nullptr;
        FrameRange frames;
        fs::path output;
        std::optional<CameraPlanner> planner;
        PaddingTracker padding;
        bool faithful = false;
        Json faithful_cams;
        // The picture of the frame drawn last and what it showed: a frame
        // that shows the same gets it again without a draw.
        std::string last_key;
        std::string last_bytes;
        RenderTiming timing;
    };

    // A browser that starts later in the video first draws the frame before
    // its own, unrecorded: what the page carries from one frame to the next
    // (label placement, the line's last piece) is then where the single
    // loop has it, and its first frame comes out the same.
    static int warmup_frame(const Lane& lane) { return lane.frames.first > 0 ? lane.frames.first - 1 : 0; }

    void prepare();
    void open_map(Lane& lane);
    void plan_camera(Lane& lane);
    void prefetch_map(Lane& lane);
    void prewarm_tiles(Lane& lane);
    void start_encoder(Lane& lane);
    void prepare_faithful_camera(Lane& lane);
    void draw_frames(Lane& lane);
    void keep_calls();
    std::string draw_frame(Lane& lane, const FrameCall& call);
    std::string grab_drawn_frame(Lane& lane, int frame);
    std::string defend_black_frame(Lane& lane, int frame, std::string bytes);
    void frame_done(Lane& lane, int frame, std::string bytes);
    std::string finish();
    void finish_part();
    void report_progress();

    // Progress comes from the render's own thread only: the job's callbacks
    // need not be safe on the helper threads.
    void emit(const Lane& lane, double fraction, const std::string& text) {
        if (lane.browser && lane.browser->index() == 0) run_.progress(fraction, text);
    }

    const AnimatorConfig& cfg_;
    media::RenderScaffold& run_;
    spdlog::logger& log_;
    MapboxGlAssets assets_;
    bool offline_ = false;
    bool timing_ = false;
    bool reuse_frames_ = true;
    int preview_every_ = 1;
    PreparedTrack track_;
    FrameBudget budget_;
    std::string html_;
    media::FrameGrabSettings grab_;
    media::EncodeSettings enc_;
    fs::path ffmpeg_;
    std::vector<Lane> lanes_;
    std::atomic<int> frames_done_{0};
    int frames_reported_ = -1;
    // LT_KEEP_FRAME_CALLS: the page calls of the render, for benchmarks that
    // drive the same page another way.
    std::string keep_calls_path_;
    std::mutex calls_mu_;
    Json kept_prewarm_ = Json::array();
    std::map<int, std::string> kept_frames_;
    std::map<int, std::string> kept_drawable_;
    std::pair<int, int> span_{0, 0};  // the frames this render draws
};

std::string RouteRender::render() {
    prepare();

    // Each browser draws a contiguous part of the video into a segment of
    // its own; the segments are joined without re-encoding. A part of a
    // video draws only its own range of the plan the same way.
    if (cfg_.job.frames) span_ = resolve_frame_span(*cfg_.job.frames, budget_.total_frames);
    else span_ = {0, budget_.total_frames};
    const int total = span_.second - span_.first;
    const int browsers = std::clamp(browser_count(total), 1, std::max(1, total));
    lanes_.resize(browsers);
    const std::vector<FrameRange> parts = split_frames(span_.first, span_.second, browsers, budget_);
    for (int i = 0; i < browsers; ++i) {
        lanes_[i].frames = parts[i];
        if (browsers == 1 && !cfg_.job.frames) {
            lanes_[i].output = cfg_.job.output_path;
        } else {
            lanes_[i].output = media::unfinished_path(cfg_.job.output_path, "seg" + std::to_string(i));
            run_.temporary_file(lanes_[i].output);
        }
    }
    if (browsers > 1) log_.info("Frames auf {} Browser verteilt", browsers);

    run_.run_lanes(
        browsers,
        [&](int i) {
            Lane& lane = lanes_[i];
            // With LT_RENDER_TIMING: when each phase of each browser ended,
            // counted from the start of the render (where a split loses).
            auto phase = [&, t0 = Clock::now()](const char* name) {
                if (timing_) log_.warn("⏱ Browser {}: {} fertig nach {:.2f}s", i + 1, name, since(t0));
            };
            open_map(lane);
            phase("Karte bereit");
            plan_camera(lane);
            prefetch_map(lane);
            prewarm_tiles(lane);
            phase("Tile-Cache vorgewärmt");
            start_encoder(lane);
            prepare_faithful_camera(lane);
            draw_frames(lane);
            phase("Frames gezeichnet");
        },
        [&] { report_progress(); });
    keep_calls();
    return finish();
}

void RouteRender::keep_calls() {
    if (keep_calls_path_.empty()) return;
    Json frames = Json::array();
    for (const auto& [frame, script] : kept_frames_) frames.push_back(script);
    Json drawable = Json::array();
    for (const auto& [frame, script] : kept_drawable_) drawable.push_back(script);
    Json calls = {{"prewarm", kept_prewarm_}, {"frames", frames}, {"begin_frames", drawable}};
    try {
        write_file_atomic(keep_calls_path_, calls.dump(1));
    } catch (const std::exception& e) {
        log_.warn("Seitenaufrufe nicht gespeichert ({}): {}", keep_calls_path_, e.what());
    }
}

// Reads and prepares the track, the frame plan and the page.
void RouteRender::prepare() {
    const bool transparent = cfg_.output.transparent_background;
    offline_ = map_style_is_offline(cfg_.map.style);
    run_.progress(0.0, "Lade GPX-Datei …");
    // The offline style draws without Mapbox, so a missing token is fine there.
    if (!transparent && !offline_ && !is_public_token(cfg_.job.mapbox_token))
        log_.warn("Mapbox-Token fehlt oder ungültig — Mapbox-Render wird fehlschlagen.");

    track_ = prepare_track(cfg_);
    html_ = _make_html(cfg_, track_.points, track_.cum_dist, track_.cum_time, track_.totals, track_.bbox, assets_);
    if (auto keep = lt::env("LT_KEEP_PAGE"); keep && !keep->empty()) {
        try {
            write_file_atomic(*keep, html_);
            log_.info("Render-Seite gespeichert: {}", *keep);
        } catch (const std::exception& e) {
            log_.warn("Render-Seite nicht gespeichert ({}): {}", *keep, e.what());
        }
    }
    budget_ = frame_budget(cfg_, track_.points.size());
    timing_ = env_set("LT_RENDER_TIMING");
    // LT_DRAW_ALL_FRAMES=1 draws even the frames that repeat the one before
    // (comparisons of the decoded frames).
    reuse_frames_ = !env_set("LT_DRAW_ALL_FRAMES");
    if (auto keep = lt::env("LT_KEEP_FRAME_CALLS"); keep && !keep->empty()) keep_calls_path_ = *keep;
    preview_every_ = media::preview_interval(cfg_.output.fps);
    grab_ = {cfg_.output.width, cfg_.output.height, transparent, cfg_.encoding.frame_format, cfg_.encoding.jpeg_quality};

    enc_ = encode_settings(cfg_);
    ffmpeg_ = media::find_ffmpeg();
}

// Per browser: launches it, loads the page and waits until the map is ready.
void RouteRender::open_map(Lane& lane) {
    media::PageSpec spec;
    spec.html = html_;
    spec.width = cfg_.output.width;
    spec.height = cfg_.output.height;
    spec.transparent = cfg_.output.transparent_background;
    // One draw per video frame instead of the several a freely drawing page
    // makes while the loop waits for it. LT_BEGIN_FRAMES=0 keeps the page
    // drawing freely (comparisons, a browser build that misbehaves).
    auto begin_frames = lt::env("LT_BEGIN_FRAMES");
    spec.begin_frames = !(begin_frames && *begin_frames == "0");
    spec.rasteriser_threads = rasteriser_threads(static_cast<int>(lanes_.size()));
    lane.browser = &run_.open_lane(spec);
    emit(lane, 0.02, fmt::format("Karte laden ({}) …", cfg_.map.style));

    MapReadyOptions ready;
    // The transparent page fetches nothing and has no signs.
    ready.offline = offline_ || cfg_.output.transparent_background;
    ready.wait_for_signs =
        !cfg_.output.transparent_background && cfg_.markers.signs_show && cfg_.markers.signs.is_array() && !cfg_.markers.signs.empty();
    ready.settle = cfg_.output.transparent_background ? 0ms : offline_ ? SETTLE_OFFLINE : SETTLE_MAPBOX;
    ready.not_ready_warning = "Map wurde innerhalb von 30s nicht ready — render läuft trotzdem weiter.";
    ready.secret = cfg_.job.mapbox_token;
    wait_until_map_ready(run_, lane.browser->page(), ready);
}

// Per browser: the camera planner from the page's initial view. A browser
// that starts later in the video replays the frames before its first, so
// the followed position (inertia) and the padding state are where the
// single loop would have them.
void RouteRender::plan_camera(Lane& lane) {
    const MapView view = read_initial_view(lane.browser->page(), track_.bbox, log_);
    const double dsf = media::_render_dsf(cfg_.output.width, cfg_.output.height);
    const double zoom_shift = cfg_.camera.zoom_correction - std::log2(dsf);
    lane.planner.emplace(cfg_, track_.points, budget_, timeline::LonLat{view.lon, view.lat}, view.zoom, zoom_shift);
    for (int frame = 0; frame < warmup_frame(lane); ++frame) {
        const CameraFrame cam = lane.planner->frame(timeline_progress(frame, budget_.total_frames),
                                                    _idx_at_frame(frame, budget_));
        lane.padding.update(cam.position, cam.zoom);
    }
}

// Per browser: fetches every tile of the network its frames need into the
// tile cache, so no frame waits on the network.
void RouteRender::prefetch_map(Lane& lane) {
    std::vector<maps::TileSource> remote;
    for (const auto* s : {&cfg_.job.offline_map, &cfg_.job.offline_terrain})
        if (s->remote && !s->empty()) remote.push_back(*s);
    if (remote.empty() || cfg_.output.transparent_background) return;
    const double dsf = media::_render_dsf(cfg_.output.width, cfg_.output.height);
    std::vector<maps::MapView> views;
    for (int frame = lane.frames.first; frame < lane.frames.last; ++frame) {
        const CameraFrame c = lane.planner->still(timeline_progress(frame, budget_.total_frames), _idx_at_frame(frame, budget_));
        views.push_back({c.lon, c.lat, c.zoom, c.pitch, c.bearing, static_cast<int>(cfg_.output.width / dsf),
                         static_cast<int>(cfg_.output.height / dsf)});
    }
    const maps::PrefetchReport r = maps::prefetch_tiles(
        remote, views,
        [&](int done, int total) {
            emit(lane, 0.03, Msg("render.map_loading", {{"done", std::to_string(done)}, {"total", std::to_string(total)}}).de());
        },
        [&] { run_.check_cancel(); });
    log_.info("Karte geladen: {} Kacheln in {:.1f}s ({:.0f} Kacheln/s)", r.tiles, r.seconds,
              r.seconds > 0 ? r.tiles / r.seconds : 0.0);
}

// Per browser: visits views spread over the part of the video the browser
// draws, so the browser's tile cache holds what the frames need.
void RouteRender::prewarm_tiles(Lane& lane) {
    if (cfg_.output.transparent_background) return;
    const size_t n_points = track_.points.size();
    const int total = budget_.total_frames;
    const double t_first = timeline_progress(lane.frames.first, total);
    const double t_last = timeline_progress(std::max(lane.frames.first, lane.frames.last - 1), total);
    Json samples = Json::array();
    for (int i = 0; i < PREWARM_SAMPLES; ++i) {
        const double t = i / static_cast<double>(PREWARM_SAMPLES - 1);
        // The samples next to the browser's part belong to it too.
        const double step = 1.0 / (PREWARM_SAMPLES - 1);
        if (t < t_first - step || t > t_last + step) continue;
        size_t idx = n_points ? std::min(static_cast<size_t>(std::floor(t * static_cast<double>(n_points - 1))),
                                         n_points - 1)
                              : 0;
        CameraFrame c = lane.planner->still(t, idx);
        samples.push_back(Json::array({c.bearing, c.lon, c.lat, c.zoom, c.pitch}));
    }
    emit(lane, 0.04, fmt::format("Tile-Cache vorwärmen ({} Stützstellen) …", samples.size()));
    if (!keep_calls_path_.empty() && lane.frames.first == 0) {
        std::lock_guard lock(calls_mu_);
        kept_prewarm_ = samples;
    }
    try {
        lane.browser->page().call(pages::global(route::PREWARM_TILES), samples, platform::Millis(180000));
    } catch (const platform::CallInterrupted&) {
        throw;
    } catch (const std::exception& e) {
        log_.warn("Tile-Cache-Prewarm fehlgeschlagen, fahre fort: {}", redact_secrets(e.what(), cfg_.job.mapbox_token));
    }
    if (!offline_) check_map_faults(lane.browser->page());
}

// Per browser: ffmpeg for the browser's part, at a lower priority.
void RouteRender::start_encoder(Lane& lane) {
    emit(lane, 0.05, "Karte bereit, rendere Frames …");
    media::EncodeSettings enc = enc_;
    // A segment is joined later; the joined file gets the index up front.
    enc.faststart = lanes_.size() == 1;
    lane.browser->start_encoder(media::route_encoder_command(ffmpeg_, enc, lane.output), lane.output);
}

// Per browser: the decoupled keyframe camera captures its exact poses.
void RouteRender::prepare_faithful_camera(Lane& lane) {
    const Json cams = faithful_cameras(cfg_, budget_, *lane.planner);
    if (cams.is_null()) return;
    lane.browser->page().call(pages::global(route::PREPARE_FAITHFUL), cams, platform::Millis(120000));
    lane.faithful = true;
    lane.faithful_cams = cams;
    if (timing_) log_.info("🎥 entkoppelte FreeCamera aktiv ({} Keyframes)", cams.size());
}

// Per browser: the frame loop over its part of the video.
void RouteRender::draw_frames(Lane& lane) {
    platform::Page& page = lane.browser->page();
    // From here on the loop decides when the page draws.
    lane.browser->stop_pump();
    if (timing_)
        log_.warn("⏱ RENDER-TIMING aktiv | GPU-Renderer: {} | {}x{} @ {}fps | {} Frames{}", gpu_renderer(page),
                  cfg_.output.width, cfg_.output.height, cfg_.output.fps, lane.frames.last - lane.frames.first,
                  lane.browser->begin_frames() ? " | Begin-Frames" : "");

    // The page starts unpadded; a browser that starts later in the video
    // applies the padding its replayed frames left.
    // Signs fade by their anchor, which runs on through the intro and hold.
    const bool signs = cfg_.markers.signs.is_array() && !cfg_.markers.signs.empty() &&
                       !cfg_.output.transparent_background;
    std::optional<std::array<double, 2>> shift;
    if (lane.padding.applied() != std::array<double, 2>{0.0, 0.0}) shift = lane.padding.applied();

    for (int frame = warmup_frame(lane); frame < lane.frames.last; ++frame) {
        run_.check_cancel();
        const CameraFrame cam =
            lane.planner->frame(timeline_progress(frame, budget_.total_frames), _idx_at_frame(frame, budget_));
        if (auto s = lane.padding.update(cam.position, cam.zoom)) shift = s;
        // The transparent page has no map to pad.
        if (shift && cfg_.output.transparent_background) shift.reset();
        const bool padded = shift.has_value();
        if (shift) {
            ignore_page_failure([&] {
                Json size = page.evaluate(pages::call(route::MAP_CANVAS_SIZE));
                double cw = size.is_array() && size[0].is_number() ? size[0].get<double>() : 0.0;
                double ch = size.is_array() && size[1].is_number() ? size[1].get<double>() : 0.0;
                MapPadding pad = padding_for_shift((*shift)[0], (*shift)[1], cw > 0 ? cw : cfg_.output.width,
                                                   ch > 0 ? ch : cfg_.output.height);
                page.evaluate(padding_script(pad));
            });
            shift.reset();
        }
        const FrameCall call = frame_call(cfg_, budget_, frame, cam, lane.faithful);
        std::string key = frame_picture_key(call, lane.faithful_cams, signs);
        if (!keep_calls_path_.empty()) {
            std::lock_guard lock(calls_mu_);
            kept_frames_[frame] = frame_script(call, FrameWait::drawn);
            kept_drawable_[frame] = frame_script(call, FrameWait::drawable);
        }
        // The frame before a later browser's first is drawn, not recorded.
        const bool recorded = frame >= lane.frames.first;
        if (recorded && !padded && reuse_frames_ && key == lane.last_key && !lane.last_bytes.empty()) {
            ++lane.timing.reused;
            frame_done(lane, frame, lane.last_bytes);
            continue;
        }
        std::string bytes = draw_frame(lane, call);
        lane.last_key = std::move(key);
        lane.last_bytes = bytes;
        if (recorded) frame_done(lane, frame, std::move(bytes));
    }
    if (timing_) log_.warn("{}", timing_report(lane.timing, cfg_.output.width, cfg_.output.height, cfg_.output.fps));
}

// Draws `frame` and returns its picture, complete: every tile and source
// loaded, nothing moving.
std::string RouteRender::draw_frame(Lane& lane, const FrameCall& call) {
    platform::Page& page = lane.browser->page();
    RenderTiming& tm = lane.timing;
    const int frame = call.frame;
    const bool begin_frames = lane.browser->begin_frames();
    auto t0 = Clock::now();
    page.evaluate(frame_script(call, begin_frames ? FrameWait::drawable : FrameWait::drawn));
    if (!begin_frames && frame == warmup_frame(lane)) {
        run_.sleep(FIRST_FRAME_EXTRA);
        ignore_page_failure([&] { page.evaluate(pages::call(route::WAIT_FOR_RENDER)); });
    }
    tm.wait += since(t0);

    std::string bytes;
    if (begin_frames) {
        t0 = Clock::now();
        bytes = grab_drawn_frame(lane, frame);
        tm.shot += since(t0);
    } else {
        // Tile check. The offline style and the transparent page have no
        // tiles to wait for.
        t0 = Clock::now();
        if (!offline_ && !cfg_.output.transparent_background) retry_missing_tiles(run_, page, TileLine::video, frame + 1);
        tm.tiles += since(t0);
        t0 = Clock::now();
        bytes = media::_grab_frame(page, grab_);
        tm.shot += since(t0);
    }
    t0 = Clock::now();
    bytes = defend_black_frame(lane, frame, std::move(bytes));
    tm.shot += since(t0);
    return bytes;
}

// Begin frames: the draw asked for by __markFrame happens in the begin frame
// that also returns its picture. A draw that did not go idle (a tile came
// late, a source was still being cut into tiles) is taken again once what it
// lacked has loaded.
std::string RouteRender::grab_drawn_frame(Lane& lane, int frame) {
    platform::Page& page = lane.browser->page();
    std::string bytes;
    for (int draw = 1;; ++draw) {
        ++lane.timing.draws;
        std::string shot = media::_grab_frame(page, grab_);
        if (!shot.empty()) bytes = std::move(shot);
        bool done = false;
        ignore_page_failure([&] { done = page.evaluate(pages::call(route::FRAME_DONE)) == Json(true); });
        if (done && !bytes.empty()) return bytes;
        if (draw >= MAX_DRAWS) {
            if (bytes.empty()) throw RenderError(Msg("render.no_frame_image", {{"frame", std::to_string(frame + 1)}}));
            log_.info("Frame {}: nach {} Zeichnungen nicht vollständig — nehme ihn so", frame + 1, draw);
            return bytes;
        }
        auto t0 = Clock::now();
        page.evaluate(redraw_script());
        lane.timing.tiles += since(t0);
    }
}

// A browser's first frames can come out black while its drawing buffer is
// still being set up: repaint and take them again.
std::string RouteRender::defend_black_frame(Lane& lane, int frame, std::string bytes) {
    if (cfg_.output.transparent_background || frame - lane.frames.first >= BLACK_FRAMES) return bytes;
    platform::Page& page = lane.browser->page();
    const auto line = [&](int k, double ratio) {
        return fmt::format("Frame {}: ~{}% schwarz (Buffer eingefroren) — triggerRepaint + neu greifen ({}/{}) …",
                           frame + 1, static_cast<int>(ratio * 100.0), k, BLACK_RETRIES);
    };
    const auto regrab = [&] {
        if (lane.browser->begin_frames()) {
            page.evaluate(redraw_script());
            return grab_drawn_frame(lane, frame);
        }
        ignore_page_failure([&] { page.evaluate(pages::call(route::WAIT_FOR_RENDER)); });
        return media::_grab_frame(page, grab_);
    };
    return animator::defend_black_frame(run_, page, std::move(bytes), line, regrab);
}

// Hands the picture to the encoder and the preview thread and counts it.
void RouteRender::frame_done(Lane& lane, int frame, std::string bytes) {
    RenderTiming& tm = lane.timing;
    if (run_.previews_wanted() && frame % preview_every_ == 0) run_.offer_preview(bytes);
    auto t0 = Clock::now();
    lane.browser->encoder().push(std::move(bytes));
    tm.write += since(t0);
    if (frame == lane.frames.first) tm.first_frame = tm.wait + tm.tiles + tm.shot + tm.write;
    tm.frames = frame - lane.frames.first + 1;
    ++frames_done_;
    if (lane.browser->index() == 0) report_progress();
}

// A part: its segments joined, then tagged with the plan and its range.
void RouteRender::finish_part() {
    fs::path drawn = lanes_.front().output;
    if (lanes_.size() > 1) {
        drawn = media::unfinished_path(cfg_.job.output_path, "drawn");
        run_.temporary_file(drawn);
        std::vector<fs::path> segments;
        for (const auto& lane : lanes_) segments.push_back(lane.output);
        media::join_segments(ffmpeg_, segments, enc_.codec, drawn);
    }
    PartInfo info{plan_hash(cfg_, budget_.total_frames), span_.first, span_.second, budget_.total_frames, enc_.codec};
    tag_part(ffmpeg_, drawn, cfg_.job.output_path, info);
    log_.info("Teil {}:{} von {} Frames geschrieben (Plan {})", span_.first, span_.second, budget_.total_frames, info.plan);
}

void RouteRender::report_progress() {
    const int done = frames_done_;
    if (done == frames_reported_) return;
    frames_reported_ = done;
    const int total = span_.second - span_.first;
    run_.progress(0.05 + 0.87 * done / total, fmt::format("Frame {} / {}", done, total));
}

// Waits for the encoders and joins the segments of a split render.
std::string RouteRender::finish() {
    run_.stop_previews();
    run_.progress(0.92, "ffmpeg finalisiert (+faststart, kann etwas dauern) …");
    auto t0 = Clock::now();
    for (auto& lane : lanes_) lane.browser->encoder().finish();
    for (auto& lane : lanes_) lane.browser->release(false);
    if (timing_) log_.warn("⏱ Encoder beendet, Browser geschlossen: {:.2f}s", since(t0));
    t0 = Clock::now();
    if (cfg_.job.frames) {
        finish_part();
    } else if (lanes_.size() > 1) {
        std::vector<fs::path> segments;
        for (const auto& lane : lanes_) segments.push_back(lane.output);
        media::join_segments(ffmpeg_, segments, enc_.codec, cfg_.job.output_path);
        std::error_code ec;
        log_.info("Segmente verbunden: {} ({:.1f} MB)", cfg_.job.output_path,
                  static_cast<double>(fs::file_size(cfg_.job.output_path, ec)) / 1e6);
        if (timing_) log_.warn("⏱ Segmente verbunden: {:.2f}s", since(t0));
    }
    run_.progress(1.0, "Fertig.");
    return cfg_.job.output_path;
}

}  // namespace

std::string timing_report(const RenderTiming& t, int width, int height, int fps) {
    const double total = t.wait + t.tiles + t.shot + t.write;
    const int frames = std::max(1, t.frames);
    std::string out;
    out += "\n";
    out += "════════ RENDER-TIMING-REPORT ════════\n";
    out += fmt::format("Frames gemessen: {}  |  Auflösung: {}x{} @ {}fps\n", t.frames, width, height, fps);
    out += fmt::format("Gesamt-Render-Zeit (nur Frame-Loop): {:.1f}s  →  {:.0f} ms/Frame im Schnitt\n", total,
                       total / frames * 1000.0);
    out += fmt::format("Frame 0 (mit Erst-Tile-Last): {:.2f}s\n", t.first_frame);
    if (t.reused > 0)
        out += fmt::format("Frames ohne Änderung, Bild wiederverwendet: {}\n", t.reused);
    if (t.draws > 0)
        out += fmt::format("Begin-Frame-Zeichnungen: {} ({:.2f} pro Frame)\n", t.draws,
                           static_cast<double>(t.draws) / frames);
    out += "── Phasen (Summe / Anteil / ø pro Frame) ──\n";
    const std::pair<const char*, double> phases[] = {
        {"Kamera+Render-Settle (waitForRender)", t.wait},
        {"Tile-Warten/Retries (areTilesLoaded)", t.tiles},
        {"Screenshot (PNG-Encode+Transfer)", t.shot},
        {"An ffmpeg pipen", t.write},
    };
    for (const auto& [label, sum] : phases) {
        const double share = total > 0 ? sum / total * 100.0 : 0.0;
        out += fmt::format("  {:<40} {:>7.1f}s  {:>5.1f}%  {:>6.0f} ms\n", label, sum, share, sum / frames * 1000.0);
    }
    std::string rule;
    for (int i = 0; i < 38; ++i) rule += "═";
    out += rule;
    return out;
}

std::string render(const AnimatorConfig& cfg, const media::RenderCallbacks& callbacks) {
    // Refused before anything starts: the transparent page has neither the
    // tours' layers nor a camera to fly between them.
    if (cfg.tours.tracks.size() >= 2 && cfg.output.transparent_background) throw RenderError(MULTI_TRACK_TRANSPARENT_REFUSED);
    const bool multi = cfg.tours.tracks.size() >= 2;
    media::ScaffoldOptions so;
    so.log_name = cfg.job.log_name.empty() ? "animator.render" : cfg.job.log_name;
    so.secret = cfg.job.mapbox_token;
    if (multi) so.cancel_log_line = "Multi-Track-Render abgebrochen — ffmpeg beenden + Output löschen.";
    media::RenderScaffold run(callbacks, so);
    const MapboxGlAssets assets = map_library_of(cfg);
    if (multi) {
        if (!map_style_is_offline(cfg.map.style) && !is_public_token(cfg.job.mapbox_token))
            run.log()->warn("Mapbox-Token fehlt oder ungültig — Mapbox-Render wird fehlschlagen.");
        return run.run([&] { return _render_multi(cfg, run, assets); });
    }
    RouteRender route(cfg, run, assets);
    return run.run([&] { return route.render(); });
}

}  // namespace lt::animator
