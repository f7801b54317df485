// End-to-end renders on the real browser and encoder with the offline style,
// kept small (the machine has two cores).
#include "core/animator/render.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <vips/vips8>

#include <atomic>
#include <thread>
#include <filesystem>

#include "core/gpx/gpx.h"
#include "core/media/encoder.h"
#include "base/logger.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/frame_digests.h"
#include "support/testing.h"

using namespace lt;
using namespace lt::animator;
namespace fs = std::filesystem;

namespace {

using lt::testing::sample_track;

AnimatorConfig small_config(const fs::path& out) {
    AnimatorConfig c;
    c.job.gpx_path = sample_track().string();
    c.job.output_path = out.string();
    c.map.style = "offline";
    c.output.width = 320;
    c.output.height = 180;
    c.output.fps = 5;
    c.timing.duration_s = 2;
    c.timing.hold_s = 1;
    c.timing.intro_s = 0;
    c.output.point_count = 300;
    c.line.color = "#ff0000";
    return c;
}

// Falls back to the bare name when the lookup finds nothing, so a missing tool shows up where the
// process is run, not here.
std::string tool(const std::string& name) {
    auto p = platform::find_on_path(name);
    return p ? p->string() : name;
}

struct Probe {
    std::string codec;
    int width = 0, height = 0, frames = 0;
};

// -count_frames makes ffprobe decode the stream, so the count is of frames that really decode and
// not a number taken from the container header. ffprobe writes that count as a JSON string, unlike
// width and height, hence the stoi.
Probe probe(const fs::path& file) {
    auto r = platform::run_capture({tool("ffprobe"), "-v", "error", "-count_frames", "-select_streams", "v:0",
                                    "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                                    "json", file.string()});
    Json j = Json::parse(r.out);
    Json s = j["streams"][0];
    Probe p;
    p.codec = s["codec_name"].get<std::string>();
    p.width = s["width"].get<int>();
    p.height = s["height"].get<int>();
    p.frames = std::stoi(s["nb_read_frames"].get<std::string>());
    return p;
}

// Frame `index` of a video as a decoded image.
vips::VImage frame_image(const fs::path& video, int index, const fs::path& png) {
    // The filter needs the comma escaped because a plain one would separate two filters. The index
    // starts at 0, so the last of 20 frames is 19.
    platform::run_capture({tool("ffmpeg"), "-v", "error", "-y", "-i", video.string(), "-vf",
                           "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", png.string()});
    return vips::VImage::new_from_file(png.c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
}

// Share of pixels close to pure red (the configured line colour).
double red_share(const vips::VImage& img) {
    // Drops a possible alpha band, so the three tests below see just red, green and blue.
    vips::VImage rgb = img.extract_band(0, vips::VImage::option()->set("n", 3));
    // A vips comparison yields 255 for true and 0 for false per pixel, so the mean divided by 255
    // is the matching share. In a 320x180 frame (57600 pixels) a share of 0.002 is about 115
    // pixels. The loose limits leave room for colours shifted by lossy encoding.
    vips::VImage red = (rgb[0] > 180) & (rgb[1] < 90) & (rgb[2] < 90);
    return red.avg() / 255.0;
}

}  // namespace

// Keeps the renderer's log lines for failure messages and log checks.
struct LogCapture {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
    std::shared_ptr<spdlog::logger> log = logger::get_logger("animator.render");
    // The destructor pops whatever sink is last, so captures on this logger must end in reverse
    // order of their creation. spdlog does not lock the sink list, so create the capture before
    // rendering starts and let it outlive the render.
    LogCapture() { log->sinks().push_back(sink); }
    ~LogCapture() { log->sinks().pop_back(); }
    std::string text() const {
        std::string out;
        // Formatted lines already carry their line ending, so they are joined without a separator.
        for (auto& l : sink->last_formatted()) out += l;
        return out;
    }
};

TEST(Render, FramesSizeAndTrackVisible) {
    lt::testing::TempDir dir;
    LogCapture logs;
    auto cfg = small_config(dir / "r.mp4");
    cfg.timing.intro_s = 1;  // 5 + 10 + 5 frames
    std::vector<std::pair<double, std::string>> progress;
    int previews = 0;
    std::string last_preview;
    std::string out;
    try {
        out = render(cfg, {[&](double f, const std::string& t) { progress.emplace_back(f, t); },
                           [&](const std::string& b64) {
                               previews += b64.empty() ? 0 : 1;
                               last_preview = b64;
                           },
                           [] { return false; }});
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << logs.text();
    }
    EXPECT_EQ(out, cfg.job.output_path) << logs.text();
    Probe p = probe(out);
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 180);
    EXPECT_EQ(p.frames, 20);
    // Every frame is due at 5 fps; the preview thread skips frames it had no
    // time for, but the last one always comes and shows the whole track.
    EXPECT_GE(previews, 1);
    EXPECT_LE(previews, 20);
    const std::string jpeg = lt::base64_decode(last_preview);
    ASSERT_FALSE(jpeg.empty());
    vips::VImage preview = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    EXPECT_EQ(preview.width(), 320);
    EXPECT_GT(red_share(preview.colourspace(VIPS_INTERPRETATION_sRGB)), 0.0005);

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), (std::pair<double, std::string>{0.0, "Lade GPX-Datei …"}));
    EXPECT_EQ(progress.back(), (std::pair<double, std::string>{1.0, "Fertig."}));
    bool saw_frames = false;
    for (auto& [f, t] : progress) saw_frames |= t == "Frame 20 / 20";
    EXPECT_TRUE(saw_frames);

