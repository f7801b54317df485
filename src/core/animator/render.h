#pragma once
// The route-animation renderer: reads the track, generates the map page,
// moves it frame by frame in the headless browser and pipes every frame
// into ffmpeg. Runs on the render job's worker thread.
#include <functional>
#include <string>

#include "core/animator/config.h"
#include "core/media/job.h"
#include "core/animator/page.h"
#include "base/error.h"

namespace lt::animator {

// A render that cannot run with this configuration (the message says why).
LT_DECLARE_ERROR(RenderError);

// The transparent page has no map to fly between tours.
inline constexpr const char* MULTI_TRACK_TRANSPARENT_REFUSED =
    "Multi-Track-Render mit transparentem Hintergrund wird nicht unterstützt";

using media::CancelTest;
using media::PreviewCallback;
using media::ProgressCallback;

// Renders cfg into cfg.job.output_path and returns that path once the file is
// complete; two or more tours in cfg.tours.tracks make a multi-track video
// (multi_render.h), refused with RenderError when the background is
// transparent. Otherwise the single track is rendered. Throws
// RenderCancelled when callbacks.is_cancelled() answers true (the output is
// then removed), MapServiceError when Mapbox cannot be reached or refuses
// the token, EncoderError when ffmpeg fails, and the errors of track reading
// and the browser otherwise. Long renders are split over two browsers
// (LT_RENDER_BROWSERS=1 to 4 decides instead), each drawing with its share
// of the usable cores (LT_RASTER_THREADS sets the rasteriser's threads). The page loads mapbox-gl from
// cfg.job.map_library (none: the copy beside the source resources).
std::string render(const AnimatorConfig& cfg, const media::RenderCallbacks& callbacks = {});

// Wall-clock seconds per phase of the frame loop (LT_RENDER_TIMING).
struct RenderTiming {
    double wait = 0, tiles = 0, shot = 0, write = 0;
    double first_frame = 0;
    int frames = 0;
    int draws = 0;  // begin-frame draws, more than frames when a draw was taken again
    int reused = 0;  // frames that showed what the one before showed, not drawn again
};
// The multi-line report logged after the loop.
std::string timing_report(const RenderTiming& t, int width, int height, int fps);

}  // namespace lt::animator
