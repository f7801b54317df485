/*
 * Renders one PNG of the whole tour through the browser. The track is prepared with its trim
 * removed, the page is built from it, and once the map is ready the fit view is read back so that
 * its tiles can be fetched ahead. Then the finished tour is drawn, grabbed, and grabbed again if
 * an opaque picture comes out nearly black. The file is written last, after the final cancel check
 * and the release of the browser lane.
 */
#include "core/animator/tourmap.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <string>

#include "core/animator/frame_call.h"
#include "core/animator/map_capture.h"
#include "core/animator/map_prefetch.h"
#include "core/animator/map_ready.h"
#include "core/animator/page.h"
#include "core/animator/track_prep.h"
#include "base/logger.h"
#include "core/media/capture.h"
#include "core/media/render_scale.h"
#include "core/media/scaffold.h"
#include "core/pages/page_protocol.h"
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

// Width and height from a PNG's header; {0, 0} when it is not a PNG.
std::pair<int, int> png_size(const std::string& bytes) {
    static const char SIG[] = "\x89PNG\r\n\x1a\n";
    // 24 bytes cover the 8-byte signature, the length and type of the first chunk (8 bytes), and
    // width and height with 4 bytes each. Width therefore starts at byte 16 and height at byte 20.
    if (bytes.size() < 24 || bytes.compare(0, 8, SIG, 8) != 0) return {0, 0};
    auto be32 = [&](size_t at) {
        // The step through unsigned char matters where char is signed: a byte of 0x80 or more
        // would otherwise be sign-extended and spoil the higher bytes.
        return (static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 24) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 3]));
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

}  // namespace

AnimatorConfig whole_tour(AnimatorConfig cfg) {
    // cfg is a copy, so the caller's trim stays as it was.
    cfg.timing.render_start_anchor = 0.0;
    cfg.timing.render_end_anchor = 1.0;
    cfg.timing.stats_use_trim = false;
    return cfg;
}

std::string _grab_still_png(platform::Page& page, const AnimatorConfig& cfg) {
    // Has to come before the screenshot, since it decides whether the grab has a transparent
    // background.
    page.set_transparent_background(cfg.output.transparent_background);
    platform::ScreenshotOptions shot;
    shot.format = platform::ImageFormat::png;
    std::string bytes = page.screenshot(shot);
    // Supersampled grabs are larger; rounding of the CSS viewport can also
    // leave a grab a pixel off the requested size.
    if (media::_render_ss(cfg.output.width, cfg.output.height) > 1.0 || png_size(bytes) != std::make_pair(cfg.output.width, cfg.output.height))
        bytes = media::_downscale_frame(bytes, cfg.output.width, cfg.output.height, cfg.output.transparent_background, 0);
    return bytes;
}

std::string render_frame(const AnimatorConfig& cfg, const media::RenderCallbacks& callbacks) {
    media::ScaffoldOptions so;
    so.log_name = cfg.job.log_name.empty() ? "animator.render" : cfg.job.log_name;
    so.secret = cfg.job.mapbox_token;
    // A still has no previews.
    media::RenderScaffold run({callbacks.progress, {}, callbacks.is_cancelled}, so);
    auto& log = *run.log();
    const bool opaque = !cfg.output.transparent_background;
    const bool offline = map_style_is_offline(cfg.map.style);

    return run.run([&] {
        run.progress(0.0, "Lade GPX-Datei …");
        // The offline style fetches nothing, so it needs no token.
        if (opaque && !offline && !is_public_token(cfg.job.mapbox_token))
            log.warn("Mapbox-Token fehlt/ungültig — Standbild-Render wird fehlschlagen.");

        // Only the trim settings differ between the two, so the steps below can read everything
        // else from cfg.
        const AnimatorConfig whole = whole_tour(cfg);
        PreparedTrack track = prepare_track(whole);
        if (track.points.size() < 2) throw Error(Msg("render.tourmap_too_few_points"));
        const MapboxGlAssets library = map_library_of(cfg);

        run.progress(0.1, "Karte rendern …");
        media::PageSpec spec;
        spec.html = _make_html(whole, track.points, track.cum_dist, track.cum_time, track.totals, track.bbox, library);
        spec.width = cfg.output.width;
        spec.height = cfg.output.height;
        spec.transparent = cfg.output.transparent_background;
        media::RenderLane& lane = run.open_lane(spec);
        platform::Page& page = lane.page();

        MapReadyOptions ready;
        ready.offline = offline;
        // signs is free-form JSON, so anything but a filled array counts as no signs to wait for.
        ready.wait_for_signs = cfg.markers.signs_show && cfg.markers.signs.is_array() && !cfg.markers.signs.empty();
        ready.settle = opaque && !offline ? TILE_SETTLE : 0ms;
        ready.not_ready_warning = "Standbild: Map nicht ready nach 30s — fahre fort.";
        ready.secret = cfg.job.mapbox_token;
        wait_until_map_ready(run, page, ready);
        if (draws_network_tiles(cfg)) {
            // The page computes the fit itself, so it can be read only after the wait above. The
            // prefetch gets just this one view, with the configured pitch and the still's own
            // bearing.
            const MapView fit = read_initial_view(page, track.bbox, log);
            prefetch_map_tiles(cfg, {output_view(cfg, fit.lon, fit.lat, fit.zoom, cfg.camera.pitch, cfg.still.bearing)},
                               run, [&](const std::string& text) { run.progress(0.1, text); });
        }

        // The finished tour at the fit view, no moving dot at its end.
        page.evaluate(still_view_script(whole));
        // Kept as text because the retry after a black grab needs the same wait again.
        const std::string wait = pages::call(pages::route::WAIT_FOR_RENDER);
        ignore_page_failure([&] { page.evaluate(wait); });
        if (!offline) check_map_faults(page);

        std::string png = _grab_still_png(page, cfg);
        // Without a map behind the line a dark grab says nothing, so transparent stills skip this
        // check.
        if (opaque) {
            const auto line = [](int k, double) {
                return fmt::format("Standbild ~schwarz — triggerRepaint + neu greifen ({}/{}) …", k, BLACK_RETRIES);
            };
            // Each new attempt waits for the page to render and goes through the same grab, so a
            // replacement has the requested size too.
            png = defend_black_frame(run, page, std::move(png), line, [&] {
                ignore_page_failure([&] { page.evaluate(wait); });
                return _grab_still_png(page, cfg);
            });
        }
        // Last point at which a cancel leaves the output path untouched.
        run.check_cancel();
        lane.release(false);

        write_file_atomic(cfg.job.output_path, png);
        log.info("render_frame() fertig → {} ({} bytes)", cfg.job.output_path, png.size());
        run.progress(1.0, "Fertig");
        return cfg.job.output_path;
    });
}

}  // namespace lt::animator
