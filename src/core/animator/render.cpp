#include "core/animator/render.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/animator/encoder.h"
#include "core/animator/frame_pipe.h"
#include "core/animator/overlays.h"
#include "core/animator/page_text.h"
#include "core/animator/render_scale.h"
#include "core/animator/track_prep.h"
#include "core/logger/logger.h"
#include "core/util/text.h"

namespace lt::animator {

namespace {

using Clock = std::chrono::steady_clock;

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool env_set(const char* name) {
    auto v = lt::env(name);
    return v && !v->empty();
}

std::string n(double v) { return js_number(v); }

// Runs a page call whose failure must not stop the render.
template <class F>
void ignore_failure(F&& f) {
    try {
        f();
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
    } catch (...) {
        return "unknown";
    }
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
    auto log = logger::get_logger("animator.render");
    auto emit = [&](double fraction, const std::string& text) {
        if (!on_progress) return;
        try {
            on_progress(fraction, text);
        } catch (...) {
        }
    };
    const bool transparent = cfg.transparent_background;
    const bool offline = map_style_is_offline(cfg.map_style);

    // 1. Track preparation.
    emit(0.0, "Lade GPX-Datei …");
    // The offline style draws without Mapbox, so a missing token is fine there.
    if (!transparent && !offline && cfg.mapbox_token.rfind("pk.", 0) != 0)
        log->warn("Mapbox-Token fehlt oder ungültig — Mapbox-Render wird fehlschlagen.");
    if (cfg.tracks.size() >= 2) throw RenderError(MULTI_TRACK_UNAVAILABLE);
    if (transparent) throw RenderError(ALPHA_UNAVAILABLE);

    PreparedTrack track = prepare_track(cfg);
    const auto& points = track.points;
    const size_t n_points = points.size();
    const MapboxGlAssets assets = map_library ? *map_library : mapbox_gl_assets(LT_SOURCE_RESOURCES);
    const std::string html = _make_html(cfg, points, track.cum_dist, track.cum_time, track.totals, track.bbox, assets);
    if (auto keep = lt::env("LT_KEEP_PAGE"); keep && !keep->empty()) {
        try {
            write_file_atomic(*keep, html);
            log->info("Render-Seite gespeichert: {}", *keep);
        } catch (const std::exception& e) {
            log->warn("Render-Seite nicht gespeichert ({}): {}", *keep, e.what());
        }
    }

    const FrameBudget budget = frame_budget(cfg, n_points);
    const int total = budget.total_frames;
    const timeline::LonLat bbox_mid{(track.bbox[0] + track.bbox[2]) / 2.0, (track.bbox[1] + track.bbox[3]) / 2.0};

    // 7. Browser and page.
    emit(0.02, fmt::format("Karte laden ({}) …", cfg.map_style));
    std::unique_ptr<platform::Browser> browser = launch_browser(log);
    platform::Page page = open_render_page(*browser, cfg.width, cfg.height, html, log, transparent);

    // 8. Readiness and initial view.
    bool ready = false;
    for (int i = 0; i < 60 && !ready; ++i) {
        Json r = page.evaluate("window.isReady()");
        ready = r.is_boolean() && r.get<bool>();
        if (!ready) sleep_s(0.5);
    }
    if (!ready) log->warn("Map wurde innerhalb von 30s nicht ready — render läuft trotzdem weiter.");
    if (cfg.signs_show && cfg.signs.is_array() && !cfg.signs.empty()) {
        for (int i = 0; i < 40; ++i) {
            try {
                Json r = page.evaluate("window.__signsReady === true");
                if (r.is_boolean() && r.get<bool>()) break;
            } catch (...) {
                break;
            }
            sleep_s(0.25);
        }
    }
    // Mapbox styles keep streaming tiles and fonts after the first idle; the
    // offline style has nothing left to load once the page is ready.
    if (!transparent) sleep_s(offline ? 0.3 : 3.0);

    timeline::LonLat center = bbox_mid;
    double zoom = 12.0;
    Json view = page.evaluate("window.getInitialView()");
    if (view.is_object()) {
        Json c = view.contains("center") ? view["center"] : Json();
        if (c.is_null() || (c.is_array() && c.empty())) {
            center = bbox_mid;
        } else if (c.is_array() && c.size() == 2 && c[0].is_number() && c[1].is_number()) {
            center = {c[0].get<double>(), c[1].get<double>()};
        } else {
            log->warn("Unexpected center from Mapbox: {} → falling back to bbox-midpoint", c.dump());
        }
        if (view.contains("zoom") && view["zoom"].is_number()) zoom = view["zoom"].get<double>();
    }
    const double dsf = _render_dsf(cfg.width, cfg.height);
    const double zoom_shift = cfg.zoom_correction - std::log2(dsf);
    CameraPlanner planner(cfg, points, budget, center, zoom, zoom_shift);

    // 9. Tile prewarming.
    if (!transparent) {
        Json samples = Json::array();
        for (int i = 0; i <= 11; ++i) {
            const double t = i / 11.0;
            size_t idx = n_points ? std::min(static_cast<size_t>(std::floor(t * static_cast<double>(n_points - 1))),
                                             n_points - 1)
                                  : 0;
            CameraFrame c = planner.still(t, idx);
            samples.push_back(Json::array({c.bearing, c.lon, c.lat, c.zoom, c.pitch}));
        }
        emit(0.04, fmt::format("Tile-Cache vorwärmen ({} Stützstellen) …", samples.size()));
        try {
            page.call("window.prewarmTiles", samples, platform::Millis(180000));
        } catch (const std::exception& e) {
            log->warn("Tile-Cache-Prewarm fehlgeschlagen, fahre fort: {}", redact_secrets(e.what()));
        }
    }

    // 10. Encoder start.
    emit(0.05, "Karte bereit, rendere Frames …");
    EncodeSettings enc;
    enc.codec = to_lower(cfg.codec);
    if (enc.codec.empty()) enc.codec = "h264";
    enc.transparent_background = transparent;
    enc.frame_format = cfg.frame_format;
    enc.encoder_preset = cfg.encoder_preset;
    enc.crf = cfg.crf;
    enc.fps = cfg.fps;
    const std::filesystem::path output = cfg.output_path;
    FramePipe pipe(route_encoder_command(find_ffmpeg(), enc, output), output);

    // 12. Decoupled keyframe camera.
    bool faithful = false;
    auto nofaithful = lt::env("LT_NOFAITHFUL");
    if (cfg.smooth_camera_3d && !(nofaithful && *nofaithful == "1") && !transparent && total > 2) {
        std::vector<double> anchors = faithful_anchors(cfg.timeline_events);
        if (anchors.size() >= 2) {
            Json cams = Json::array();
            for (double a : anchors) {
                int f = static_cast<int>(std::lround(a * (total - 1)));
                CameraFrame c = planner.still(a, _idx_at_frame(f, budget));
                cams.push_back(
                    {{"t", a}, {"lng", c.lon}, {"lat", c.lat}, {"zoom", c.zoom}, {"pitch", c.pitch}, {"bearing", c.bearing}});
            }
            page.call("window.__camPrepFaithful", cams, platform::Millis(120000));
            faithful = true;
            if (env_set("LT_RENDER_TIMING"))
                log->info("🎥 entkoppelte FreeCamera aktiv ({} Keyframes)", cams.size());
        }
    }

    const bool timing = env_set("LT_RENDER_TIMING");
    if (timing)
        log->warn("⏱ RENDER-TIMING aktiv | GPU-Renderer: {} | {}x{} @ {}fps | {} Frames", gpu_renderer(page), cfg.width,
                  cfg.height, cfg.fps, total);

    const bool overlay_timing = _overlay_has_timing(cfg);
    const int preview_every = std::max(1, cfg.fps / 10);
    FrameGrabSettings grab{cfg.width, cfg.height, transparent, cfg.frame_format, cfg.jpeg_quality};
    PaddingTracker padding;
    RenderTiming tm;

    try {
        for (int frame = 0; frame < total; ++frame) {
            // 13.1
            if (is_cancelled && is_cancelled()) throw RenderCancelled();
            const double p = timeline_progress(frame, total);
            const size_t idx = _idx_at_frame(frame, budget);
            const CameraFrame cam = planner.frame(p, idx);

            if (auto shift = padding.update(cam.position, cam.zoom)) {
                ignore_failure([&] {
                    Json size = page.evaluate("[map.getCanvas().clientWidth, map.getCanvas().clientHeight]");
                    double cw = size.is_array() && size[0].is_number() ? size[0].get<double>() : 0.0;
                    double ch = size.is_array() && size[1].is_number() ? size[1].get<double>() : 0.0;
                    MapPadding pad = padding_for_shift((*shift)[0], (*shift)[1], cw > 0 ? cw : cfg.width,
                                                       ch > 0 ? ch : cfg.height);
                    page.evaluate(fmt::format("map.setPadding({{top: {}, bottom: {}, left: {}, right: {}}})", n(pad.top),
                                              n(pad.bottom), n(pad.left), n(pad.right)));
                });
            }

            // One script per frame keeps the calls in their order and saves
            // round trips: move, camera, overlays, signs, then wait for the
            // map to have drawn it.
            auto t0 = Clock::now();
            std::string script = "(async () => {";
            script += fmt::format("window.advanceFrame({}, {}, {}, {}, {}, {}{});", idx, n(cam.bearing), n(cam.lon),
                                  n(cam.lat), n(cam.zoom), n(cam.pitch), faithful ? ", false" : "");
            if (faithful) script += fmt::format("window.__camFaithful({});", n(p));
            if (overlay_timing)
                script += fmt::format("if (typeof window.__overlayTiming === 'function') window.__overlayTiming({});",
                                      fmt_fixed(static_cast<double>(frame) / std::max(1, cfg.fps), 3));
            if (budget.anim_frames > 0) {
                std::optional<double> anchor;
                if (frame < budget.intro_frames)
                    anchor = budget.sign_base -
                             static_cast<double>(budget.intro_frames - frame) / budget.anim_frames;
                else if (frame >= budget.intro_frames + budget.anim_frames)
                    anchor = budget.sign_end +
                             static_cast<double>(frame - budget.intro_frames - budget.anim_frames + 1) /
                                 budget.anim_frames;
                if (anchor)
                    script += fmt::format(
                        "if (typeof window.__signsAnchorFilter === 'function') window.__signsAnchorFilter({});",
                        n(*anchor));
            }
            script += "await window.waitForRender(); })()";
            page.evaluate(script);
            if (frame == 0) {
                // The first frame also pays for the first tile and glyph loads.
                sleep_s(0.4);
                ignore_failure([&] { page.evaluate("window.waitForRender()"); });
            }
            tm.wait += since(t0);

            // Tile check. The offline style has no tiles to wait for.
            t0 = Clock::now();
            if (!offline) {
                for (int k = 1; k <= 3; ++k) {
                    bool loaded = true;
                    try {
                        Json r = page.evaluate("map.areTilesLoaded()");
                        loaded = !r.is_boolean() || r.get<bool>();
                    } catch (...) {
                    }
                    if (loaded) break;
                    log->info("Frame {}: Tiles fehlen, Retry {}/3 — warte 2 s …", frame + 1, k);
                    sleep_s(2.0);
                    ignore_failure([&] { page.evaluate("window.waitForRender()"); });
                }
            }
            tm.tiles += since(t0);

            t0 = Clock::now();
            std::string bytes = _grab_frame(page, grab);
            if (frame <= 2 && !transparent) {
                for (int k = 1; k <= 6; ++k) {
                    const double ratio = _frame_black_ratio(bytes);
                    if (ratio < 0.05) break;
                    log->warn("Frame {}: ~{}% schwarz (Buffer eingefroren) — triggerRepaint + neu greifen ({}/6) …",
                              frame + 1, static_cast<int>(ratio * 100.0), k);
                    ignore_failure([&] { page.evaluate("map.triggerRepaint()"); });
                    sleep_s(0.5);
                    ignore_failure([&] { page.evaluate("window.waitForRender()"); });
                    bytes = _grab_frame(page, grab);
                }
            }
            tm.shot += since(t0);

            if (on_preview && frame % preview_every == 0) push_preview(bytes, on_preview, log);
            t0 = Clock::now();
            pipe.push(std::move(bytes));
            tm.write += since(t0);
            if (frame == 0) tm.first_frame = tm.wait + tm.tiles + tm.shot + tm.write;
            tm.frames = frame + 1;

            emit(0.05 + 0.87 * (frame + 1) / total, fmt::format("Frame {} / {}", frame + 1, total));
        }
    } catch (const RenderCancelled&) {
        log->warn("Render abgebrochen — ffmpeg wird beendet und Output-Datei gelöscht.");
        pipe.abort();
        ignore_failure([&] { browser->close(); });
        throw;
    } catch (...) {
        pipe.abandon();
        ignore_failure([&] { browser->close(); });
        throw;
    }
    if (timing) log->warn("{}", timing_report(tm, cfg.width, cfg.height, cfg.fps));

    // 14. Finishing.
    emit(0.92, "ffmpeg finalisiert (+faststart, kann etwas dauern) …");
    try {
        pipe.finish();
    } catch (...) {
        ignore_failure([&] { browser->close(); });
        throw;
    }
    ignore_failure([&] { browser->close(); });
    emit(1.0, "Fertig.");
    return cfg.output_path;
}

}  // namespace lt::animator
