/*
 * Checks a job's values and its output path before the work begins. Each check returns the
 * finished German message of the first fault it finds, or nullopt when the value passes.
 * job_value_fault() looks up a key's bounds and hands over to bounds_fault();
 * prepared_output_fault() may first make the default folder and then leaves the verdict to
 * output_folder_fault(). The path checks describe the disk at the time of the call and hold
 * nothing open.
 */
#include "app/job_limits.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <system_error>

#include "app/setting_tables.h"
#include "base/messages.h"
#include "base/number_text.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::app {
namespace {

// Numbers, and text holding one (the interface sends either); nothing else.
std::optional<double> number_in(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    // Decimal only: "0x10" and "inf" are no sizes.
    if (v.is_string()) return parse_double(v.get<std::string>());
    return std::nullopt;
}

// The replace handler puts a substitute character for invalid UTF-8; the default handler would
// throw while the message is being built.
std::string shown(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::optional<std::string> bounds_fault(const std::string& key, const Json& value, const JobBounds& bounds) {
    const std::optional<double> v = number_in(value);
    // Both ends belong to the range: a side of 16 or 8192 passes, 15 or 8193 doesn't.
    if (v && *v >= bounds.min && *v <= bounds.max) return std::nullopt;
    if (bounds.seconds)
        return Msg("frame.invalid_duration", {{"key", key},
                                              {"value", shown(value)},
                                              {"max", std::to_string(static_cast<int>(MAX_JOB_SECONDS))}})
            .de();
    return Msg("frame.invalid_frame", {{"key", key},
                                       {"value", shown(value)},
                                       {"min_side", std::to_string(MIN_FRAME_SIDE)},
                                       {"max_side", std::to_string(MAX_FRAME_SIDE)},
                                       {"min_fps", std::to_string(MIN_FPS)},
                                       {"max_fps", std::to_string(MAX_FPS)}})
        .de();
}

std::optional<std::string> job_value_fault(const std::string& key, const Json& value) {
    const JobBounds* bounds = setting_bounds(key);
    return bounds ? bounds_fault(key, value, *bounds) : std::nullopt;
}

std::optional<std::string> empty_video_fault(int intro_s, int duration_s, int hold_s, int fps) {
    // A negative part counts as 0, so an intro of -5 s can't cancel out 5 s of animation. The sum
    // and the product are long long because int could overflow.
    const long long frames = (static_cast<long long>(std::max(0, intro_s)) + std::max(0, duration_s) +
                              std::max(0, hold_s)) *
                             std::max(0, fps);
    if (frames > 0) return std::nullopt;
    return Msg("frame.empty_video").de();
}

std::optional<std::string> frame_size_codec_fault(int width, int height, const std::string& extension) {
    if (extension != ".mp4" || (width % 2 == 0 && height % 2 == 0)) return std::nullopt;
    return Msg("frame.odd_frame_size", {{"width", std::to_string(width)}, {"height", std::to_string(height)}}).de();
}

std::optional<std::string> output_folder_fault(const fs::path& output) {
    fs::path folder = output.parent_path();
    // A bare file name such as "ride.mp4" has no parent path and lands in the working directory.
    if (folder.empty()) folder = ".";
    std::error_code ec;
    const fs::file_status st = fs::status(folder, ec);
    if (!fs::exists(st)) return Msg("frame.output_folder_missing", {{"path", folder.string()}}).de();
    if (!fs::is_directory(st)) return Msg("frame.output_folder_not_folder", {{"path", folder.string()}}).de();
    // Creating a file or renaming one into place needs write and search permission on the folder
    // itself.
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        return Msg("frame.output_folder_readonly", {{"path", folder.string()}}).de();
    // An output that doesn't exist yet passes: neither of the checks below applies to it.
    const fs::file_status out = fs::status(output, ec);
    if (fs::is_directory(out)) return Msg("frame.output_is_folder", {{"path", output.string()}}).de();
    // A named pipe would take the video and block the render forever; a
    // device is no place for a file that is renamed into place.
    if (fs::exists(out) && !fs::is_regular_file(out))
        return Msg("frame.output_not_regular", {{"path", output.string()}}).de();
    return std::nullopt;
}

std::optional<std::string> prepared_output_fault(const Json& req, const fs::path& output) {
    const bool chosen = req.is_object() && req.contains("output_path") && req["output_path"].is_string() &&
                        !req["output_path"].get<std::string>().empty();
    std::error_code ec;
    // A failure here stays unread in ec, because the folder check that follows reports a folder
    // that is still missing.
    if (!chosen && output.has_parent_path()) fs::create_directories(output.parent_path(), ec);
    return output_folder_fault(output);
}

}  // namespace lt::app
