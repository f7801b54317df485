#pragma once
// ffmpeg as the video encoder of every renderer: where to find it, the
// command lines for each output kind, and the one-frame grab used for video
// thumbnails. The running encoder itself (the frame pipe) is in frame_pipe.h.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace lt::media {

LT_DECLARE_ERROR(EncoderError);

// Fixed install places looked at when ffmpeg is not on the search path.
const std::vector<std::filesystem::path>& ffmpeg_install_locations();

// The ffmpeg the renderers use: the search path, then the fixed install
// places, then `bundled` (the copy an optional add-on ships). Throws
// EncoderError with installation hints when none exists.
std::filesystem::path find_ffmpeg(const std::optional<std::filesystem::path>& bundled = std::nullopt);
// The same decision with every input given, so it can be tested without
// touching the machine's ffmpeg: `on_path` is the search-path result, the
// candidates count when they are existing regular files.
std::filesystem::path _find_ffmpeg_in(const std::optional<std::filesystem::path>& on_path,
                                      const std::vector<std::filesystem::path>& candidates,
                                      const std::optional<std::filesystem::path>& bundled);

// Thumbnails look only on the search path, /opt/homebrew/bin and
// /usr/local/bin; none found means no thumbnail.
std::optional<std::filesystem::path> find_ffmpeg_for_thumbnails();

// Encoder settings of a route animation (from its configuration).
struct EncodeSettings {
    std::string codec;           // h264 (also empty/unknown), h265/hevc, prores/prores4444
    bool transparent_background = false;
    std::string frame_format;    // jpeg (also empty) or png
    std::string encoder_preset;  // empty: fast
    int crf = 20;
    int fps = 30;
    // Moves the index to the front when the file is done; a segment that is
    // joined later does without.
    bool faststart = true;
};

// True when the output is ProRes 4444 in a .mov file.
bool _is_prores_output(const std::string& codec, bool transparent_background);
// ".mov" for ProRes output, else ".mp4".
std::string video_extension(const std::string& codec, bool transparent_background);

// Full argument vectors, program first and the output path last. Standard
// input carries back-to-back JPEG or PNG files, one per frame.
std::vector<std::string> route_encoder_command(const std::filesystem::path& ffmpeg,
                                               const EncodeSettings& settings,
                                               const std::filesystem::path& output);
// Elevation animation: PNG frames, preset fixed to fast. H.264 and H.265
// come as 4:2:0 (yuv420p), which every player and hardware decoder plays;
// `full_chroma` ("maximum sharpness") keeps 4:4:4 for the thin chart lines'
// colour edges, as H.264 High 4:4:4, which QuickTime, Safari, iOS and most
// hardware decoders refuse. 4:2:0 needs even sides: an odd one is padded by
// a pixel.
std::vector<std::string> elevation_encoder_command(const std::filesystem::path& ffmpeg,
                                                   const std::string& codec, bool transparent_background,
                                                   int crf, int fps, const std::filesystem::path& output,
                                                   bool full_chroma = false);

// Joins segment files of the same encoding, in order, into `output` without
// re-encoding (ffmpeg's concat demuxer; `list_file` receives the list).
std::vector<std::string> concat_command(const std::filesystem::path& ffmpeg, const std::filesystem::path& list_file,
                                        const std::string& codec, const std::filesystem::path& output);
// The concat demuxer's list: one "file '<path>'" line per segment, quotes
// inside paths escaped as the demuxer reads them.
std::string concat_list(const std::vector<std::filesystem::path>& segments);
// Writes the list beside `output`, runs the join and removes the list.
// Throws EncoderError "ffmpeg fehlgeschlagen (returncode={n}): {text}" when
// the join fails.
void join_segments(const std::filesystem::path& ffmpeg, const std::vector<std::filesystem::path>& segments,
                   const std::string& codec, const std::filesystem::path& output);

// One JPEG frame of `video` (at most 384 px wide) on standard output; with
// `fast_seek` from about second 1 by keyframe seek.
std::vector<std::string> thumbnail_grab_command(const std::filesystem::path& ffmpeg,
                                                const std::filesystem::path& video, bool fast_seek);
// Runs the grab (20 s limit per run): first with the seek, then from the
// start when that gave no image. The JPEG bytes, or nullopt on any failure.
std::optional<std::string> grab_video_frame(const std::filesystem::path& ffmpeg,
                                            const std::filesystem::path& video);

// The argument vector as one readable line for the log (arguments with
// blanks or quotes are single-quoted).
std::string command_line_text(const std::vector<std::string>& argv);

}  // namespace lt::media
