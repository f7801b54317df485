/*
 * Turns a video file into the numbers its overlay needs. probe_clip runs ffprobe, parses its JSON,
 * falls back to a second source where a value is missing, and takes capture time and camera from
 * the photo reader. clip_start_us passes that capture time through the camera's clock correction,
 * and frame_time_us counts on from the start to date a frame. A missing capture time passes
 * probe_clip and becomes an error only in clip_start_us.
 */
#include "core/clips/clip.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/json.h"
#include "core/exif/read.h"
#include "core/gpx/gpx.h"
#include "core/media/encoder.h"
#include "platform/process/process.h"

namespace lt::clips {
namespace fs = std::filesystem;

namespace {

std::string name_of(const fs::path& p) { return p.filename().string(); }

// ffprobe beside the ffmpeg the renderers use (the Debian package and the
// static builds ship both), else on the search path.
fs::path find_ffprobe() {
    std::error_code ec;
    const fs::path ffmpeg = media::find_ffmpeg();
    const fs::path beside = ffmpeg.parent_path() / "ffprobe";
    if (fs::is_regular_file(beside, ec)) return beside;
    if (auto on_path = platform::find_on_path("ffprobe")) return *on_path;
    throw ClipError(Msg("render.no_ffprobe"));
}

// "30000/1001" → {30000, 1001}; {0, 1} for anything else.
std::pair<int, int> rate_of(const std::string& text) {
    const auto slash = text.find('/');
    int num = 0, den = 1;
    const char* b = text.data();
    // A plain "25" keeps den at 1 and gives {25, 1}; ffprobe's "0/0" for an unknown rate fails the
    // check below and gives {0, 1}.
    if (slash == std::string::npos) {
        std::from_chars(b, b + text.size(), num);
    } else {
        std::from_chars(b, b + slash, num);
        std::from_chars(b + slash + 1, b + text.size(), den);
    }
    if (num <= 0 || den <= 0) return {0, 1};
    return {num, den};
}

// ffprobe's JSON writes durations and nb_frames as strings, so both forms are read; null or text
// that doesn't parse gives 0, which probe_clip takes as missing.
double number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        try {
            return std::stod(v.get<std::string>());
        } catch (...) {
        }
    }
    return 0.0;
}

}  // namespace

std::string ClipInfo::rate_text() const { return fmt::format("{}/{}", fps_num, fps_den); }

ClipInfo probe_clip(const fs::path& path) {
    std::error_code ec;
    // The error_code overload makes a path that can't be examined count as missing instead of
    // throwing.
    if (!fs::is_regular_file(path, ec)) throw ClipError(Msg("render.clip_not_found", {{"path", path.string()}}));
    // v:0 limits the answer to the first video stream, so streams[0] below is that one.
    const auto r = platform::run_capture({find_ffprobe().string(), "-v", "error", "-select_streams", "v:0",
                                          "-show_entries",
                                          "stream=width,height,r_frame_rate,avg_frame_rate,nb_frames,duration:"
                                          "format=duration:format_tags=creation_time",
                                          "-of", "json", path.string()},
                                         std::chrono::seconds(60));
    Json probe;
    try {
        probe = Json::parse(r.out);
    } catch (...) {
    }
    // Output that didn't parse leaves probe null, so it ends in the same error as a failed run or
    // a file without a video stream.
    const Json streams = probe.is_object() ? probe.value("streams", Json::array()) : Json::array();
    if (r.code != 0 || !streams.is_array() || streams.empty())
        throw ClipError(Msg("render.clip_not_video", {{"clip", name_of(path)}}));
    const Json& s = streams[0];
    ClipInfo c;
    c.path = path;
    c.width = s.value("width", 0);
    c.height = s.value("height", 0);
    auto [num, den] = rate_of(s.value("avg_frame_rate", std::string()));
    // The average rate describes the whole stream and comes first; r_frame_rate steps in only when
    // that is unknown.
    if (num == 0) std::tie(num, den) = rate_of(s.value("r_frame_rate", std::string()));
    c.fps_num = num;
    c.fps_den = den;
    if (c.fps_num <= 0 || c.width <= 0 || c.height <= 0)
        throw ClipError(Msg("render.clip_no_rate", {{"clip", name_of(path)}}));
    const Json format = probe.value("format", Json::object());
    c.duration_s = number_of(s.value("duration", Json()));
    if (c.duration_s <= 0) c.duration_s = number_of(format.value("duration", Json()));
    c.frames = static_cast<int64_t>(number_of(s.value("nb_frames", Json())));
    // Not every container stores a frame count; without one it is estimated: 10 s at 30000/1001
    // give 299.7, rounded to 300.
    if (c.frames <= 0) c.frames = static_cast<int64_t>(std::llround(c.duration_s * c.fps()));
    if (c.duration_s <= 0 || c.frames <= 0) throw ClipError(Msg("render.clip_no_duration", {{"clip", name_of(path)}}));

    // The capture time by the photo reader's rules; the container's own
    // creation time (UTC) where exiftool finds none.
    const exif::TimeReading t = exif::read_datetime_with_tz(path);
    c.capture = t.time;
    c.tz_known = t.tz_known;
    if (!c.capture) {
        const std::string created = format.value("tags", Json::object()).value("creation_time", std::string());
        if (const auto us = gpx::parse_iso_time_us(created)) {
            // Cut to whole seconds: a creation time ending in 12.75 s is kept as 12 s.
            c.capture = exif::CaptureTime(std::chrono::seconds(*us / 1000000));
            c.tz_known = true;
        }
    }
    c.camera = exif::read_camera(path);
    return c;
}

int64_t clip_start_us(const ClipInfo& clip, const geotag::ClockCorrection& correction) {
    if (!clip.capture) throw ClipError(Msg("render.clip_no_capture_time", {{"clip", name_of(clip.path)}}));
    return geotag::corrected_time_us(*clip.capture, clip.tz_known, correction);
}

int64_t frame_time_us(const ClipInfo& clip, int64_t start_us, int64_t frame) {
    // Whole microseconds from the exact rate, so frame 1000 of a 29.97 fps
    // clip is not off by the rounding of a per-frame step.
    const long double step = 1e6L * clip.fps_den / clip.fps_num;
    // Multiplied out from the start, not summed up: at 30000/1001 a frame lasts 33366.67 µs, and
    // frame 1000 lands 33366667 µs after the start.
    return start_us + static_cast<int64_t>(std::llround(step * frame));
}

}  // namespace lt::clips
