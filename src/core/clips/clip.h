#pragma once
// A video clip as its overlay needs it: frame rate, frame count, size,
// duration and capture time, read with ffprobe and the photo reader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/exif/values.h"
#include "core/geotag/clock.h"

namespace lt::clips {

// A clip that cannot get an overlay (the message says why, in German).
LT_DECLARE_ERROR(ClipError);

// Clips longer than this are rendered only when the user agreed.
inline constexpr double LONG_CLIP_S = 2 * 3600.0;

struct ClipInfo {
    std::filesystem::path path;
    int width = 0;
    int height = 0;
    int fps_num = 0;  // the rate as the container states it: 30000/1001
    int fps_den = 1;
    int64_t frames = 0;
    double duration_s = 0.0;
    // The capture time as stored (QuickTime dates are UTC; a file that
    // stores its zone says so) and the camera label.
    std::optional<exif::CaptureTime> capture;
    bool tz_known = false;
    std::optional<std::string> camera;

    double fps() const { return fps_den > 0 ? static_cast<double>(fps_num) / fps_den : 0.0; }
    // "30000/1001", as ffmpeg takes it.
    std::string rate_text() const;
};

// Reads a clip. Raises ClipError for a file that is no video, a clip
// without a frame rate or with no duration; a clip without capture time is
// read (capture empty) so that the caller can name it among the others.
ClipInfo probe_clip(const std::filesystem::path& path);

// The UTC time (microseconds) at which the clip's first frame was taken:
// its capture time through the camera's clock correction. Raises ClipError
// when it has no capture time.
int64_t clip_start_us(const ClipInfo& clip, const geotag::ClockCorrection& correction);

// The real time of frame `i`: the start plus i / fps, to the microsecond.
int64_t frame_time_us(const ClipInfo& clip, int64_t start_us, int64_t frame);

}  // namespace lt::clips
