#include "core/animator/tourmap.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <string>

#include "core/animator/map_ready.h"
#include "core/animator/page.h"
#include "core/animator/track_prep.h"
#include "base/logger.h"
#include "core/media/capture.h"
#include "core/media/render_scale.h"
#include "core/media/scaffold.h"
#include "base/error.h"
#include "base/page_text.h"
#include "base/text.h"
#include "base/token.h"

namespace lt::animator {

namespace {

using namespace std::chrono_literals;

// Mapbox raster and terrain tiles keep arriving after the first idle; the
// offline style has none, so it skips this settle.
constexpr auto TILE_SETTLE = 3000ms;
constexpr int BLACK_RETRIES = 6;
constexpr double BLACK_LIMIT = 0.05;
constexpr auto REPAINT_WAIT = 500ms;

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

// Runs a page call whose failure must not stop the still; a cancel still
// ends it.
void try_evaluate(platform::Page& page, const std::string& script) {
    try {
        page.evaluate(script);
    } catch (const platform::CallInterrupted&) {
        throw;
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
    if (media::_render_ss(cfg.width, cfg.height) > 1.0 || png_size(bytes) != std::make_pair(cfg.width, cfg.height))
        bytes = media::_downscale_frame(bytes, cfg.width, cfg.height, cfg.transparent_background, 0);
    return bytes;
}

std::string render_frame(const AnimatorConfig& cfg, const StillProgress& on_progress,
                         const StillCancelled& is_cancelled, const StillContext& ctx) {
    media::ScaffoldOptions so;
    so.log = ctx.log ? ctx.log : logger::get_logger("animator.render");
    so.secret = cfg.mapbox_token;
    media::RenderScaffold run({on_progress, {}, is_cancelled}, so);
    auto& log = *run.log();
    const bool opaque = !cfg.transparent_background;
    const bool offline = map_style_is_offline(cfg.map_style);

    return run.run([&] {
        run.progress(0.0, "Lade GPX-Datei …");
        // The offline style fetches nothing, so it needs no token.
        if (opaque && !offline && !is_public_token(cfg.mapbox_token))
            log.warn("Mapbox-Token fehlt/ungültig — Standbild-Render wird fehlschlagen.");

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

        run.progress(0.1, "Karte rendern …");
        media::PageSpec spec;
        spec.html = _make_html(whole, track.points, track.cum_dist, track.cum_time, track.totals, track.bbox, library);
        spec.width = cfg.width;
        spec.height = cfg.height;
        spec.transparent = cfg.transparent_background;
        media::RenderLane& lane = run.open_lane(spec);
        platform::Page& page = lane.page();

        MapReadyOptions ready;
        ready.offline = offline;
        ready.wait_for_signs = cfg.signs_show && cfg.signs.is_array() && !cfg.signs.empty();
        ready.settle = opaque && !offline ? TILE_SETTLE : 0ms;
        ready.not_ready_warning = "Standbild: Map nicht ready nach 30s — fahre fort.";
        ready.secret = cfg.mapbox_token;
        wait_until_map_ready(run, page, ready);

        const MapView view = read_initial_view(page, track.bbox, log);
        const size_t last = track.points.size() - 1;
        page.evaluate("window.advanceFrame(" + std::to_string(last) + ", " + js_number(cfg.bearing) + ", " +
                      js_number(view.lon) + ", " + js_number(view.lat) + ", " + js_number(view.zoom) + ", " +
                      js_number(cfg.pitch) + ")");
        // A still shows the finished tour: no moving dot at its end.
        try_evaluate(page,
                     "(() => { for (const id of ['dot-core', 'dot-glow']) { try { if (map.getLayer(id)) "
                     "map.setLayoutProperty(id, 'visibility', 'none'); } catch (e) {} } })()");
        try_evaluate(page, "window.waitForRender()");
        if (!offline) check_map_faults(page);

        std::string png = _grab_still_png(page, cfg);
        if (opaque) {
            for (int k = 1; k <= BLACK_RETRIES; ++k) {
                if (media::_frame_black_ratio(png) < BLACK_LIMIT) break;
                log.warn("Standbild ~schwarz — triggerRepaint + neu greifen ({}/{}) …", k, BLACK_RETRIES);
                try_evaluate(page, "map.triggerRepaint()");
                run.sleep(REPAINT_WAIT);
                try_evaluate(page, "window.waitForRender()");
                png = _grab_still_png(page, cfg);
            }
        }
        run.check_cancel();
        lane.release(false);

        write_file_atomic(cfg.output_path, png);
        log.info("render_frame() fertig → {} ({} bytes)", cfg.output_path, png.size());
        run.progress(1.0, "Fertig");
        return cfg.output_path;
    });
}

}  // namespace lt::animator
