#pragma once
// Where a video is written while it is not finished. The encoder writes
// into a hidden name beside the output and the file is renamed to the
// output only when the encoder has finished, so a killed render never
// leaves a shorter video that looks complete, and an older file of that
// name stays until the new one is whole. The hidden names carry the
// process id; the next render into the same folder removes those of
// processes that are gone.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lt::media {

// ".<name>.<pid>.<tag>.part<ext>" beside `output`, <ext> being the
// output's extension (ffmpeg picks the container by it). Without a tag a
// number new in this process is used; a tag is letters and digits.
std::filesystem::path unfinished_path(const std::filesystem::path& output, std::string_view tag = {});

// The process id in a name unfinished_path() made, or nullopt.
std::optional<pid_t> unfinished_owner(const std::string& name);

// Removes the unfinished files of processes that are gone from `folder`;
// returns the removed paths.
std::vector<std::filesystem::path> remove_dead_unfinished(const std::filesystem::path& folder);

// Renames the finished file to `output` (replacing an older one); throws
// EncoderError when it cannot.
void publish_output(const std::filesystem::path& unfinished, const std::filesystem::path& output);

}  // namespace lt::media