    // The last frame shows the whole track; a black or empty frame fails.
    vips::VImage img = frame_image(out, 19, dir / "f.png");
    EXPECT_EQ(img.width(), 320);
    vips::VImage lum = img.colourspace(VIPS_INTERPRETATION_B_W);
    EXPECT_LT((lum < 12).avg() / 255.0, 0.05);
    EXPECT_GT(red_share(img), 0.002);
    // The first frame (intro) shows no line yet, so the share grows.
    EXPECT_LT(red_share(frame_image(out, 0, dir / "f0.png")), red_share(img));
}

TEST(Render, TrimmedWithTimelineEventsAndFaithfulCamera) {
    lt::testing::TempDir dir;
    auto cfg = small_config(dir / "t.mp4");
    cfg.timing.render_start_anchor = 0.3;
    cfg.timing.render_end_anchor = 0.7;
    cfg.camera.smooth_3d = true;
    cfg.camera.follow_track = true;
    cfg.camera.follow_inertia = 0.5;
    cfg.camera.timeline_events = Json::parse(R"([
        {"kind":"pitch","anchor":0,"value":20},{"kind":"pitch","anchor":1,"value":50},
        {"kind":"bearing","anchor":0.5,"value":45},
        {"kind":"zoom","anchor":0.2,"value_offset":1},
        {"kind":"center","anchor":0.8,"value":[11.25,47.41]},
        {"kind":"position","anchor":0.4,"value":{"x":10,"y":-5}}])");
    auto out = render(cfg);
    Probe p = probe(out);
    EXPECT_EQ(p.frames, 15);
    EXPECT_GT(red_share(frame_image(out, 14, dir / "f.png")), 0.0005);
}

TEST(Render, CodecsFromConfiguration) {
    struct Case {
        const char* codec;
        const char* file;
        const char* expect;
    } cases[] = {{"h265", "a.mp4", "hevc"}, {"prores", "b.mov", "prores"}};
    for (const auto& c : cases) {
        lt::testing::TempDir dir;
        auto cfg = small_config(dir / c.file);
        cfg.timing.duration_s = 1;
        cfg.timing.hold_s = 0;
        cfg.encoding.codec = c.codec;
        auto out = render(cfg);
        Probe p = probe(out);
        EXPECT_EQ(p.codec, c.expect) << c.codec;
        EXPECT_EQ(p.frames, 5) << c.codec;
    }
}

// Two browsers draw the two halves into segments that are joined: the video
// has every frame, looks like the single-browser one, and progress still
// comes from the caller's thread only; no segment stays behind.
TEST(Render, SplitAcrossTwoBrowsers) {
    lt::testing::TempDir dir;
    LogCapture logs;
    auto one = small_config(dir / "one.mp4");
    {
        lt::testing::ScopedEnv env("LT_RENDER_BROWSERS", "1");
        render(one, {{}, {}, [] { return false; }});
    }
    auto two = small_config(dir / "two.mp4");
    const auto caller = std::this_thread::get_id();
    bool foreign_progress = false;
    std::vector<std::string> texts;
    try {
        lt::testing::ScopedEnv env("LT_RENDER_BROWSERS", "2");
        render(two, {[&](double, const std::string& t) {
                         foreign_progress |= std::this_thread::get_id() != caller;
                         texts.push_back(t);
                     },
                     {},
                     [] { return false; }});
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << logs.text();
    }
    EXPECT_FALSE(foreign_progress);
    EXPECT_EQ(probe(dir / "two.mp4").frames, 15) << logs.text();
    EXPECT_EQ(texts.back(), "Fertig.");
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
    // Each half's frames match the single render's (encoder noise aside).
    for (int f : {0, 7, 8, 14}) {
        vips::VImage a = frame_image(dir / "one.mp4", f, dir / "a.png");
        vips::VImage b = frame_image(dir / "two.mp4", f, dir / "b.png");
        EXPECT_LT((a - b).abs().avg(), 3.0) << "frame " << f;
    }
}

