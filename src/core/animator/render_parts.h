#pragma once
// A route video rendered in parts: each part is one contiguous range of
// the full camera plan's frames, tagged with the plan's hash and its range,
// and parts of one plan join into the whole video without re-encoding.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace lt::animator {

struct AnimatorConfig;

// Parts that cannot be joined, or a range that is not part of the plan.
LT_DECLARE_ERROR(PartError);

// Which frames a part renders: "A:B" (frames A … B−1, counted from 0; an
// empty B runs to the end) or "I/K" (the I-th of K equal shares, counted
// from 0, split as the two-browser render splits).
struct FrameSpan {
    int first = 0;
    int last = -1;  // exclusive; -1: to the end
    int share = -1;  // I of "I/K"; -1 for "A:B"
    int shares = 0;
    std::string text;  // as given
};

// The span of a --frames text; nullopt when it is neither form.
std::optional<FrameSpan> parse_frame_span(const std::string& text);

// The frames [first, last) of `span` in a plan of `total` frames. Throws
// PartError when the range is empty or runs outside the plan.
std::pair<int, int> resolve_frame_span(const FrameSpan& span, int total);

// The hash of everything that decides the frames and their encoding: the
// configuration, the track's bytes, the encoder settings and the number of
// frames. 16 hex digits.
std::string plan_hash(const AnimatorConfig& cfg, int total_frames);

// What a part file carries (in its container's comment tag).
struct PartInfo {
    std::string plan;
    int first = 0, last = 0, total = 0;
    std::string codec;
};

// Writes `video` again (streams copied) as `output` with the part's tag.
void tag_part(const std::filesystem::path& ffmpeg, const std::filesystem::path& video,
              const std::filesystem::path& output, const PartInfo& info);

// The tag of a part file; nullopt when the file is no part (or unreadable).
std::optional<PartInfo> read_part(const std::filesystem::path& ffmpeg, const std::filesystem::path& video);

// Joins parts into `output` (written under a hidden name, then renamed):
// in frame order whatever order they come in, refused with PartError when a
// file is no part, the plans differ, or the ranges leave a gap, overlap or
// do not cover the plan.
void join_parts(const std::filesystem::path& ffmpeg, const std::vector<std::filesystem::path>& parts,
                const std::filesystem::path& output);

}  // namespace lt::animator
