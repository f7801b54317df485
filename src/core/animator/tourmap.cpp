#include "core/animator/tourmap.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "core/animator/capture.h"
#include "core/animator/page.h"
#include "core/animator/page_text.h"
#include "core/animator/render_scale.h"
#include "core/animator/track_prep.h"
#include "core/gpx/gpx.h"
#include "core/logger/logger.h"
#include "core/util/error.h"
#include "core/util/text.h"

namespace lt::animator {

namespace {

using namespace std::chrono_literals;

constexpr int READY_POLLS = 60;
constexpr auto READY_INTERVAL = 500ms;
constexpr int SIGNS_POLLS = 40;
constexpr auto SIGNS_INTERVAL = 250ms;
// Mapbox raster and terrain tiles keep arriving after the first idle; the
// offline style has none, so it skips this settle.
constexpr auto TILE_SETTLE = 3000ms;
constexpr int BLACK_RETRIES = 6;
constexpr double BLACK_LIMIT = 0.05;
constexpr auto REPAINT_WAIT = 500ms;
constexpr double FALLBACK_ZOOM = 12.0;

// Forwards records to another logger's sinks with the token blanked out:
// the page's console may echo request URLs that carry it.
class RedactingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    RedactingSink(std::string secret, std::vector<spdlog::sink_ptr> inner)
        : secret_(std::move(secret)), inner_(std::move(inner)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string text(msg.payload.data(), msg.payload.size());
        for (size_t at = text.find(secret_); at != std::string::npos; at = text.find(secret_, at))
            text.replace(at, secret_.size(), "pk.***");
        spdlog::details::log_msg copy = msg;
        copy.payload = text;
        for (auto& s : inner_)
            if (s->should_log(copy.level)) s->log(copy);
    }
    void flush_() override {
        for (auto& s : inner_) s->flush();
    }

private:
    std::string secret_;
    std::vector<spdlog::sink_ptr> inner_;
};

std::shared_ptr<spdlog::logger> page_logger(const std::shared_ptr<spdlog::logger>& log, const std::string& token) {
    if (token.empty()) return log;
    auto sink = std::make_shared<RedactingSink>(token, log->sinks());
    auto out = std::make_shared<spdlog::logger>(log->name(), sink);
    out->set_level(log->level());
    return out;
}

bool is_public_token(const std::string& token) { return token.rfind("pk.", 0) == 0; }

struct View {
    double lon = 0.0, lat = 0.0, zoom = FALLBACK_ZOOM;
};

View initial_view(platform::Page& page, const PageBBox& bbox, spdlog::logger& log) {
    View v{(bbox[0] + bbox[2]) / 2.0, (bbox[1] + bbox[3]) / 2.0, FALLBACK_ZOOM};
    Json r;
    try {
        r = page.evaluate("window.getInitialView()");
    } catch (const std::exception& e) {
        log.warn("getInitialView fehlgeschlagen: {}", e.what());
        return v;
    }
    if (!r.is_object()) return v;
    auto z = r.find("zoom");
    if (z != r.end() && z->is_number() && std::isfinite(z->get<double>())) v.zoom = z->get<double>();
    auto c = r.find("center");
    if (c == r.end() || c->is_null() || (c->is_array() && c->empty())) return v;
    if (c->is_array() && c->size() == 2 && (*c)[0].is_number() && (*c)[1].is_number()) {
        v.lon = (*c)[0].get<double>();
        v.lat = (*c)[1].get<double>();
    } else {
        log.warn("Unexpected center from Mapbox: {} → falling back to bbox-midpoint", c->dump());
    }
    return v;
}

// Width and height from a PNG's header; {0, 0} when it is not a PNG.
std::pair<int, int> png_size(const std::string& bytes) {
    static const char SIG[] = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 24 || bytes.compare(0, 8, SIG, 8) != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

void try_evaluate(platform::Page& page, const std::string& script) {
    try {
        page.evaluate(script);
    } catch (...) {
    }
}

}  // namespace

std::string _grab_still_png(platform::Page& page, const AnimatorConfig& cfg) {
    page.set_transparent_background(cfg.transparent_background);
    platform::ScreenshotOptions shot;
    shot.format = platform::ImageFormat::png;
    std::string bytes = page.screenshot(shot);
    // Supersampled grabs are larger; rounding of the CSS viewport can also
    // leave a grab a pixel off the requested size.
    if (_render_ss(cfg.width, cfg.height) > 1.0 || png_size(bytes) != std::make_pair(cfg.width, cfg.height))
        bytes = _downscale_frame(bytes, cfg.width, cfg.height, cfg.transparent_background, 0);
    return bytes;
}

std::string render_frame(const AnimatorConfig& cfg, const StillProgress& on_progress,
                         const StillCancelled& is_cancelled, const StillContext& ctx) {
    std::shared_ptr<spdlog::logger> log = ctx.log ? ctx.log : logger::get_logger("animator.render");
    auto emit = [&](double fraction, const std::string& text) {
        if (!on_progress) return;
        try {
            on_progress(fraction, text);
        } catch (...) {
        }
    };
    auto check_cancel = [&] {
        if (is_cancelled && is_cancelled()) throw RenderCancelled();
    };
    auto sleep_checked = [&](std::chrono::milliseconds d) {
        // Long waits stay responsive to a cancel request.
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            check_cancel();
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                100ms, until - std::chrono::steady_clock::now()));
        }
    };
    const bool opaque = !cfg.transparent_background;
    const bool offline = map_style_is_offline(cfg.map_style);

    emit(0.0, "Lade GPX-Datei …");
    // The offline style fetches nothing, so it needs no token.
    if (opaque && !offline && !is_public_token(cfg.mapbox_token))
        log->warn("Mapbox-Token fehlt/ungültig — Standbild-Render wird fehlschlagen.");

    // A still shows the whole tour: no trim, neither in the totals nor on
    // the page.
    AnimatorConfig whole = cfg;
    whole.render_start_anchor = 0.0;
    whole.render_end_anchor = 1.0;
    whole.stats_use_trim = false;
    PreparedTrack track = prepare_track(whole);
    if (track.points.size() < 2) throw Error("GPX hat zu wenige Punkte für ein Standbild.");
    const MapboxGlAssets library =
        ctx.resources_root.empty() ? mapbox_gl_cdn() : mapbox_gl_assets(ctx.resources_root);
    const std::string html =
        _make_html(whole, track.points, track.cum_dist, track.cum_time, track.totals, track.bbox, library);

    emit(0.1, "Karte rendern …");
    std::unique_ptr<platform::Browser> browser = launch_browser(log);
    // Closes the browser on every way out; a failing close changes nothing.
    struct CloseBrowser {
        std::unique_ptr<platform::Browser>& b;
        ~CloseBrowser() {
            try {
                if (b) b->close();
            } catch (...) {
            }
        }
    } closer{browser};

    platform::Page page = open_render_page(*browser, cfg.width, cfg.height, html,
                                           page_logger(log, cfg.mapbox_token), cfg.transparent_background);
    check_cancel();

    bool ready = false;
    for (int i = 0; i < READY_POLLS && !ready; ++i) {
        try {
            ready = page.evaluate("window.isReady()") == Json(true);
        } catch (const platform::PageScriptError&) {
            // The page script may not have defined it yet.
        }
        if (!ready) sleep_checked(READY_INTERVAL);
    }
    if (!ready) log->warn("Standbild: Map nicht ready nach 30s — fahre fort.");

    if (cfg.signs_show && cfg.signs.is_array() && !cfg.signs.empty()) {
        for (int i = 0; i < SIGNS_POLLS; ++i) {
            try {
                if (page.evaluate("window.__signsReady === true") == Json(true)) break;
            } catch (const std::exception&) {
                break;
            }
            sleep_checked(SIGNS_INTERVAL);
        }
    }
    if (opaque && !offline) sleep_checked(TILE_SETTLE);

    const View view = initial_view(page, track.bbox, *log);
    const size_t last = track.points.size() - 1;
    page.evaluate("window.advanceFrame(" + std::to_string(last) + ", " + js_number(cfg.bearing) + ", " +
                  js_number(view.lon) + ", " + js_number(view.lat) + ", " + js_number(view.zoom) + ", " +
                  js_number(cfg.pitch) + ")");
    // A still shows the finished tour: no moving dot at its end.
    try_evaluate(page,
                 "(() => { for (const id of ['dot-core', 'dot-glow']) { try { if (map.getLayer(id)) "
                 "map.setLayoutProperty(id, 'visibility', 'none'); } catch (e) {} } })()");
    try_evaluate(page, "window.waitForRender()");

    std::string png = _grab_still_png(page, cfg);
    if (opaque) {
        for (int k = 1; k <= BLACK_RETRIES; ++k) {
            if (_frame_black_ratio(png) < BLACK_LIMIT) break;
            log->warn("Standbild ~schwarz — triggerRepaint + neu greifen ({}/{}) …", k, BLACK_RETRIES);
            try_evaluate(page, "map.triggerRepaint()");
            sleep_checked(REPAINT_WAIT);
            try_evaluate(page, "window.waitForRender()");
            png = _grab_still_png(page, cfg);
        }
    }
    check_cancel();

    write_file_atomic(cfg.output_path, png);
    log->info("render_frame() fertig → {} ({} bytes)", cfg.output_path, png.size());
    emit(1.0, "Fertig");
    return cfg.output_path;
}

}  // namespace lt::animator
