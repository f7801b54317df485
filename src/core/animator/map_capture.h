#pragma once
// The steps every map renderer (route video, tour video, tour map) takes
// around a grabbed frame, written once: page calls whose failure must not
// stop a render, the tile check of a freely drawing page, the black-frame
// defence of a browser's first pictures, and the encoder settings of the
// videos.
#include <chrono>
#include <functional>
#include <string>

#include "core/animator/config.h"
#include "core/media/encoder.h"
#include "core/media/scaffold.h"
#include "platform/browser/browser.h"

namespace lt::animator {

// Tile check: how often, and how long each wait.
inline constexpr int TILE_RETRIES = 3;
inline constexpr std::chrono::milliseconds TILE_RETRY_WAIT{2000};
// Black-frame defence: how often a picture is taken again, the share of
// near-black pixels that counts as black, and the wait after the repaint.
inline constexpr int BLACK_RETRIES = 6;
inline constexpr double BLACK_LIMIT = 0.05;
inline constexpr std::chrono::milliseconds REPAINT_WAIT{500};

// Runs a page call whose failure must not stop the render; a cancel still
// ends it.
template <class F>
void ignore_page_failure(F&& f) {
    try {
        f();
    } catch (const platform::CallInterrupted&) {
        throw;
    } catch (...) {
    }
}

// The log line of a tile retry of frame `frame_number` (1-based). The
// route video writes "2 s", the tour video "2s".
enum class TileLine { video, tour };
std::string tiles_missing_line(TileLine kind, int frame_number, int retry);

// Asks the map whether its tiles are loaded (a failing call counts as
// loaded), at most TILE_RETRIES times: while they are not, logs the line,
// waits TILE_RETRY_WAIT and waits for the page to draw again (failures
// ignored). The frame is taken afterwards in any case.
void retry_missing_tiles(media::RenderScaffold& run, platform::Page& page, TileLine kind, int frame_number);

// A browser's first pictures can come out black while its drawing buffer is
// still being set up: while `bytes` is mostly black (BLACK_LIMIT), at most
// BLACK_RETRIES times, logs `line(retry, black share)`, repaints the map
// (failures ignored), waits REPAINT_WAIT and takes the picture again with
// `regrab`. Returns the last picture.
std::string defend_black_frame(media::RenderScaffold& run, platform::Page& page, std::string bytes,
                               const std::function<std::string(int retry, double black)>& line,
                               const std::function<std::string()>& regrab);

// The encoder settings of a route or tour video from its configuration.
media::EncodeSettings encode_settings(const AnimatorConfig& cfg);

}  // namespace lt::animator
