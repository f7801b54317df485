#include "support/frame_digests.h"

#include <sstream>

#include "platform/process/process.h"

namespace lt::testing {

std::vector<std::string> frame_digests(const std::filesystem::path& video, std::chrono::milliseconds limit) {
    const auto ffmpeg = platform::find_on_path("ffmpeg");
    auto r = platform::run_capture(
        {ffmpeg ? ffmpeg->string() : "ffmpeg", "-v", "error", "-i", video.string(), "-f", "framemd5", "-"}, limit);
    // Lines: "stream, dts, pts, duration, size, hash"; '#' starts the header.
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') {
            const auto hash = line.find_first_not_of(' ', line.rfind(',') + 1);
            out.push_back(line.substr(hash == std::string::npos ? line.size() : hash));
        }
    return out;
}

}  // namespace lt::testing
