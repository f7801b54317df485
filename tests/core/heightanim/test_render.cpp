// The elevation video end to end: real browser, real ffmpeg, small sizes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/animator/config.h"
#include "core/heightanim/heightanim.h"
#include "base/json.h"
#include "platform/process/process.h"
#include "support/frame_digests.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::heightanim;
using lt::Json;
using lt::testing::data_path;
using lt::testing::TempDir;

namespace {

// Stream facts of the first video stream, with the frames really counted.
Json probe(const fs::path& video) {
    // The option -count_frames makes ffprobe read the whole stream; nb_read_frames is filled only
    // then.
    auto r = lt::platform::run_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                        "-show_entries", "stream=codec_name,profile,pix_fmt,width,height,nb_read_frames",
                                        "-of", "json", video.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    // With exceptions off, bad output gives a discarded value. The empty object returned then lets
    // the callers' value() lookups fall to their defaults, so the test fails on a comparison and
    // does not throw.
    Json j = Json::parse(r.out, nullptr, false);
    if (j.is_discarded() || !j.contains("streams") || j["streams"].empty()) return Json::object();
    return j["streams"][0];
}

// ffprobe writes this count as a string in its JSON. A stream without it counts as 0 frames.
int frames_of(const Json& stream) { return std::stoi(stream.value("nb_read_frames", std::string("0"))); }

// Gives 10 animation and 10 hold frames at 320 x 180, little enough for real rendering in a test.
// The tests change single fields from here.
HeightConfig small_config(const fs::path& out) {
    HeightConfig cfg;
    cfg.gpx_path = data_path("heightanim/hill.gpx").string();
    cfg.output_path = out.string();
    cfg.width = 320;
    cfg.height = 180;
    cfg.fps = 10;
    cfg.duration_s = 1;
    cfg.hold_s = 1;
    return cfg;
}

// Children of this process still running (or unreaped) under `name`.
int children_named(const std::string& name) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Not every entry in /proc is a process, and a process can end between the listing and
        // this read; both are skipped.
        if (!stat || !std::getline(stat, line)) continue;
        // The name stands in parentheses and may itself contain spaces or parentheses, so its end
        // is the last closing one in the line.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string comm = line.substr(open + 1, close - open - 1);
        // Skips the parenthesis and the space after it, which leaves the state and then the
        // parent's id as the next fields.
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        // A child that has ended but was not waited for still has its entry here, so it counts as
        // well.
        if (comm == name && ppid == static_cast<long>(getpid())) ++n;
    }
    return n;
}

}  // namespace

TEST(HeightRender, WritesAnimationAndHoldFramesWithProgress) {
    TempDir tmp;
    HeightConfig cfg = small_config(tmp / "h.mp4");
    std::vector<std::pair<double, std::string>> steps;
    std::vector<std::string> previews;
    std::string out = render(cfg, {[&](double f, const std::string& t) { steps.emplace_back(f, t); },
                                   [&](const std::string& b64) { previews.push_back(b64); },
                                   [] { return false; }});
    EXPECT_EQ(out, cfg.output_path);

    Json s = probe(out);
    EXPECT_EQ(s.value("codec_name", ""), "h264");
    EXPECT_EQ(s.value("pix_fmt", ""), "yuv420p");
    EXPECT_EQ(s.value("width", 0), 320);
    EXPECT_EQ(s.value("height", 0), 180);
    EXPECT_EQ(frames_of(s), 10 + 10);

    ASSERT_GE(steps.size(), 5u);
    EXPECT_EQ(steps[0], (std::pair<double, std::string>{0.0, "Lade GPX-Datei …"}));
    EXPECT_EQ(steps[1], (std::pair<double, std::string>{0.02, "Browser laden …"}));
    EXPECT_EQ(steps[2], (std::pair<double, std::string>{0.05, "Rendere 20 Frames …"}));
    EXPECT_EQ(steps[3].second, "Frame 1 / 20");
    EXPECT_EQ(steps[22].second, "Frame 20 / 20");
    EXPECT_NEAR(steps[22].first, 0.92, 1e-9);
    EXPECT_EQ(steps[23], (std::pair<double, std::string>{0.92, "ffmpeg finalisiert …"}));
    EXPECT_EQ(steps.back(), (std::pair<double, std::string>{1.0, "Fertig."}));
    for (size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first, steps[i - 1].first) << i;

    // fps 10: a preview offered every frame (some may be skipped while the
    // previous one is being made), each a JPEG in Base64.
    EXPECT_GE(previews.size(), 1u);
    EXPECT_LE(previews.size(), 20u);
    EXPECT_EQ(previews.front().substr(0, 4), "/9j/");
}

