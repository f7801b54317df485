#pragma once
// The overlay of a video clip: a transparent ProRes 4444 video exactly as
// long as the clip and at its frame rate, in which frame i shows the track
// at the clip's start + i / fps in real time: the live values, a small map
// of the track with the position and the elevation profile with it, in the
// boxes of the route overlays (resources/pages/clip_overlay.js draws them).
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/clips/clip.h"
#include "core/gpx/gpx.h"
#include "core/media/job.h"

namespace lt::clips {

// The live values a clip overlay can show: speed, dist_done, ele_now and
// the track's sensor channels ("sensor:hr", or the bare key "hr").
inline constexpr const char* CLIP_FIELD_NAMES = "speed, dist_done, ele_now, sensor:KEY";

struct ClipOverlayConfig {
    std::vector<gpx::TrackPoint> points;  // the whole track
    ClipInfo clip;
    int64_t start_us = 0;  // UTC time of the clip's first frame
    // In display order; empty: speed, distance, elevation (when the track
    // has it) and every sensor channel of the track.
    std::vector<std::string> fields;
    std::string language = "de";  // of the labels: "de" or "en"
    std::string line_color = "#ff5a1f";
    std::string output_path;
};

// The share of the clip's time that the track covers, 0 … 1.
double track_coverage(const ClipOverlayConfig& cfg);

// The page's data (LT_PAGE) and the page itself. Raises ClipError for a
// track without time, a clip wholly outside the track's time and fields
// the track cannot show.
Json clip_page_data(const ClipOverlayConfig& cfg);
std::string clip_page(const ClipOverlayConfig& cfg);

// Seconds since the track's first time (what the page's showTime takes)
// of frame `frame`.
double page_time_s(const ClipOverlayConfig& cfg, int64_t frame);

// Renders the overlay into cfg.output_path and returns that path.
std::string render_clip_overlay(const ClipOverlayConfig& cfg, const media::RenderCallbacks& callbacks = {});

}  // namespace lt::clips
