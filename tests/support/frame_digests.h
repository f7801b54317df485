#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace lt::testing {

// One MD5 per decoded frame of a video (ffmpeg's framemd5), in frame order.
// Two videos show the same pictures exactly when their lists are equal;
// empty when ffmpeg cannot read the file.
std::vector<std::string> frame_digests(const std::filesystem::path& video,
                                       std::chrono::milliseconds limit = std::chrono::minutes(5));

}  // namespace lt::testing