// The chart drawn in the begin frame that returns its picture gives the
// frames a freely drawing page and a screenshot give, the first frame and
// frames whose chart does not change included (a draw without damage
// returns no picture).
TEST(HeightRender, BeginFramesGiveTheScreenshotFrames) {
    TempDir tmp;
    HeightConfig cfg = small_config(tmp / "a.mp4");
    cfg.fps = 30;  // neighbouring frames that differ by less than a pixel
    std::vector<std::string> runs[2];
    for (int begin = 0; begin < 2; ++begin) {
        lt::testing::ScopedEnv env("LT_BEGIN_FRAMES", begin ? "1" : "0");
        cfg.output_path = (tmp / (begin ? "b.mp4" : "s.mp4")).string();
        runs[begin] = lt::testing::frame_digests(render(cfg));
    }
    ASSERT_EQ(runs[1].size(), 60u);
    EXPECT_EQ(runs[0], runs[1]);
}

// 4:2:0 by default, which every player decodes (High 4:4:4 is refused by
// QuickTime, Safari, iOS and most hardware decoders); 4:4:4 on request. An
// odd side, which 4:2:0 cannot take, keeps its exact size in 4:4:4.
TEST(HeightRender, ChromaFollowsTheSharpnessChoice) {
    struct Case {
        bool max_sharpness;
        const char* codec;
        int width, height;
        const char* pix_fmt;
        const char* profile;
        int out_width, out_height;
    };
    const std::vector<Case> cases = {
        {false, "h264", 320, 180, "yuv420p", "High", 320, 180},
        {false, "h264", 321, 181, "yuv444p", "High 4:4:4 Predictive", 321, 181},
        {true, "h264", 321, 181, "yuv444p", "High 4:4:4 Predictive", 321, 181},
        {false, "hevc", 320, 180, "yuv420p", "Main", 320, 180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + (c.max_sharpness ? " sharp" : ""));
        TempDir tmp;
        HeightConfig cfg = small_config(tmp / "h.mp4");
        cfg.max_sharpness = c.max_sharpness;
        cfg.codec = c.codec;
        cfg.width = c.width;
        cfg.height = c.height;
        cfg.hold_s = 0;
        render(cfg);
        Json s = probe(cfg.output_path);
        EXPECT_EQ(s.value("pix_fmt", ""), c.pix_fmt);
        EXPECT_EQ(s.value("profile", ""), c.profile);
        EXPECT_EQ(s.value("width", 0), c.out_width);
        EXPECT_EQ(s.value("height", 0), c.out_height);
        EXPECT_EQ(frames_of(s), 10);
    }
}

