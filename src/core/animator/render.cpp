#include "core/animator/render.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/animator/map_ready.h"
#include "core/animator/multi_render.h"
#include "core/animator/overlays.h"
#include "core/animator/track_prep.h"
#include "core/media/capture.h"
#include "core/media/encoder.h"
#include "core/media/output_file.h"
#include "core/media/render_scale.h"
#include "core/media/scaffold.h"
#include "base/page_text.h"
#include "base/text.h"
#include "base/token.h"

namespace lt::animator {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int PREWARM_SAMPLES = 12;
// Mapbox styles keep streaming tiles and fonts after the first idle; the
// offline style has nothing left to load once the page is ready.
constexpr auto SETTLE_MAPBOX = 3000ms;
constexpr auto SETTLE_OFFLINE = 300ms;
// The first frame also pays for the first tile and glyph loads.
constexpr auto FIRST_FRAME_EXTRA = 400ms;
constexpr int TILE_RETRIES = 3;
constexpr auto TILE_RETRY_WAIT = 2000ms;
constexpr int BLACK_FRAMES = 3;  // frames of a browser that get the black-frame test
constexpr int BLACK_RETRIES = 6;
constexpr double BLACK_LIMIT = 0.05;
constexpr auto REPAINT_WAIT = 500ms;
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

std::string n(double v) { return js_number(v); }

// Runs a page call whose failure must not stop the render; a cancel still
// ends it.
template <class F>
void ignore_failure(F&& f) {
    try {
        f();
    } catch (const platform::CallInterrupted&) {
        throw;
    } catch (...) {
    }
}

std::string gpu_renderer(platform::Page& page) {
    try {
        Json r = page.evaluate(
            "(() => { const gl = map.getCanvas().getContext('webgl2') || map.getCanvas().getContext('webgl');"
            " if (!gl) return 'unknown';"
            " const ext = gl.getExtension('WEBGL_debug_renderer_info');"
            " return String(ext ? gl.getParameter(ext.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER)); })()");
        return r.is_string() ? r.get<std::string>() : "unknown";
    } catch (const platform::CallInterrupted&) {
        throw;
    } catch (...) {
        return "unknown";
    }
}

// How many browsers share the frames: LT_RENDER_BROWSERS (1 or 2) when set,
// else two for long renders on a machine with a second core.
int browser_count(int total_frames) {
    if (auto v = lt::env("LT_RENDER_BROWSERS"); v && !v->empty()) return *v == "2" ? 2 : 1;
    if (std::thread::hardware_concurrency() < 2) return 1;
    return total_frames >= SPLIT_MIN_FRAMES ? 2 : 1;
}

// The frames [first, last) one browser draws.
struct FrameRange {
    int first = 0;
    int last = 0;
};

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
        RenderTiming timing;
    };

    void prepare();
    void open_map(Lane& lane);
    void plan_camera(Lane& lane);
    void prewarm_tiles(Lane& lane);
    void start_encoder(Lane& lane);
    void prepare_faithful_camera(Lane& lane);
    void draw_frames(Lane& lane);
    std::string frame_script(const Lane& lane, int frame, double p, const CameraFrame& cam, bool wait_for_draw) const;
    void keep_calls();
    std::string draw_frame(Lane& lane, int frame, const CameraFrame& cam, double p);
    std::string grab_drawn_frame(Lane& lane, int frame);
    std::string defend_black_frame(Lane& lane, int frame, std::string bytes);
    void frame_done(Lane& lane, int frame, std::string bytes);
    std::string finish();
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
    bool overlay_timing_ = false;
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
};

