#include "core/media/encoder.h"

#include <system_error>

#include "base/text.h"
#include "core/media/capture.h"
#include "core/media/output_file.h"
#include "platform/process/process.h"

namespace lt::media {

namespace fs = std::filesystem;

namespace {

// The error_code overload makes an unreachable path count as missing instead of throwing; a
// directory does not count either.
bool is_existing_file(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}

// Names that neither this test nor the ProRes test knows end up as H.264, so a mistyped codec
// still gives a video.
bool is_h265(const std::string& codec) {
    std::string c = to_lower(trim(codec));
    return c == "h265" || c == "hevc";
}

// The part every encoding command shares: frames arrive as an image stream
// on standard input, all of one kind. The kind is named: left to guess,
// ffmpeg takes small frames of plain colour (a 64×64 video) for no image
// at all and writes no stream.
std::vector<std::string> pipe_input_head(const fs::path& ffmpeg, int fps, bool jpeg_frames) {
    return {ffmpeg.string(), "-y", "-loglevel", "error", "-f", "image2pipe", "-c:v", jpeg_frames ? "mjpeg" : "png",
            "-framerate", std::to_string(fps), "-i", "-"};
}

// Profile 4 is ProRes 4444. The pixel format decides whether the alpha channel survives:
// yuva444p10le keeps it, yuv444p10le has none.
void append_prores(std::vector<std::string>& cmd, bool alpha) {
    for (const char* a : {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt"}) cmd.emplace_back(a);
    cmd.emplace_back(alpha ? "yuva444p10le" : "yuv444p10le");
    cmd.emplace_back("-vendor");
    cmd.emplace_back("ap10");
}

// libx265 prints its own banner and statistics whatever -loglevel says.
void append_x265(std::vector<std::string>& cmd) {
    for (const char* a : {"-c:v", "libx265", "-x265-params", "log-level=error"}) cmd.emplace_back(a);
}

}  // namespace

// The order is the search order. Paths of other platforms may stay in the list, because they fail
// the file test.
const std::vector<fs::path>& ffmpeg_install_locations() {
    static const std::vector<fs::path> places = {
        "/opt/homebrew/bin/ffmpeg",
        "/usr/local/bin/ffmpeg",
        "/usr/bin/ffmpeg",
        "C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe",
        "C:\\ffmpeg\\bin\\ffmpeg.exe",
    };
    return places;
}

fs::path _find_ffmpeg_in(const std::optional<fs::path>& on_path, const std::vector<fs::path>& candidates,
                         const std::optional<fs::path>& bundled) {
    if (on_path && !on_path->empty()) return *on_path;
    for (const auto& c : candidates)
        if (is_existing_file(c)) return c;
    if (bundled && is_existing_file(*bundled)) return *bundled;
    throw EncoderError(Msg("render.no_ffmpeg"));
}

fs::path find_ffmpeg(const std::optional<fs::path>& bundled) {
    return _find_ffmpeg_in(platform::find_on_path("ffmpeg"), ffmpeg_install_locations(), bundled);
}

// Returns nullopt instead of throwing, since a missing thumbnail is no error, and does not
// consider a bundled copy.
std::optional<fs::path> find_ffmpeg_for_thumbnails() {
    if (auto p = platform::find_on_path("ffmpeg")) return p;
    for (const char* c : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg"})
        if (is_existing_file(c)) return fs::path(c);
    return std::nullopt;
}

// Transparency forces ProRes whatever the codec says, because the H.264 and H.265 commands use
// pixel formats without alpha. "h264" with a transparent background therefore gives a .mov file.
bool _is_prores_output(const std::string& codec, bool transparent_background) {
    std::string c = to_lower(trim(codec));
    return transparent_background || c == "prores" || c == "prores4444";
}

std::string video_extension(const std::string& codec, bool transparent_background) {
    return _is_prores_output(codec, transparent_background) ? ".mov" : ".mp4";
}

std::vector<std::string> route_encoder_command(const fs::path& ffmpeg, const EncodeSettings& s,
                                               const fs::path& output) {
    // The frames are what the capture makes of the same settings.
    FrameGrabSettings grab;
    grab.transparent = s.transparent_background;
    grab.frame_format = s.frame_format;
    const bool jpeg_frames = _frame_is_jpeg(grab);
    auto cmd = pipe_input_head(ffmpeg, s.fps, jpeg_frames);
    if (_is_prores_output(s.codec, s.transparent_background)) {
        append_prores(cmd, s.transparent_background);
    } else {
        // JPEG screenshots decode as full-range YUV; without this the
        // H.264/H.265 file would be flagged limited range and look washed out.
        if (jpeg_frames) {
            cmd.emplace_back("-vf");
            cmd.emplace_back("scale=in_range=full:out_range=tv");
        }
        bool h265 = is_h265(s.codec);
        if (h265) {
            append_x265(cmd);
            // Apple players only accept HEVC in MP4 under the hvc1 tag.
            cmd.emplace_back("-tag:v");
            cmd.emplace_back("hvc1");
        } else {
            cmd.emplace_back("-c:v");
            cmd.emplace_back("libx264");
        }
        std::string preset = trim(s.encoder_preset);
        for (std::string a : {std::string("-preset"), preset.empty() ? std::string("fast") : preset,
                              std::string("-crf"), std::to_string(s.crf), std::string("-pix_fmt"),
                              std::string("yuv420p")})
            cmd.push_back(std::move(a));
        if (s.faststart) {
            cmd.emplace_back("-movflags");
            cmd.emplace_back("+faststart");
        }
    }
    cmd.push_back(output.string());
    return cmd;
}

std::vector<std::string> elevation_encoder_command(const fs::path& ffmpeg, const std::string& codec,
                                                   bool transparent_background, int crf, int fps,
                                                   const fs::path& output, bool full_chroma) {
    // The chart is grabbed as PNG, with or without transparency.
    auto cmd = pipe_input_head(ffmpeg, fps, false);
    if (_is_prores_output(codec, transparent_background)) {
        append_prores(cmd, transparent_background);
    } else {
        bool h265 = is_h265(codec);
        if (!full_chroma) {
            cmd.emplace_back("-vf");
            cmd.emplace_back("pad=ceil(iw/2)*2:ceil(ih/2)*2");
        }
        if (h265) {
            append_x265(cmd);
        } else {
            cmd.emplace_back("-c:v");
            cmd.emplace_back("libx264");
        }
        for (std::string a : {std::string("-preset"), std::string("fast"), std::string("-crf"),
                              std::to_string(crf), std::string("-pix_fmt"),
                              std::string(full_chroma ? "yuv444p" : "yuv420p"), std::string("-movflags"),
                              std::string("+faststart")})
            cmd.push_back(std::move(a));
        if (h265) {
            cmd.emplace_back("-tag:v");
            cmd.emplace_back("hvc1");
        } else if (full_chroma) {
            // yuv444p needs the High 4:4:4 profile; say so rather than let x264 pick.
            cmd.emplace_back("-profile:v");
            cmd.emplace_back("high444");
        }
    }
    cmd.push_back(output.string());
    return cmd;
}

std::vector<std::string> concat_command(const fs::path& ffmpeg, const fs::path& list_file, const std::string& codec,
                                        const fs::path& output) {
    // "-safe 0" is required because concat_list writes absolute paths, which the demuxer refuses
    // by default. "-c copy" passes the streams on unchanged.
    std::vector<std::string> cmd = {ffmpeg.string(), "-y", "-loglevel", "error", "-f", "concat", "-safe", "0",
                                    "-i", list_file.string(), "-c", "copy"};
    if (!_is_prores_output(codec, false) && is_h265(codec)) {
        // The copy keeps the stream but not necessarily its tag.
        cmd.emplace_back("-tag:v");
        cmd.emplace_back("hvc1");
    }
    // Segments may have been written without faststart, so the index is moved to the front here,
    // once, for the joined file.
    cmd.emplace_back("-movflags");
    cmd.emplace_back("+faststart");
    cmd.push_back(output.string());
    return cmd;
}

std::string concat_list(const std::vector<fs::path>& segments) {
    std::string out;
    for (const auto& seg : segments) {
        out += "file '";
        // Paths are made absolute because the demuxer resolves relative ones against the list's
        // folder, not the working directory. A quote closes the string, adds an escaped quote and
        // opens it again: it's.mp4 becomes it'\''s.mp4.
        for (char c : fs::absolute(seg).string()) {
            if (c == '\'') out += "'\\''";
            else out += c;
        }
        out += "'\n";
    }
    return out;
}

void join_segments(const fs::path& ffmpeg, const std::vector<fs::path>& segments, const std::string& codec,
                   const fs::path& output) {
    // The join writes under a hidden name too: a killed join must not leave
    // a shorter video at the output.
    fs::path list = unfinished_path(output, "list");
    list.replace_extension(".txt");
    const fs::path joined = unfinished_path(output, "join");
    write_file_atomic(list, concat_list(segments));
    platform::RunResult r;
    std::error_code ec;
    try {
        r = platform::run_capture(concat_command(ffmpeg, list, codec, joined), std::chrono::minutes(30));
    } catch (...) {
        fs::remove(list, ec);
        fs::remove(joined, ec);
        throw;
    }
    fs::remove(list, ec);
    if (r.code != 0 || r.timed_out) {
        fs::remove(joined, ec);
        const std::string text = trim(r.err);
        if (text.find("No space left on device") != std::string::npos) throw EncoderError(disk_full_message(output));
        throw EncoderError(Msg("render.ffmpeg_failed", {{"code", std::to_string(r.code)}, {"text", utf8_prefix(text, 500)}}));
    }
    publish_output(joined, output);
}

std::vector<std::string> thumbnail_grab_command(const fs::path& ffmpeg, const fs::path& video, bool fast_seek) {
    std::vector<std::string> cmd = {ffmpeg.string()};
    // These stand before -i and so act on the input: ffmpeg jumps to a keyframe near second 1
    // instead of decoding up to it. In the filter below, min(384,iw) never enlarges and -2 keeps
    // the ratio with an even height: 1920 × 1080 becomes 384 × 216, while a width of 300 stays.
    if (fast_seek)
        for (const char* a : {"-noaccurate_seek", "-ss", "1"}) cmd.emplace_back(a);
    cmd.emplace_back("-i");
    cmd.push_back(video.string());
    // The quotes belong to ffmpeg's filter syntax (they protect the comma),
    // so they stay in the argument.
    for (const char* a : {"-an", "-sn", "-frames:v", "1", "-q:v", "4", "-vf", "scale='min(384,iw)':-2", "-f",
                          "image2pipe", "-vcodec", "mjpeg", "-"})
        cmd.emplace_back(a);
    return cmd;
}

std::optional<std::string> grab_video_frame(const fs::path& ffmpeg, const fs::path& video) {
    for (bool seek : {true, false}) {
        platform::RunResult r;
        try {
            r = platform::run_capture(thumbnail_grab_command(ffmpeg, video, seek), std::chrono::seconds(20));
        } catch (const std::exception&) {
            // If ffmpeg cannot be run at all, a second attempt without the seek would not help.
            return std::nullopt;
        }
        // A timeout ends the search too, so a stuck file costs one time limit and not two. An
        // error code or an output of 500 bytes or less moves on to the next run.
        if (r.timed_out) return std::nullopt;
        // Short videos have no second 1; the seek then yields nothing and
        // the second run takes the first frame.
        if (r.code == 0 && r.out.size() > 500) return std::move(r.out);
    }
    return std::nullopt;
}

// Meant for reading: the process itself gets the vector. An empty argument shows as '' so that it
// does not vanish from the line, and scale='min(384,iw)':-2 shows as
// 'scale='\''min(384,iw)'\'':-2'.
std::string command_line_text(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty()) line += ' ';
        bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos;
        if (plain) {
            line += a;
            continue;
        }
        line += '\'';
        for (char c : a) {
            if (c == '\'') line += "'\\''";
            else line += c;
        }
        line += '\'';
    }
    return line;
}

}  // namespace lt::media
