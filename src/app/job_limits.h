#pragma once
// Sane bounds of what a job is asked to make, checked where every job's
// configuration is built (the bridge starts of the route video, the tour
// map, the elevation video and the still frame) before any browser starts,
// and by the command line for its options. Outside these a render fails
// late and badly (a negative width reached GLib as an 18-exabyte
// allocation) or never ends.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"

namespace lt::app {

inline constexpr int MIN_FRAME_SIDE = 16;
inline constexpr int MAX_FRAME_SIDE = 8192;
inline constexpr int MIN_FPS = 1;
inline constexpr int MAX_FPS = 120;
inline constexpr double MAX_JOB_SECONDS = 3600.0;

// The bounds of one kind of job value; the settings tables
// (setting_tables.h) give each bounded key its kind.
struct JobBounds {
    double min;
    double max;
    bool seconds;  // a duration (its own message), else a frame size or rate
};
inline constexpr JobBounds FRAME_SIDE_BOUNDS{MIN_FRAME_SIDE, MAX_FRAME_SIDE, false};
inline constexpr JobBounds FRAME_RATE_BOUNDS{MIN_FPS, MAX_FPS, false};
inline constexpr JobBounds JOB_SECONDS_BOUNDS{0.0, MAX_JOB_SECONDS, true};

// The German message for request member `key` when its value is outside
// `bounds` or no number, else nullopt: one message for frame sizes and
// rates, one for durations.
std::optional<std::string> bounds_fault(const std::string& key, const Json& value, const JobBounds& bounds);
// The same with the bounds the settings tables give `key` (width, height,
// fps, duration_s, hold_s, intro_s); other keys pass.
std::optional<std::string> job_value_fault(const std::string& key, const Json& value);

// The refusal of a video of no frame at all (intro, animation and hold all
// 0 s), or nullopt.
std::optional<std::string> empty_video_fault(int intro_s, int duration_s, int hold_s, int fps);

// The refusal of an odd width or height for a video whose codec needs
// even ones (H.264 and H.265 in 4:2:0, the ".mp4" videos of the route
// animation), or nullopt.
std::optional<std::string> frame_size_codec_fault(int width, int height, const std::string& extension);

// Why `output` cannot be written: its folder is missing, no folder or not
// writable, or the output is a folder, a pipe or a device; nullopt when it
// can.
std::optional<std::string> output_folder_fault(const std::filesystem::path& output);
// The same for a job's output, after making the default folder when the
// request names none (the user's own folder is never made).
std::optional<std::string> prepared_output_fault(const Json& req, const std::filesystem::path& output);

}  // namespace lt::app
