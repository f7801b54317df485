/*
 * Covers the way from encoder settings to a finished video: building ffmpeg command lines,
 * locating the program, and feeding frames to it through FramePipe. Command tests compare whole
 * argument lists. Encoding tests push frames that ffmpeg generated itself and read the result back
 * with ffprobe, while failure tests put shell scripts in ffmpeg's place to control exit status and
 * error output. A pipe is constructed, pushed to and then ended by finish, abort, abandon or its
 * destructor; the tests then check that the process is gone and which files remain in the folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "core/media/encoder.h"
#include "core/media/frame_pipe.h"
#include "core/media/output_file.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/frame_digests.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::media::EncodeSettings;
using lt::media::EncoderError;
using lt::media::FramePipe;
using Args = std::vector<std::string>;

namespace {

// ---------------------------------------------------------------- command lines

// The frames' kind is named (mjpeg or png): left to guess, ffmpeg takes
// small plain frames for no image at all.
Args with_head(const Args& tail, const std::string& input, const std::string& fps = "30") {
    // ffmpeg applies options to the next file named, so the frame kind and rate have to stand
    // before "-i -" to describe the piped input. Anything in the tail applies to the output.
    Args a = {"/x/ffmpeg", "-y", "-loglevel", "error", "-f", "image2pipe", "-c:v", input, "-framerate", fps, "-i", "-"};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

// The two ProRes lists differ only in the pixel format: the "a" in yuva444p10le is the alpha
// channel. Neither has -preset or -crf.
const Args PRORES_ALPHA = {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le", "-vendor", "ap10"};
const Args PRORES_OPAQUE = {"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuv444p10le", "-vendor", "ap10"};

Args cat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EncoderCommand, RouteAnimationCases) {
    struct Case {
        const char* name;
        EncodeSettings s;
        const char* input;
        Args expected_tail;
    };
    const Args x264_tail = {"-c:v", "libx264", "-preset", "fast", "-crf", "20", "-pix_fmt", "yuv420p", "-movflags",
                            "+faststart", "/out/v.mp4"};
    const std::vector<Case> cases = {
        {"jpeg frames get the range filter", {"h264", false, "jpeg", "fast", 20, 30}, "mjpeg",
         cat({"-vf", "scale=in_range=full:out_range=tv"}, x264_tail)},
        {"empty codec, format and preset mean h264, jpeg, fast", {"", false, "", "", 20, 30}, "mjpeg",
         cat({"-vf", "scale=in_range=full:out_range=tv"}, x264_tail)},
        {"png frames have no range filter", {"h264", false, "png", "fast", 20, 30}, "png", x264_tail},
        // The capture grabs PNG for any format but jpeg.
        {"jpg is no jpeg for the capture", {"h264", false, "jpg", "fast", 20, 30}, "png", x264_tail},
        {"unknown codec falls back to libx264", {"vp9", false, "PNG", "fast", 20, 30}, "png", x264_tail},
        {"h265 with its quiet switch and tag", {"h265", false, "png", "slow", 18, 30}, "png",
         {"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1", "-preset", "slow", "-crf", "18",
          "-pix_fmt", "yuv420p", "-movflags", "+faststart", "/out/v.mp4"}},
        {"hevc in upper case is h265", {"HEVC", false, "jpeg", "", 23, 30}, "mjpeg",
         {"-vf", "scale=in_range=full:out_range=tv", "-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v",
          "hvc1", "-preset", "fast", "-crf", "23", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "/out/v.mp4"}},
        {"prores ignores frame format and crf", {"prores", false, "jpeg", "fast", 20, 30}, "mjpeg",
         cat(PRORES_OPAQUE, {"/out/v.mp4"})},
        {"prores4444", {"ProRes4444", false, "png", "fast", 20, 30}, "png", cat(PRORES_OPAQUE, {"/out/v.mp4"})},
        {"transparent wins over the codec and the format", {"h265", true, "jpeg", "fast", 20, 30}, "png",
         cat(PRORES_ALPHA, {"/out/v.mp4"})},
    };
    // Two rules are easy to miss in the table. JPEG frames carry full-range samples, so the H.264
    // and H.265 cases need the scale filter, whereas ProRes gets none even for JPEG input.
    // Transparency switches the input to png although the settings say jpeg; this must agree with
    // _frame_is_jpeg on the capture side, or ffmpeg is told the wrong kind of frame.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lt::media::route_encoder_command("/x/ffmpeg", c.s, "/out/v.mp4"),
                  with_head(c.expected_tail, c.input));
    }
    // The rate belongs to the input options, so only the head changes with it.
    EncodeSettings fps25{"h264", false, "png", "fast", 20, 25};
    EXPECT_EQ(lt::media::route_encoder_command("/x/ffmpeg", fps25, "/out/v.mp4"), with_head(x264_tail, "png", "25"));
}

TEST(EncoderCommand, ElevationAnimationCases) {
    struct Case {
        const char* codec;
        bool transparent;
        bool full_chroma;
        Args expected_tail;
    };
    // yuv420p stores one colour sample per 2x2 pixels, so the encoders need even sizes. The filter
    // rounds up: a width of 161 becomes ceil(80.5) * 2 = 162. With yuv444p there is no such limit,
    // which is why the full-chroma cases expect no pad.
    const Args pad = {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"};
    auto common = [](const char* pix_fmt) {
        return Args{"-preset", "fast", "-crf", "20", "-pix_fmt", pix_fmt, "-movflags", "+faststart"};
    };
    const Args x264 = {"-c:v", "libx264"};
    // Unlike the route command, the hvc1 tag is not part of this group: here it comes after the
    // -movflags options. The lists are compared element by element, so the order counts.
    const Args x265 = {"-c:v", "libx265", "-x265-params", "log-level=error"};
    const std::vector<Case> cases = {
        {"h264", false, false, cat(cat(cat(pad, x264), common("yuv420p")), {"/o.mp4"})},
        {"", false, false, cat(cat(cat(pad, x264), common("yuv420p")), {"/o.mp4"})},
        {"h264", false, true, cat(cat(x264, common("yuv444p")), {"-profile:v", "high444", "/o.mp4"})},
        {"hevc", false, false, cat(cat(cat(pad, x265), common("yuv420p")), {"-tag:v", "hvc1", "/o.mp4"})},
        {"hevc", false, true, cat(cat(x265, common("yuv444p")), {"-tag:v", "hvc1", "/o.mp4"})},
        {"prores", false, false, cat(PRORES_OPAQUE, {"/o.mp4"})},
        {"h264", true, false, cat(PRORES_ALPHA, {"/o.mp4"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + (c.transparent ? " transparent" : "") + (c.full_chroma ? " 4:4:4" : ""));
        // There is no frame format to pass: elevation frames are expected as png in each case.
        EXPECT_EQ(lt::media::elevation_encoder_command("/x/ffmpeg", c.codec, c.transparent, 20, 30, "/o.mp4",
                                                       c.full_chroma),
                  with_head(c.expected_tail, "png"));
    }
}

TEST(EncoderCommand, VideoExtensionFollowsTheCodec) {
    EXPECT_EQ(lt::media::video_extension("h264", false), ".mp4");
    EXPECT_EQ(lt::media::video_extension("hevc", false), ".mp4");
    EXPECT_EQ(lt::media::video_extension("PRORES", false), ".mov");
    EXPECT_EQ(lt::media::video_extension("prores4444", false), ".mov");
    // Transparent video is encoded as ProRes whatever codec was asked for, so h264 with
    // transparency needs the .mov container too.
    EXPECT_EQ(lt::media::video_extension("h264", true), ".mov");
}

TEST(EncoderCommand, ThumbnailGrab) {
    // min(384,iw) shrinks wide videos but does not enlarge narrow ones, and -2 derives the height
    // from the aspect ratio, rounded to an even number. The final "-" sends the JPEG to standard
    // output.
    const Args tail = {"-an", "-sn", "-frames:v", "1", "-q:v", "4", "-vf", "scale='min(384,iw)':-2",
                       "-f", "image2pipe", "-vcodec", "mjpeg", "-"};
    // With the flag set, -ss stands before -i, so ffmpeg jumps within the input instead of
    // decoding up to second 1, and -noaccurate_seek lets it take the key frame it lands on.
    // Without the flag it reads from the start.
    EXPECT_EQ(lt::media::thumbnail_grab_command("/x/ffmpeg", "/v/a b.mov", true),
              cat({"/x/ffmpeg", "-noaccurate_seek", "-ss", "1", "-i", "/v/a b.mov"}, tail));
    EXPECT_EQ(lt::media::thumbnail_grab_command("/x/ffmpeg", "/v/a b.mov", false),
              cat({"/x/ffmpeg", "-i", "/v/a b.mov"}, tail));
}

TEST(EncoderCommand, LogTextQuotesWhatAShellWouldSplit) {
    // A single quote cannot appear inside a single-quoted shell word. The text closes the quotes,
    // adds an escaped quote and opens them again, giving 'it'\''s'. An empty argument must show as
    // '' or it would vanish from the line.
    EXPECT_EQ(lt::media::command_line_text({"/x/ffmpeg", "-i", "-", "/o/my video.mp4", "it's", ""}),
              "/x/ffmpeg -i - '/o/my video.mp4' 'it'\\''s' ''");
}

// ---------------------------------------------------------------- locating ffmpeg

TEST(FindFfmpeg, OrderOfPlaces) {
    lt::testing::TempDir dir;
    fs::path a = dir / "a-ffmpeg", b = dir / "b-ffmpeg", bundled = dir / "bundled-ffmpeg";
    fs::path missing = dir / "missing", folder = dir / "folder";
    // Empty files are enough, because the search judges a candidate by its presence and does not
    // run it.
    lt::testing::write_text(a, "");
    lt::testing::write_text(b, "");
    lt::testing::write_text(bundled, "");
    fs::create_directory(folder);

    using lt::media::_find_ffmpeg_in;
    // A hit on the PATH wins and is returned as given; the listed places are not consulted.
    EXPECT_EQ(_find_ffmpeg_in(fs::path("/on/path/ffmpeg"), {a}, bundled), "/on/path/ffmpeg");
    // The missing path and the folder are skipped, and b is chosen over a only because it comes
    // earlier in the list.
    EXPECT_EQ(_find_ffmpeg_in(std::nullopt, {missing, folder, b, a}, bundled), b);
    EXPECT_EQ(_find_ffmpeg_in(std::nullopt, {missing}, bundled), bundled);
    // A bundled path that does not exist counts as no bundled binary.
    EXPECT_THROW(_find_ffmpeg_in(std::nullopt, {missing}, missing), EncoderError);
    try {
        _find_ffmpeg_in(std::nullopt, {}, std::nullopt);
        FAIL() << "no ffmpeg must fail";
    } catch (const EncoderError& e) {
        std::string m = e.what();
        EXPECT_TRUE(lt::starts_with(m,
                                    "ffmpeg nicht gefunden — weder im System-PATH noch als gebündeltes Binary. "
                                    "Bitte einmalig installieren:"))
            << m;
        for (const char* hint : {"brew install ffmpeg", "ffmpeg.org/download", "apt install ffmpeg"})
            EXPECT_NE(m.find(hint), std::string::npos) << hint;
    }
}

TEST(FindFfmpeg, FindsTheInstalledOne) {
    // Needs ffmpeg on the machine, as do the encoding tests below, which get their binary through
    // the same function.
    fs::path p = lt::media::find_ffmpeg();
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(lt::media::find_ffmpeg_for_thumbnails().has_value());
}

// ---------------------------------------------------------------- real encoding

struct Frames {
    // The same five pictures in three encodings; the last has a half-transparent alpha channel.
    std::vector<std::string> jpeg, png, rgba_png;
};

std::string ffmpeg_bin() { return lt::media::find_ffmpeg().string(); }

// Test frames made once by ffmpeg itself.
std::vector<std::string> make_frames(const fs::path& dir, const std::string& name, const Args& filter_and_codec,
                                     const std::string& source = "testsrc=size=160x90:rate=5") {
    Args cmd = {ffmpeg_bin(), "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-frames:v", "5"};
    cmd.insert(cmd.end(), filter_and_codec.begin(), filter_and_codec.end());
    // ffmpeg replaces %02d with a number counting from 1, which is why the loop below runs from 1
    // to 5. The names have no extension to guess from, so callers must pass both -f image2 and the
    // codec.
    cmd.push_back((dir / (name + "%02d")).string());
    auto r = lt::platform::run_capture(cmd, std::chrono::seconds(30));
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> out;
    for (int i = 1; i <= 5; ++i) {
        char n[8];
        std::snprintf(n, sizeof n, "%02d", i);
        out.push_back(lt::read_file(dir / (name + n)));
    }
    return out;
}

const Frames& frames() {
    // Built on first use and kept for the whole run. The files are read into memory, so the
    // temporary folder may disappear when the lambda returns.
    static Frames f = [] {
        lt::testing::TempDir dir;
        Frames r;
        r.jpeg = make_frames(dir.path(), "j", {"-q:v", "2", "-f", "image2", "-c:v", "mjpeg"});
        r.png = make_frames(dir.path(), "p", {"-f", "image2", "-c:v", "png"});
        r.rgba_png = make_frames(dir.path(), "a",
                                 {"-vf", "format=rgba,colorchannelmixer=aa=0.5", "-f", "image2", "-c:v", "png"});
        return r;
    }();
    return f;
}

struct Probe {
    std::string codec, pix_fmt, tag, profile;
    // Stays -1 when nothing could be read, so a comparison with an expected count fails.
    int frames = -1;
};

Probe probe(const fs::path& video) {
    // -count_frames makes ffprobe decode the stream, so nb_read_frames is the number of frames
    // really present and not a figure from the container's header.
    auto r = lt::platform::run_capture({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                                        "-show_entries",
                                        "stream=codec_name,pix_fmt,codec_tag_string,profile,nb_read_frames", "-of",
                                        "json", video.string()},
                                       std::chrono::seconds(60));
    EXPECT_EQ(r.code, 0) << r.err;
    Probe p;
    auto j = lt::Json::parse(r.out);
    // Returning the default Probe lets the caller's expectations fail with readable values instead
    // of indexing into an empty list.
    if (!j.contains("streams") || j["streams"].empty()) return p;
    const auto& s = j["streams"][0];
    p.codec = s.value("codec_name", "");
    p.pix_fmt = s.value("pix_fmt", "");
    p.tag = s.value("codec_tag_string", "");
    p.profile = s.value("profile", "");
    // ffprobe writes this number as a JSON string, hence the stoi.
    p.frames = std::stoi(s.value("nb_read_frames", "-1"));
    return p;
}

// Signal 0 sends nothing and only checks that the process exists. An ended child that nobody has
// waited for still exists, so a true result for a pipe's encoder also shows that the pipe has
// reaped it.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A process id whose process has ended.
pid_t ended_pid() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and buffered output copied from the parent; a plain exit would
    // run them a second time. The parent's waitpid then reaps the child, so its id no longer
    // belongs to a process.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The names in `dir`, sorted.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FramePipeEncode, EveryCodecCase) {
    enum Input { JPEG, PNG, RGBA };
    struct Case {
        const char* name;
        bool elevation;
        EncodeSettings s;
        Input input;
        const char* codec;
        const char* pix_fmt;
        const char* tag;      // empty: not checked
        const char* profile;  // empty: not checked
    };
    const std::vector<Case> cases = {
        {"route h264 from jpeg", false, {"h264", false, "jpeg", "ultrafast", 23, 5}, JPEG, "h264", "yuv420p", "avc1",
         ""},
        {"route h265 from png", false, {"h265", false, "png", "ultrafast", 28, 5}, PNG, "hevc", "yuv420p", "hvc1", ""},
        // ffmpeg's ProRes decoder hands out 4444 as 12 bit whatever went in;
        // "yuva" is the alpha channel that must survive.
        {"route prores", false, {"prores", false, "jpeg", "", 20, 5}, JPEG, "prores", "yuv444p12le", "ap4h", "4444"},
        {"route transparent", false, {"h264", true, "png", "", 20, 5}, RGBA, "prores", "yuva444p12le", "ap4h",
         "4444"},
        {"elevation h264", true, {"h264", false, "png", "", 20, 5}, PNG, "h264", "yuv420p", "avc1", "High"},
        {"elevation h265", true, {"hevc", false, "png", "", 28, 5}, PNG, "hevc", "yuv420p", "hvc1", ""},
        {"elevation transparent", true, {"h264", true, "png", "", 20, 5}, RGBA, "prores", "yuva444p12le", "ap4h",
         "4444"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lt::testing::TempDir dir;
        // The extension has to fit the codec, since ffmpeg chooses the container by it.
        fs::path out = dir / ("v" + lt::media::video_extension(c.s.codec, c.s.transparent_background));
        auto cmd = c.elevation ? lt::media::elevation_encoder_command(ffmpeg_bin(), c.s.codec,
                                                                         c.s.transparent_background, c.s.crf,
                                                                         c.s.fps, out)
                               : lt::media::route_encoder_command(ffmpeg_bin(), c.s, out);
        const auto& src = c.input == JPEG ? frames().jpeg : c.input == PNG ? frames().png : frames().rgba_png;
        FramePipe pipe(cmd, out);
        for (const auto& f : src) pipe.push(f);
        // Pushing only hands frames over. finish() ends the input and waits for the encoder, so
        // the video may be probed only after it has returned.
        ASSERT_NO_THROW(pipe.finish()) << pipe.error_output();
        // libx265 prints its banner unless told not to.
        EXPECT_EQ(lt::trim(pipe.error_output()), "");
        Probe p = probe(out);
        EXPECT_EQ(p.codec, c.codec);
        EXPECT_EQ(p.pix_fmt, c.pix_fmt);
        // One video frame for each pushed frame: none dropped, none repeated to fill a different
        // rate.
        EXPECT_EQ(p.frames, static_cast<int>(src.size()));
        if (*c.tag) {
            EXPECT_EQ(p.tag, c.tag);
        }
        if (*c.profile) {
            EXPECT_EQ(p.profile, c.profile);
        }
        EXPECT_TRUE(process_gone(pipe.pid()));
    }
}

TEST(EncoderCommand, ConcatListQuotesPaths) {
    // The list format quotes as a shell does, so an apostrophe in a path needs the same close,
    // escape and reopen sequence as in command_line_text.
    EXPECT_EQ(lt::media::concat_list({"/a/b.mp4", "/x/it's.mp4"}), "file '/a/b.mp4'\nfile '/x/it'\\''s.mp4'\n");
}

TEST(FramePipeEncode, SegmentsJoinWithoutReencoding) {
    for (const char* codec : {"h264", "h265", "prores"}) {
        SCOPED_TRACE(codec);
        lt::testing::TempDir dir;
        // A quote in the folder name must survive the demuxer's list.
        const fs::path folder = dir / "it's here";
        fs::create_directories(folder);
        const std::string ext = lt::media::video_extension(codec, false);
        EncodeSettings s{codec, false, "jpeg", "ultrafast", 23, 5};
        // Moving the index to the front helps playback over a network. Segments are only read
        // locally by the join, so the step is switched off for them.
        s.faststart = false;
        std::vector<fs::path> segments;
        std::vector<std::string> want;
        for (int i = 0; i < 2; ++i) {
            segments.push_back(folder / ("part" + std::to_string(i) + ext));
            FramePipe pipe(lt::media::route_encoder_command(ffmpeg_bin(), s, segments.back()), segments.back());
            for (const auto& f : frames().jpeg) pipe.push(f);
            pipe.finish();
            // The digests of both segments, in order, are what the joined file must show.
            // Re-encoding, a lost frame or swapped segments would give a different list.
            for (auto& h : lt::testing::frame_digests(segments.back())) want.push_back(h);
        }
        const fs::path out = folder / ("joined" + ext);
        lt::media::join_segments(ffmpeg_bin(), segments, codec, out);
        EXPECT_EQ(lt::testing::frame_digests(out), want);
        Probe p = probe(out);
        EXPECT_EQ(p.frames, 10);
        // The join writes a new container, and some players accept H.265 only under the hvc1 tag,
        // so the tag is checked again on the result.
        if (std::string(codec) == "h265") {
            EXPECT_EQ(p.tag, "hvc1");
        }
        // Only the segments and the result: the list is gone.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    }
    lt::testing::TempDir dir;
    try {
        // A join that fails reports with the same message form and exception type as a failing
        // FramePipe.
        lt::media::join_segments(ffmpeg_bin(), {dir / "missing.mp4"}, "h264", dir / "out.mp4");
        ADD_FAILURE() << "joined a missing segment";
    } catch (const lt::media::EncoderError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("ffmpeg fehlgeschlagen (returncode=", 0), 0u) << e.what();
    }
}

TEST(FramePipeEncode, ThumbnailFromTheEncodedVideo) {
    lt::testing::TempDir dir;
    fs::path video = dir / "clip.mp4";
    // 640 px wide so the grab has to scale down; 1 s long, so the seek to
    // second 1 finds nothing and the second run from the start is needed.
    auto r = lt::platform::run_capture({ffmpeg_bin(), "-loglevel", "error", "-f", "lavfi", "-i",
                                        "testsrc=size=640x360:rate=10", "-frames:v", "10", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", video.string()},
                                       std::chrono::seconds(30));
    ASSERT_EQ(r.code, 0) << r.err;
    // Combines the two forms of the grab command: first the seek to second 1, then, if that yields
    // no picture, a run from the start.
    auto jpeg = lt::media::grab_video_frame(ffmpeg_bin(), video);
    ASSERT_TRUE(jpeg.has_value());
    ASSERT_GT(jpeg->size(), 500u);
    EXPECT_EQ(jpeg->substr(0, 2), std::string("\xFF\xD8"));
    fs::path thumb = dir / "t.jpg";
    lt::testing::write_text(thumb, *jpeg);
    auto w = lt::platform::run_capture({"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of",
                                        "csv=p=0", thumb.string()});
    // 640x360 scaled to a width of 384 gives 360 * 384 / 640 = 216.
    EXPECT_EQ(lt::trim(w.out), "384,216");

    fs::path not_video = dir / "notes.mp4";
    lt::testing::write_text(not_video, "not a video at all");
    // An unreadable video is an empty result and not an exception, so callers must check the
    // optional.
    EXPECT_FALSE(lt::media::grab_video_frame(ffmpeg_bin(), not_video).has_value());
}

// ---------------------------------------------------------------- failures and cancellation

TEST(FramePipeFailure, BadOutputFolderGivesTheErrorText) {
    lt::testing::TempDir dir;
    fs::path out = dir / "no-such-folder" / "v.mp4";
    EncodeSettings s{"h264", false, "jpeg", "ultrafast", 23, 5};
    FramePipe pipe(lt::media::route_encoder_command(ffmpeg_bin(), s, out), out);
    std::string message;
    try {
        // When the encoder's death is noticed depends on timing: a later push may already throw,
        // or only finish does. Both therefore belong in the same try block.
        for (const auto& f : frames().jpeg) pipe.push(f);
        pipe.finish();
    } catch (const EncoderError& e) {
        message = e.what();
    }
    EXPECT_TRUE(lt::starts_with(message, "ffmpeg fehlgeschlagen (returncode=")) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
    // The failure sticks: finishing again reports it again.
    EXPECT_THROW(pipe.finish(), EncoderError);
    EXPECT_THROW(pipe.push(frames().jpeg[0]), EncoderError);
    EXPECT_TRUE(process_gone(pipe.pid()));
}

// Stand-in encoders (shell scripts) make the exit status and the error
// output exact.
TEST(FramePipeFailure, ExitStatusAndErrorText) {
    struct Case {
        const char* script;
        std::string expected;  // empty: finish succeeds
    };
    // The third script writes 2000 characters of error output, and the message must keep just 500
    // of them.
    const std::string x500(500, 'x');
    const std::vector<Case> cases = {
        {"cat >/dev/null; echo '  kaputt  ' >&2; exit 3", "ffmpeg fehlgeschlagen (returncode=3): kaputt"},
        {"cat >/dev/null; exit 1", "ffmpeg fehlgeschlagen (returncode=1): "},
        {"cat >/dev/null; head -c 2000 /dev/zero | tr '\\0' x >&2; exit 2", "ffmpeg fehlgeschlagen (returncode=2): " + x500},
        // 500 characters, not bytes: the cut never splits a letter.
        {"cat >/dev/null; i=0; while [ $i -lt 600 ]; do printf 'ä' >&2; i=$((i+1)); done; exit 4", ""},
        // Warnings on a successful run are no failure.
        {"cat >/dev/null; echo 'nur eine Warnung' >&2; exit 0", ""},
        // Plenty of error output before reading any input: it must be drained
        // while frames are written, or both sides wait for each other.
        {"head -c 2000000 /dev/zero | tr '\\0' e >&2; cat >/dev/null; exit 0", ""},
    };
    // An empty `expected` normally means success. The case at index 3 is the exception: it must
    // fail, but is checked by length and encoding instead of exact text. Inserting a case before
    // it means changing the index below.
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.script);
        lt::testing::TempDir dir;
        FramePipe pipe({"/bin/sh", "-c", c.script}, dir / "v.mp4");
        // Four frames of 300000 bytes are far more than a pipe usually buffers, so the writer
        // really has to wait for the script to read.
        for (int k = 0; k < 4; ++k) pipe.push(std::string(300000, static_cast<char>('a' + k)));
        if (i == 3) {
            try {
                pipe.finish();
                FAIL() << "must fail";
            } catch (const EncoderError& e) {
                std::string m = e.what();
                std::string prefix = "ffmpeg fehlgeschlagen (returncode=4): ";
                ASSERT_TRUE(lt::starts_with(m, prefix)) << m;
                std::string text = m.substr(prefix.size());
                // The script prints 600 letters of two bytes each. A cut at 500 bytes would give
                // half the expected text, and a cut at an odd byte would leave a broken letter.
                EXPECT_TRUE(lt::is_valid_utf8(text));
                EXPECT_EQ(text.size(), 1000u);  // 500 two-byte letters
            }
        } else if (c.expected.empty()) {
            EXPECT_NO_THROW(pipe.finish());
        } else {
            try {
                pipe.finish();
                FAIL() << "must fail";
            } catch (const EncoderError& e) {
                EXPECT_EQ(std::string(e.what()), c.expected);
            }
        }
    }
}

TEST(FramePipeFailure, FramesArriveCompleteAndInOrder) {
    lt::testing::TempDir dir;
    fs::path out = dir / "stream.bin";
    // A slow reader keeps the queue full, so push() has to wait its turn.
    FramePipe pipe({"/bin/sh", "-c", "sleep 0.3; cat > \"$0\"", out.string()}, out, {.queue_frames = 2});
    std::string expected;
    for (int k = 0; k < 12; ++k) {
        // Each frame has its own letter and its own length, from 100000 bytes up in steps of 7919,
        // so a lost, swapped or truncated frame changes the file.
        std::string frame(100000 + k * 7919, static_cast<char>('A' + k));
        expected += frame;
        pipe.push(std::move(frame));
    }
    // The reader sees the end of its input only through finish(), and the output may be read only
    // afterwards.
    pipe.finish();
    EXPECT_EQ(lt::read_file(out), expected);
}

TEST(FramePipeFailure, EncoderDyingMidStreamFailsThePush) {
    // Without the writer's own guard a write into the dead encoder's pipe
    // would end the whole program with SIGPIPE, so the default action is on.
    auto old = ::signal(SIGPIPE, SIG_DFL);
    lt::testing::TempDir dir;
    fs::path out = dir / "v.mp4";
    // Stands for a file already present at the output path; it must still be there after the
    // failure.
    lt::testing::write_text(out, "partial");
    {
        FramePipe pipe({"/bin/sh", "-c", "head -c 1000 >/dev/null; echo 'abgestürzt' >&2; exit 9"}, out);
        std::string message;
        try {
            // 50 frames of 200000 bytes make 10 MB, while the script reads 1000 bytes and exits.
            // Pipe and queue cannot hold the rest, so a push has to meet the dead encoder instead
            // of waiting for room.
            for (int k = 0; k < 50; ++k) pipe.push(std::string(200000, 'f'));
            pipe.finish();
        } catch (const EncoderError& e) {
            message = e.what();
        }
        // The message carries the encoder's own exit status and error text and not the broken pipe
        // that the writer ran into.
        EXPECT_EQ(message, "ffmpeg fehlgeschlagen (returncode=9): abgestürzt");
        EXPECT_THROW(pipe.finish(), EncoderError);
        EXPECT_TRUE(process_gone(pipe.pid()));
    }
    // A failure is not a cancellation: the partial file stays.
    EXPECT_TRUE(fs::exists(out));

    // A zero exit after swallowing only part of the stream is no success.
    {
        // Status 0 alone is not proof of success: the pipe also has to notice that its input was
        // not fully taken, and then adds an explanation of its own because the script printed
        // nothing.
        FramePipe pipe({"/bin/sh", "-c", "head -c 1000 >/dev/null; exit 0"}, out);
        std::string message;
        try {
            for (int k = 0; k < 50; ++k) pipe.push(std::string(200000, 'f'));
            pipe.finish();
        } catch (const EncoderError& e) {
            message = e.what();
        }
        EXPECT_TRUE(lt::starts_with(message, "ffmpeg fehlgeschlagen (returncode=0): ffmpeg hat die Eingabe vorzeitig"))
            << message;
    }
    ::signal(SIGPIPE, old);
}

TEST(FramePipeFailure, UnstartableEncoder) {
    lt::testing::TempDir dir;
    // The constructor itself throws when the program cannot be started, so there is no pipe left
    // to finish or abort.
    EXPECT_THROW(FramePipe({(dir / "no-ffmpeg").string(), "-i", "-"}, dir / "v.mp4"), EncoderError);
}

TEST(FramePipeCancel, AbortMidStreamLeavesNothing) {
    lt::testing::TempDir dir;
    fs::path out = dir / "v.mp4";
    EncodeSettings s{"h264", false, "jpeg", "ultrafast", 23, 5};
    FramePipe pipe(lt::media::route_encoder_command(ffmpeg_bin(), s, out), out);
    for (int k = 0; k < 3; ++k) pipe.push(frames().jpeg[k]);
    // abort() returns only after the process has ended and its file is removed; the checks below
    // do not wait.
    pipe.abort();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(process_gone(pipe.pid()));
    // A caller that goes on pushing after the cancel gets an error, so its frames are not dropped
    // silently.
    EXPECT_THROW(pipe.push(frames().jpeg[0]), EncoderError);
    pipe.abort();  // a second cancel is harmless
}

TEST(FramePipeCancel, StubbornEncoderIsKilled) {
    lt::testing::TempDir dir;
    fs::path out = dir / "v.mov";
    // Ignores SIGTERM and never reads: the writer sits on a full pipe and
    // only SIGKILL ends the encoder.
    FramePipe pipe({"/bin/sh", "-c", "trap '' TERM; echo x > \"$0\"; while :; do sleep 0.05; done", out.string()},
                   out);
    // Four frames always fit (three queued, one being written).
    for (int k = 0; k < 4; ++k) pipe.push(std::string(1 << 20, 'z'));
    // A fifth push before this line would wait for ever, because nothing reads the frames and the
    // queue has room for three. abort() must also release the writer that is stuck in the middle
    // of a frame.
    pipe.abort();
    EXPECT_TRUE(process_gone(pipe.pid()));
    EXPECT_FALSE(fs::exists(out));
}

TEST(FramePipeCancel, DestroyingAnUnfinishedPipeAborts) {
    lt::testing::TempDir dir;
    fs::path out = dir / "v.mp4";
    pid_t pid;
    {
        EncodeSettings s{"h264", false, "jpeg", "ultrafast", 23, 5};
        FramePipe pipe(lt::media::route_encoder_command(ffmpeg_bin(), s, out), out);
        // Saved here because the pipe no longer exists when the process is checked.
        pid = pipe.pid();
        pipe.push(frames().jpeg[0]);
    }
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(fs::exists(out));
}

// After a failure elsewhere the encoder ends its file normally: a valid
// but shorter video, which must not appear as the output.
TEST(FramePipeCancel, AbandonLeavesNoShorterVideo) {
    lt::testing::TempDir dir;
    fs::path out = dir / "v.mp4";
    lt::testing::write_text(out, "the earlier video");
    FramePipe pipe({"/bin/sh", "-c", "echo teil > \"$0\"; cat >/dev/null; exit 0", out.string()}, out);
    for (int k = 0; k < 3; ++k) pipe.push(std::string(300000, 'p'));
    // The script ends at the end of its input with status 0, just like a successful encoder. Only
    // the call of abandon() in place of finish() tells the pipe to throw the result away.
    pipe.abandon();
    EXPECT_TRUE(process_gone(pipe.pid()));
    // The script wrote "teil" to the path it was given. The earlier text survives because the pipe
    // put its hidden name where the command named the output.
    EXPECT_EQ(lt::read_file(out), "the earlier video");
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"v.mp4"});
    EXPECT_THROW(pipe.push("x"), EncoderError);
}

// The encoder writes under a hidden name beside the output; the output
// appears when the encoder has finished, and an earlier file of that name
// stays until then (and after a cancel or a failure).
TEST(FramePipeOutput, AppearsOnlyWhenFinished) {
    enum class End { finish, abort, failure };
    for (End end : {End::finish, End::abort, End::failure}) {
        SCOPED_TRACE(static_cast<int>(end));
        lt::testing::TempDir dir;
        const fs::path out = dir / "ride.mp4";
        lt::testing::write_text(out, "the earlier video");
        // An unknown preset makes x264 refuse to start.
        const EncodeSettings s{"h264", false, "jpeg", end == End::failure ? "no-such-preset" : "ultrafast", 23, 5};
        FramePipe pipe(lt::media::route_encoder_command(ffmpeg_bin(), s, out), out);
        // Sharing the folder keeps both names on one file system, which a plain rename needs. The
        // name also carries this process's id, so a later render can tell whether its owner still
        // runs.
        EXPECT_EQ(pipe.unfinished().parent_path(), dir.path());
        EXPECT_EQ(lt::media::unfinished_owner(pipe.unfinished().filename().string()), ::getpid());
        EXPECT_EQ(pipe.unfinished().extension(), ".mp4");  // ffmpeg picks the container by it
        bool failed = false;
        try {
            for (const auto& f : frames().jpeg) pipe.push(f);
            // Checked after the last push and before the pipe is ended: however much is already
            // encoded, the output path must still show the old file.
            EXPECT_EQ(lt::read_file(out), "the earlier video");
            if (end == End::finish) pipe.finish();
            if (end == End::abort) pipe.abort();
            if (end == End::failure) pipe.finish();
        } catch (const EncoderError&) {
            failed = true;
        }
        // Only the refused preset raises EncoderError; a cancel is not an error for the caller.
        EXPECT_EQ(failed, end == End::failure);
        if (end == End::finish) {
            EXPECT_EQ(probe(out).frames, 5);
        } else {
            EXPECT_EQ(lt::read_file(out), "the earlier video");
        }
        // Whatever the ending, the hidden file must be gone: renamed after a finish, deleted after
        // a cancel or a failure.
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"ride.mp4"});
    }
}

// Names of the hidden files, and which of them a new encoder removes: those
// of processes that are gone.
TEST(FramePipeOutput, LeftoversOfEndedRendersGoWhenTheNextStarts) {
    const struct {
        const char* name;
        std::optional<pid_t> owner;
    } names[] = {
        {".ride.mp4.4242.1.part.mp4", 4242},
        {".ride.mp4.4242.seg0.part.mp4", 4242},
        {".my.ride.mov.4242.join.part.mov", 4242},
        {".ride.mp4.4242.list.part.txt", 4242},
        {".ride.mp4.4242.1.part", 4242},
        {"ride.mp4.4242.1.part.mp4", std::nullopt},  // not hidden: not ours
        {".ride.mp4.4242.1.part.mp4.bak", std::nullopt},
        {".ride.mp4.4242.a-b.part.mp4", std::nullopt},
        {".ride.mp4.x.1.part.mp4", std::nullopt},
        {".ride.part.mp4", std::nullopt},
        {".ride.mp4", std::nullopt},
    };
    // A name is read from its end: optional extension, "part", a word of letters and digits, then
    // the process id. Video names may contain dots themselves, as in
    // .my.ride.mov.4242.join.part.mov, so counting fields from the front would go wrong. A missing
    // leading dot, a non-numeric id or a hyphen in the word gives no owner, and such a file is
    // left alone.
    for (const auto& n : names) EXPECT_EQ(lt::media::unfinished_owner(n.name), n.owner) << n.name;

    lt::testing::TempDir dir;
    const pid_t gone = ended_pid();
    const std::string dead = ".old.mp4." + std::to_string(gone) + ".1.part.mp4";
    const std::string dead_segment = ".old.mp4." + std::to_string(gone) + ".seg1.part.mp4";
    // Owned by this test process, which is running, so it stands for another render still at work
    // and must not be deleted.
    const std::string alive = ".other.mp4." + std::to_string(::getpid()) + ".9.part.mp4";
    for (const auto& n : {dead, dead_segment, alive}) lt::testing::write_text(dir / n, "x");
    const fs::path out = dir / "new.mp4";
    FramePipe pipe(lt::media::route_encoder_command(ffmpeg_bin(), {"h264", false, "jpeg", "ultrafast", 23, 5}, out),
                   out);
    for (const auto& f : frames().jpeg) pipe.push(f);
    pipe.finish();
    // The dot sorts before letters, so the hidden name comes first in the sorted listing.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{alive, "new.mp4"}));
}

// Small frames of one plain colour (a 16×16 video) are too little for
// ffmpeg to tell their kind; named, they encode.
TEST(FramePipeEncode, TinyPlainFrames) {
    lt::testing::TempDir dir;
    const std::string plain = "color=c=gray:size=16x16:rate=5";
    const auto jpeg = make_frames(dir.path(), "j", {"-f", "image2", "-c:v", "mjpeg"}, plain);
    const auto png = make_frames(dir.path(), "p", {"-f", "image2", "-c:v", "png"}, plain);
    // Guards the test itself: larger frames would not show the problem with detecting their kind.
    ASSERT_LT(jpeg[0].size(), 1000u);
    for (bool elevation : {false, true}) {
        const fs::path out = dir / (elevation ? "e.mp4" : "r.mp4");
        auto cmd = elevation ? lt::media::elevation_encoder_command(ffmpeg_bin(), "h264", false, 20, 5, out)
                             : lt::media::route_encoder_command(ffmpeg_bin(), {"h264", false, "jpeg", "", 20, 5}, out);
        FramePipe pipe(cmd, out);
        // The elevation command takes png and the route command is set to jpeg, so the two rounds
        // cover both input kinds.
        for (const auto& f : elevation ? png : jpeg) pipe.push(f);
        ASSERT_NO_THROW(pipe.finish()) << pipe.error_output();
        EXPECT_EQ(probe(out).frames, 5) << out;
    }
}

// ffmpeg says it ran out of room in English among other lines; the user
// reads it in one plain sentence.
TEST(FramePipeFailure, FullDiskIsSaidPlainly) {
    lt::testing::TempDir dir;
    const fs::path out = dir / "v.mp4";
    FramePipe pipe({"/bin/sh", "-c",
                    "cat >/dev/null; echo '[mp4 @ 0x1] Error writing trailer of v.mp4: No space left on device' >&2; "
                    "exit 1"},
                   out);
    pipe.push(std::string(1000, 'f'));
    try {
        pipe.finish();
        FAIL() << "must fail";
    } catch (const EncoderError& e) {
        // The sentence replaces the usual form with the return code, and names the path the user
        // asked for and not the hidden one.
        EXPECT_EQ(std::string(e.what()), "Der Datenträger ist voll: " + out.string() + " konnte nicht geschrieben werden.");
    }
}

}  // namespace
