/*
 * Guards a grabbed map picture against missing tiles and black output, and maps the configuration
 * to encoder settings. Both guards have a fixed number of tries and then let the render go on with
 * what the page shows. Page calls in them go through ignore_page_failure, so a broken page costs a
 * retry at most, while an interrupted call still ends the render.
 */
#include "core/animator/map_capture.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/media/capture.h"
#include "core/pages/page_protocol.h"
#include "base/text.h"

namespace lt::animator {

namespace route = pages::route;

std::string tiles_missing_line(TileLine kind, int frame_number, int retry) {
    const auto wait_s = std::chrono::duration_cast<std::chrono::seconds>(TILE_RETRY_WAIT).count();
    return fmt::format("Frame {}: Tiles fehlen, Retry {}/{} — warte {}{}s …", frame_number, retry, TILE_RETRIES,
                       wait_s, kind == TileLine::video ? " " : "");
}

void retry_missing_tiles(media::RenderScaffold& run, platform::Page& page, TileLine kind, int frame_number) {
    for (int k = 1; k <= TILE_RETRIES; ++k) {
        // Preset to true so a throwing call leaves it so; an answer that is not a boolean counts
        // as loaded too.
        bool loaded = true;
        ignore_page_failure([&] {
            Json r = page.evaluate(pages::call(route::MAP_TILES_LOADED));
            loaded = !r.is_boolean() || r.get<bool>();
        });
        if (loaded) return;
        run.log()->info("{}", tiles_missing_line(kind, frame_number, k));
        run.sleep(TILE_RETRY_WAIT);
        // After the third wait the tiles are not asked about again.
        ignore_page_failure([&] { page.evaluate(pages::call(route::WAIT_FOR_RENDER)); });
    }
}

std::string defend_black_frame(media::RenderScaffold& run, platform::Page& page, std::string bytes,
                               const std::function<std::string(int, double)>& line,
                               const std::function<std::string()>& regrab) {
    for (int k = 1; k <= BLACK_RETRIES; ++k) {
        const double ratio = media::_frame_black_ratio(bytes);
        // A share of exactly 0.05 still counts as black, 0.04 passes. The picture from the last
        // retry is returned unmeasured.
        if (ratio < BLACK_LIMIT) break;
        run.log()->warn("{}", line(k, ratio));
        ignore_page_failure([&] { page.evaluate(pages::call(route::MAP_TRIGGER_REPAINT)); });
        run.sleep(REPAINT_WAIT);
        // Not wrapped like the repaint: a failing grab leaves this function as an exception, since
        // there would be no picture to return.
        bytes = regrab();
    }
    return bytes;
}

media::EncodeSettings encode_settings(const AnimatorConfig& cfg) {
    media::EncodeSettings enc;
    // Lowercased so "H264" and "h264" select the same codec; an empty name falls back to h264.
    enc.codec = to_lower(cfg.encoding.codec);
    if (enc.codec.empty()) enc.codec = "h264";
    enc.transparent_background = cfg.output.transparent_background;
    enc.frame_format = cfg.encoding.frame_format;
    enc.encoder_preset = cfg.encoding.preset;
    enc.crf = cfg.encoding.crf;
    enc.fps = cfg.output.fps;
    return enc;
}

}  // namespace lt::animator