std::string RouteRender::render() {
    prepare();

    // Each browser draws a contiguous part of the video into a segment of
    // its own; the segments are joined without re-encoding.
    const int total = budget_.total_frames;
    const int browsers = browser_count(total);
    lanes_.resize(browsers);
    for (int i = 0; i < browsers; ++i) {
        lanes_[i].frames = {total * i / browsers, total * (i + 1) / browsers};
        if (browsers == 1) {
            lanes_[i].output = cfg_.output_path;
        } else {
            lanes_[i].output = media::unfinished_path(cfg_.output_path, "seg" + std::to_string(i));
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
    Json calls = {{"prewarm", kept_prewarm_}, {"frames", frames}};
    try {
        write_file_atomic(keep_calls_path_, calls.dump(1));
    } catch (const std::exception& e) {
        log_.warn("Seitenaufrufe nicht gespeichert ({}): {}", keep_calls_path_, e.what());
    }
}

// Reads and prepares the track, the frame plan and the page.
void RouteRender::prepare() {
    const bool transparent = cfg_.transparent_background;
    offline_ = map_style_is_offline(cfg_.map_style);
    run_.progress(0.0, "Lade GPX-Datei …");
    // The offline style draws without Mapbox, so a missing token is fine there.
    if (!transparent && !offline_ && !is_public_token(cfg_.mapbox_token))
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
    if (auto keep = lt::env("LT_KEEP_FRAME_CALLS"); keep && !keep->empty()) keep_calls_path_ = *keep;
    overlay_timing_ = _overlay_has_timing(cfg_);
    preview_every_ = media::preview_interval(cfg_.fps);
    grab_ = {cfg_.width, cfg_.height, transparent, cfg_.frame_format, cfg_.jpeg_quality};

    enc_.codec = to_lower(cfg_.codec);
    if (enc_.codec.empty()) enc_.codec = "h264";
    enc_.transparent_background = transparent;
    enc_.frame_format = cfg_.frame_format;
    enc_.encoder_preset = cfg_.encoder_preset;
    enc_.crf = cfg_.crf;
    enc_.fps = cfg_.fps;
    ffmpeg_ = media::find_ffmpeg();
}

// Per browser: launches it, loads the page and waits until the map is ready.
void RouteRender::open_map(Lane& lane) {
    media::PageSpec spec;
    spec.html = html_;
    spec.width = cfg_.width;
    spec.height = cfg_.height;
    spec.transparent = cfg_.transparent_background;
    // One draw per video frame instead of the several a freely drawing page
    // makes while the loop waits for it. LT_BEGIN_FRAMES=0 keeps the page
    // drawing freely (comparisons, a browser build that misbehaves).
    auto begin_frames = lt::env("LT_BEGIN_FRAMES");
    spec.begin_frames = !(begin_frames && *begin_frames == "0");
    lane.browser = &run_.open_lane(spec);
    emit(lane, 0.02, fmt::format("Karte laden ({}) …", cfg_.map_style));

    MapReadyOptions ready;
    // The transparent page fetches nothing and has no signs.
    ready.offline = offline_ || cfg_.transparent_background;
    ready.wait_for_signs =
        !cfg_.transparent_background && cfg_.signs_show && cfg_.signs.is_array() && !cfg_.signs.empty();
    ready.settle = cfg_.transparent_background ? 0ms : offline_ ? SETTLE_OFFLINE : SETTLE_MAPBOX;
    ready.not_ready_warning = "Map wurde innerhalb von 30s nicht ready — render läuft trotzdem weiter.";
    ready.secret = cfg_.mapbox_token;
    wait_until_map_ready(run_, lane.browser->page(), ready);
}

// Per browser: the camera planner from the page's initial view. A browser
// that starts later in the video replays the frames before its first, so
// the followed position (inertia) and the padding state are where the
// single loop would have them.
void RouteRender::plan_camera(Lane& lane) {
    const MapView view = read_initial_view(lane.browser->page(), track_.bbox, log_);
    const double dsf = media::_render_dsf(cfg_.width, cfg_.height);
    const double zoom_shift = cfg_.zoom_correction - std::log2(dsf);
    lane.planner.emplace(cfg_, track_.points, budget_, timeline::LonLat{view.lon, view.lat}, view.zoom, zoom_shift);
    for (int frame = 0; frame < lane.frames.first; ++frame) {
        const CameraFrame cam = lane.planner->frame(timeline_progress(frame, budget_.total_frames),
                                                    _idx_at_frame(frame, budget_));
        lane.padding.update(cam.position, cam.zoom);
    }
}

// Per browser: visits views spread over the part of the video the browser
// draws, so the browser's tile cache holds what the frames need.
void RouteRender::prewarm_tiles(Lane& lane) {
    if (cfg_.transparent_background) return;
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
        lane.browser->page().call("window.prewarmTiles", samples, platform::Millis(180000));
    } catch (const platform::CallInterrupted&) {
        throw;
    } catch (const std::exception& e) {
        log_.warn("Tile-Cache-Prewarm fehlgeschlagen, fahre fort: {}", redact_secrets(e.what(), cfg_.mapbox_token));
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
    const int total = budget_.total_frames;
    auto nofaithful = lt::env("LT_NOFAITHFUL");
    if (!cfg_.smooth_camera_3d || (nofaithful && *nofaithful == "1") || cfg_.transparent_background || total <= 2)
        return;
    std::vector<double> anchors = faithful_anchors(cfg_.timeline_events);
    if (anchors.size() < 2) return;
    Json cams = Json::array();
    for (double a : anchors) {
        int f = static_cast<int>(std::lround(a * (total - 1)));
        CameraFrame c = lane.planner->still(a, _idx_at_frame(f, budget_));
        cams.push_back(
            {{"t", a}, {"lng", c.lon}, {"lat", c.lat}, {"zoom", c.zoom}, {"pitch", c.pitch}, {"bearing", c.bearing}});
    }
    lane.browser->page().call("window.__camPrepFaithful", cams, platform::Millis(120000));
    lane.faithful = true;
    if (timing_) log_.info("🎥 entkoppelte FreeCamera aktiv ({} Keyframes)", cams.size());
}

// Per browser: the frame loop over its part of the video.
void RouteRender::draw_frames(Lane& lane) {
    platform::Page& page = lane.browser->page();
    // From here on the loop decides when the page draws.
    lane.browser->stop_pump();
    if (timing_)
        log_.warn("⏱ RENDER-TIMING aktiv | GPU-Renderer: {} | {}x{} @ {}fps | {} Frames{}", gpu_renderer(page),
                  cfg_.width, cfg_.height, cfg_.fps, lane.frames.last - lane.frames.first,
                  lane.browser->begin_frames() ? " | Begin-Frames" : "");

    // The page starts unpadded; a browser that starts later in the video
    // applies the padding its replayed frames left.
    std::optional<std::array<double, 2>> shift;
    if (lane.padding.applied() != std::array<double, 2>{0.0, 0.0}) shift = lane.padding.applied();

    for (int frame = lane.frames.first; frame < lane.frames.last; ++frame) {
        run_.check_cancel();
        const double p = timeline_progress(frame, budget_.total_frames);
        const size_t idx = _idx_at_frame(frame, budget_);
        const CameraFrame cam = lane.planner->frame(p, idx);
        if (auto s = lane.padding.update(cam.position, cam.zoom)) shift = s;
        // The transparent page has no map to pad.
        if (shift && cfg_.transparent_background) shift.reset();
        if (shift) {
            ignore_failure([&] {
                Json size = page.evaluate("[map.getCanvas().clientWidth, map.getCanvas().clientHeight]");
                double cw = size.is_array() && size[0].is_number() ? size[0].get<double>() : 0.0;
                double ch = size.is_array() && size[1].is_number() ? size[1].get<double>() : 0.0;
                MapPadding pad = padding_for_shift((*shift)[0], (*shift)[1], cw > 0 ? cw : cfg_.width,
                                                   ch > 0 ? ch : cfg_.height);
                page.evaluate(fmt::format("map.setPadding({{top: {}, bottom: {}, left: {}, right: {}}})", n(pad.top),
                                          n(pad.bottom), n(pad.left), n(pad.right)));
            });
            shift.reset();
        }
        std::string bytes = draw_frame(lane, frame, cam, p);
        frame_done(lane, frame, std::move(bytes));
    }
    if (timing_) log_.warn("{}", timing_report(lane.timing, cfg_.width, cfg_.height, cfg_.fps));
}

// The script that moves line, marker, camera, overlays and signs to
// `frame`; one script keeps the calls in their order and saves round trips.
// With `wait_for_draw` it also waits until the map has drawn the frame (a
// freely drawing page); otherwise until what the next draw needs is loaded
// (begin frames).
std::string RouteRender::frame_script(const Lane& lane, int frame, double p, const CameraFrame& cam,
                                      bool wait_for_draw) const {
    const size_t idx = _idx_at_frame(frame, budget_);
    std::string script = "(async () => {";
    script += fmt::format("window.advanceFrame({}, {}, {}, {}, {}, {}{});", idx, n(cam.bearing), n(cam.lon),
                          n(cam.lat), n(cam.zoom), n(cam.pitch), lane.faithful ? ", false" : "");
    if (lane.faithful) script += fmt::format("window.__camFaithful({});", n(p));
    if (overlay_timing_)
        script += fmt::format("if (typeof window.__overlayTiming === 'function') window.__overlayTiming({});",
                              fmt_fixed(static_cast<double>(frame) / std::max(1, cfg_.fps), 3));
    // Signs fade in before the line starts and play out after it ends, at
    // the animation's own pace.
    if (budget_.anim_frames > 0) {
        std::optional<double> anchor;
        if (frame < budget_.intro_frames)
            anchor = budget_.sign_base - static_cast<double>(budget_.intro_frames - frame) / budget_.anim_frames;
        else if (frame >= budget_.intro_frames + budget_.anim_frames)
            anchor = budget_.sign_end +
                     static_cast<double>(frame - budget_.intro_frames - budget_.anim_frames + 1) / budget_.anim_frames;
        if (anchor)
            script += fmt::format(
                "if (typeof window.__signsAnchorFilter === 'function') window.__signsAnchorFilter({});", n(*anchor));
    }
    script += wait_for_draw ? "await window.waitForRender(); })()"
                            : "await window.waitForDrawable(); window.__markFrame(); })()";
    return script;
}

// Draws `frame` and returns its picture, complete: every tile and source
// loaded, nothing moving.
std::string RouteRender::draw_frame(Lane& lane, int frame, const CameraFrame& cam, double p) {
    platform::Page& page = lane.browser->page();
    RenderTiming& tm = lane.timing;
    const bool begin_frames = lane.browser->begin_frames();
    auto t0 = Clock::now();
    lane.browser->page().evaluate(frame_script(lane, frame, p, cam, !begin_frames));
    if (!keep_calls_path_.empty()) {
        std::lock_guard lock(calls_mu_);
        kept_frames_[frame] = frame_script(lane, frame, p, cam, true);
    }
    if (!begin_frames && frame == lane.frames.first) {
        run_.sleep(FIRST_FRAME_EXTRA);
        ignore_failure([&] { page.evaluate("window.waitForRender()"); });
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
        if (!offline_ && !cfg_.transparent_background) {
            for (int k = 1; k <= TILE_RETRIES; ++k) {
                bool loaded = true;
                ignore_failure([&] {
                    Json r = page.evaluate("map.areTilesLoaded()");
                    loaded = !r.is_boolean() || r.get<bool>();
                });
                if (loaded) break;
                log_.info("Frame {}: Tiles fehlen, Retry {}/3 — warte 2 s …", frame + 1, k);
                run_.sleep(TILE_RETRY_WAIT);
                ignore_failure([&] { page.evaluate("window.waitForRender()"); });
            }
        }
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
        ignore_failure([&] { done = page.evaluate("window.__frameDone()") == Json(true); });
        if (done && !bytes.empty()) return bytes;
        if (draw >= MAX_DRAWS) {
            if (bytes.empty()) throw RenderError(fmt::format("Frame {}: der Browser liefert kein Bild", frame + 1));
            log_.info("Frame {}: nach {} Zeichnungen nicht vollständig — nehme ihn so", frame + 1, draw);
            return bytes;
        }
        auto t0 = Clock::now();
        page.evaluate("(async () => { await window.waitForDrawable(); window.__markFrame(); })()");
        lane.timing.tiles += since(t0);
    }
}

// A browser's first frames can come out black while its drawing buffer is
// still being set up: repaint and take them again.
std::string RouteRender::defend_black_frame(Lane& lane, int frame, std::string bytes) {
    if (cfg_.transparent_background || frame - lane.frames.first >= BLACK_FRAMES) return bytes;
    platform::Page& page = lane.browser->page();
    for (int k = 1; k <= BLACK_RETRIES; ++k) {
        const double ratio = media::_frame_black_ratio(bytes);
        if (ratio < BLACK_LIMIT) break;
        log_.warn("Frame {}: ~{}% schwarz (Buffer eingefroren) — triggerRepaint + neu greifen ({}/6) …", frame + 1,
                  static_cast<int>(ratio * 100.0), k);
        ignore_failure([&] { page.evaluate("map.triggerRepaint()"); });
        run_.sleep(REPAINT_WAIT);
        if (lane.browser->begin_frames()) {
            page.evaluate("(async () => { await window.waitForDrawable(); window.__markFrame(); })()");
            bytes = grab_drawn_frame(lane, frame);
        } else {
            ignore_failure([&] { page.evaluate("window.waitForRender()"); });
            bytes = media::_grab_frame(page, grab_);
        }
    }
    return bytes;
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

void RouteRender::report_progress() {
    const int done = frames_done_;
    if (done == frames_reported_) return;
    frames_reported_ = done;
    const int total = budget_.total_frames;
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
    if (lanes_.size() > 1) {
        std::vector<fs::path> segments;
        for (const auto& lane : lanes_) segments.push_back(lane.output);
        media::join_segments(ffmpeg_, segments, enc_.codec, cfg_.output_path);
        std::error_code ec;
        log_.info("Segmente verbunden: {} ({:.1f} MB)", cfg_.output_path,
                  static_cast<double>(fs::file_size(cfg_.output_path, ec)) / 1e6);
        if (timing_) log_.warn("⏱ Segmente verbunden: {:.2f}s", since(t0));
    }
    run_.progress(1.0, "Fertig.");
    return cfg_.output_path;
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

std::string render(const AnimatorConfig& cfg, const ProgressCallback& on_progress, const PreviewCallback& on_preview,
                   const CancelTest& is_cancelled, const std::optional<MapboxGlAssets>& map_library) {
    // Refused before anything starts: the transparent page has neither the
    // tours' layers nor a camera to fly between them.
    if (cfg.tracks.size() >= 2 && cfg.transparent_background) throw RenderError(MULTI_TRACK_TRANSPARENT_REFUSED);
    const bool multi = cfg.tracks.size() >= 2;
    media::ScaffoldOptions so;
    so.log_name = "animator.render";
    so.secret = cfg.mapbox_token;
    if (multi) so.cancel_log_line = "Multi-Track-Render abgebrochen — ffmpeg beenden + Output löschen.";
    media::RenderScaffold run({on_progress, on_preview, is_cancelled}, so);
    const MapboxGlAssets assets = map_library ? *map_library : mapbox_gl_assets(LT_SOURCE_RESOURCES);
    if (multi) {
        if (!map_style_is_offline(cfg.map_style) && !is_public_token(cfg.mapbox_token))
            run.log()->warn("Mapbox-Token fehlt oder ungültig — Mapbox-Render wird fehlschlagen.");
        return run.run([&] { return _render_multi(cfg, run, assets); });
    }
    RouteRender route(cfg, run, assets);
    return run.run([&] { return route.render(); });
}

}  // namespace lt::animator