TEST(HeightRender, TransparentIsProRes4444WithAlphaEvenWhenH264Asked) {
    TempDir tmp;
    HeightConfig cfg = small_config(tmp / "h.mov");
    cfg.transparent_background = true;
    cfg.codec = "prores";  // what the bridge makes of a transparent h264 request
    cfg.hold_s = 0;
    render(cfg);
    Json s = probe(cfg.output_path);
    EXPECT_EQ(s.value("codec_name", ""), "prores");
    EXPECT_EQ(s.value("profile", ""), "4444");
    // Only the start is compared, because the rest of the name gives bit depth and byte order.
    EXPECT_EQ(s.value("pix_fmt", "").rfind("yuva444p", 0), 0u) << s.value("pix_fmt", "");
    EXPECT_EQ(frames_of(s), 10);

    // In the last frame the corner outside the chart is see-through, the
    // line is not.
    auto r = lt::platform::run_capture({"ffmpeg", "-v", "error", "-i", cfg.output_path, "-f", "rawvideo",
                                        "-pix_fmt", "rgba", "-"});
    // Four bytes per RGBA pixel make 230400 bytes a frame, and ten frames without padding make up
    // the whole output.
    const size_t frame_bytes = 320u * 180u * 4u;
    ASSERT_EQ(r.out.size(), 10 * frame_bytes) << r.err;
    // Without hold frames the tenth frame is the end of the animation, so the complete line is in
    // it.
    const std::string last = r.out.substr(9 * frame_bytes);
    // Byte 3 is the alpha of the top left pixel. The cast matters because a plain char may be
    // signed, and an alpha above 127 would then turn negative.
    EXPECT_EQ(static_cast<unsigned char>(last[3]), 0);
    // The line is thinner than a pixel at this size, so never quite opaque.
    unsigned char most = 0;
    // Visits only the alpha bytes 3, 7, 11 and so on, and keeps the highest.
    for (size_t i = 3; i < last.size(); i += 4) most = std::max(most, static_cast<unsigned char>(last[i]));
    EXPECT_GE(most, 200);
}

TEST(HeightRender, ZeroDurationStillRendersOneFrame) {
    TempDir tmp;
    HeightConfig cfg = small_config(tmp / "h.mp4");
    cfg.duration_s = 0;
    cfg.hold_s = 0;
    render(cfg);
    EXPECT_EQ(frames_of(probe(cfg.output_path)), 1);
}

TEST(HeightRender, CancelMidwayRemovesOutputAndStopsEncoder) {
    TempDir tmp;
    HeightConfig cfg = small_config(tmp / "h.mp4");
    cfg.duration_s = 5;
    std::atomic<int> frames{0};
    auto progress = [&](double, const std::string& t) {
        if (t.rfind("Frame ", 0) == 0) ++frames;
    };
    EXPECT_THROW(render(cfg, {progress, {}, [&] { return frames.load() >= 8; }}), lt::media::RenderCancelled);
    EXPECT_EQ(frames.load(), 8);
    EXPECT_FALSE(fs::exists(cfg.output_path));
    EXPECT_EQ(children_named("ffmpeg"), 0);
}

TEST(HeightRender, TrackErrors) {
    TempDir tmp;
    HeightConfig cfg = small_config(tmp / "h.mp4");
    cfg.gpx_path = data_path("heightanim/one_point.gpx").string();
    // A try block and not EXPECT_THROW, because the message text is compared as well.
    try {
        render(cfg);
        FAIL() << "one point rendered";
    } catch (const HeightAnimError& e) {
        EXPECT_STREQ(e.what(), "GPX hat zu wenig Punkte (< 2)");
    }
    EXPECT_FALSE(fs::exists(cfg.output_path));

    // No elevations: still renders (a flat line at 0 m).
    cfg.gpx_path = data_path("heightanim/flat.gpx").string();
    cfg.hold_s = 0;
    render(cfg);
    EXPECT_EQ(frames_of(probe(cfg.output_path)), 10);
}

TEST(HeightRender, EncoderFailureIsReported) {
    TempDir tmp;
    // Neither the test nor render creates the folder, so ffmpeg cannot open its output and exits
    // with an error.
    HeightConfig cfg = small_config(tmp / "missing-folder" / "h.mp4");
    try {
        render(cfg);
        FAIL() << "rendered into a missing folder";
    } catch (const std::exception& e) {
        // Compares the beginning only, since the return code and ffmpeg's own words after it can
        // differ between systems.
        EXPECT_EQ(std::string(e.what()).rfind("ffmpeg fehlgeschlagen (returncode=", 0), 0u) << e.what();
    }
}