int reused_frames(const std::string& log) {
    const std::string mark = "Bild wiederverwendet: ";
    auto at = log.find(mark);
    return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + mark.size());
}

// Frames that show what the frame before showed (a still intro, the hold)
// are drawn once and handed on: the decoded video equals one in which every
// frame was drawn, and the loop drew fewer. With the decoupled camera the
// page places the camera by progress, which must not fool the reuse.
TEST(Render, UnchangedFramesDrawnOnce) {
    struct Case {
        const char* name;
        bool faithful;
        int browsers;
        int min_reused;
    } cases[] = {
        {"plain camera", false, 1, 4 + 4},  // 5 intro + 5 hold frames, the first of each drawn
        {"two browsers", false, 2, 4},
        {"decoupled camera", true, 1, -1},
    };
    for (const auto& c : cases) {
        lt::testing::TempDir dir;
        auto cfg = small_config(dir / "a.mp4");
        cfg.timing.intro_s = 1;
        // The default camera turns through the whole video; a still one
        // leaves intro and hold unchanged.
        cfg.camera.rotation = 0;
        cfg.camera.smooth_3d = c.faithful;
        if (c.faithful)
            cfg.camera.timeline_events = Json::parse(R"([{"kind":"bearing","anchor":0.5,"value":45}])");
        lt::testing::ScopedEnv browsers("LT_RENDER_BROWSERS", std::to_string(c.browsers));
        lt::testing::ScopedEnv timing("LT_RENDER_TIMING", "1");
        std::vector<std::string> reused_run, drawn_run;
        int reused = 0;
        {
            LogCapture logs;
            reused_run = lt::testing::frame_digests(render(cfg));
            reused = reused_frames(logs.text());
        }
        {
            lt::testing::ScopedEnv all("LT_DRAW_ALL_FRAMES", "1");
            cfg.job.output_path = (dir / "b.mp4").string();
            LogCapture logs;
            drawn_run = lt::testing::frame_digests(render(cfg));
            EXPECT_EQ(reused_frames(logs.text()), 0) << c.name;
        }
        ASSERT_EQ(reused_run.size(), 20u) << c.name;
        EXPECT_EQ(reused_run, drawn_run) << c.name;
        EXPECT_GE(reused, c.min_reused) << c.name;
    }
}

TEST(Render, CancelRemovesOutput) {
    lt::testing::TempDir dir;
    auto cfg = small_config(dir / "c.mp4");
    cfg.timing.duration_s = 4;
    std::atomic<int> frames{0};
    EXPECT_THROW(render(cfg, {[&](double, const std::string& t) {
                                  if (t.rfind("Frame ", 0) == 0) ++frames;
                              },
                              {},
                              [&] { return frames.load() >= 3; }}),
                 media::RenderCancelled);
    EXPECT_EQ(frames.load(), 3);
    EXPECT_FALSE(fs::exists(dir / "c.mp4"));
}

TEST(Render, MissingTrackPropagates) {
    lt::testing::TempDir dir;
    auto cfg = small_config(dir / "x.mp4");
    cfg.job.gpx_path = (dir / "missing.gpx").string();
    EXPECT_THROW(
        {
            try {
                render(cfg);
            } catch (const gpx::GpxError& e) {
                EXPECT_EQ(std::string(e.what()), "GPX-Datei nicht gefunden: " + cfg.job.gpx_path);
                throw;
            }
        },
        gpx::GpxError);
}

TEST(TimingReport, Layout) {
    // The total is 3.0 + 0.0 + 1.0 + 0.0 = 4.0 s, or 100 ms for each of 40 frames. The first
    // frame's 0.25 s is reported separately and not added. Waiting takes 3.0 / 4.0 = 75% and 3.0 s
    // / 40 = 75 ms. The last check also pins the column spacing.
    RenderTiming t;
    t.wait = 3.0;
    t.tiles = 0.0;
    t.shot = 1.0;
    t.write = 0.0;
    t.first_frame = 0.25;
    t.frames = 40;
    std::string r = timing_report(t, 1920, 1080, 30);
    EXPECT_NE(r.find("Frames gemessen: 40  |  Auflösung: 1920x1080 @ 30fps"), std::string::npos) << r;
    EXPECT_NE(r.find("Gesamt-Render-Zeit (nur Frame-Loop): 4.0s  →  100 ms/Frame im Schnitt"), std::string::npos);
    EXPECT_NE(r.find("Frame 0 (mit Erst-Tile-Last): 0.25s"), std::string::npos);
    EXPECT_NE(r.find("  Kamera+Render-Settle (waitForRender)         3.0s   75.0%      75 ms"), std::string::npos) << r;
}
