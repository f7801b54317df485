// Overlays of video clips on the real browser, ffprobe and ffmpeg: clips
// made by ffmpeg with a set creation time, a track that changes its speed
// within the clip, the values read back from the page.
#include "core/clips/clip_overlay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/media/capture.h"
#include "core/pages/page_protocol.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::TempDir;
using lt::testing::write_text;
using namespace lt::clips;

namespace {

// 121 points a second apart from 10:00:00 UTC, eastwards: 5 m/s for the
// first minute, 10 m/s for the second; climbing a metre a second; a heart
// rate on every point.
std::vector<lt::gpx::TrackPoint> track() {
    std::vector<lt::gpx::TrackPoint> pts;
    double dist = 0;
    for (int i = 0; i <= 120; ++i) {
        if (i > 0) dist += i <= 60 ? 5.0 : 10.0;
        lt::gpx::TrackPoint p;
        p.lat = 47.0;
        p.lon = 11.0 + dist / (111320.0 * std::cos(47.0 * M_PI / 180.0));
        p.ele = 500.0 + i;
        p.dist_m = dist;
        p.elapsed_s = i;
        char t[40];
        std::snprintf(t, sizeof t, "2024-06-01T10:%02d:%02d+00:00", i / 60, i % 60);
        p.time = t;
        p.extra["hr"] = 100.0 + i;
        pts.push_back(p);
    }
    return pts;
}

// A clip of `seconds` at `rate` whose container says it began at `created`
// (none: no creation time).
fs::path make_clip(const fs::path& dir, const std::string& name, const std::string& created, double seconds = 3,
                   const std::string& rate = "25") {
    const fs::path out = dir / name;
    std::vector<std::string> cmd = {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi",
                                    "-i", "testsrc=size=320x180:rate=" + rate, "-t", std::to_string(seconds),
                                    "-pix_fmt", "yuv420p"};
    if (!created.empty()) {
        cmd.push_back("-metadata");
        cmd.push_back("creation_time=" + created);
    }
    cmd.push_back(out.string());
    const auto r = lt::platform::run_capture(cmd, std::chrono::seconds(120));
    EXPECT_EQ(r.code, 0) << r.err;
    return out;
}

ClipOverlayConfig config_for(const fs::path& clip, double offset_s = 0) {
    ClipOverlayConfig cfg;
    cfg.points = track();
    cfg.clip = probe_clip(clip);
    lt::geotag::ClockCorrection c;
    c.offset_seconds = offset_s;
    cfg.start_us = clip_start_us(cfg.clip, c);
    return cfg;
}

Json stream_of(const fs::path& video) {
    const auto r = lt::platform::run_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                              "-show_entries",
                                              "stream=codec_name,pix_fmt,width,height,r_frame_rate,nb_read_frames",
                                              "-of", "json", video.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    const Json j = Json::parse(r.out, nullptr, false);
    return j.is_discarded() || j["streams"].empty() ? Json::object() : j["streams"][0];
}

// Frame `n` of a video as RGBA bytes.
std::string rgba_frame(const fs::path& video, int n) {
    const auto r = lt::platform::run_capture({"ffmpeg", "-loglevel", "error", "-i", video.string(), "-vf",
                                              "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1", "-f",
                                              "rawvideo", "-pix_fmt", "rgba", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
}

// The page at the times of the given frames, read back through its
// entry points: [{speed_kmh, texts, ...}, ...].
std::vector<Json> page_values(const ClipOverlayConfig& cfg, const std::vector<int64_t>& frames) {
    auto browser = lt::media::launch_browser();
    auto page = lt::media::open_render_page(*browser, cfg.clip.width, cfg.clip.height, clip_page(cfg), nullptr, true);
    std::vector<Json> out;
    for (int64_t f : frames) {
        page.evaluate(lt::pages::call(lt::pages::clip::SHOW_TIME, {page_time_s(cfg, f)}));
        out.push_back(page.evaluate(lt::pages::call(lt::pages::clip::VALUES)));
    }
    return out;
}

}  // namespace

// A 3-s clip from 10:00:58: 75 frames at 25 fps, ProRes 4444 with alpha;
// frame 0 shows the first minute's speed, the last frame (10:01:00.96) the
// second's.
TEST(ClipOverlay, FramesFollowTheTrackInRealTime) {
    TempDir dir;
    const fs::path clip = make_clip(dir.path(), "GX010001.MP4", "2024-06-01T10:00:58Z");
    ClipOverlayConfig cfg = config_for(clip);
    EXPECT_EQ(cfg.clip.frames, 75);
    EXPECT_EQ(cfg.clip.rate_text(), "25/1");
    EXPECT_EQ(lt::gpx::format_iso_time_utc(cfg.start_us), "2024-06-01T10:00:58+00:00");
    cfg.output_path = (dir.path() / "GX010001_overlay.mov").string();
    EXPECT_EQ(render_clip_overlay(cfg), cfg.output_path);

    const Json s = stream_of(cfg.output_path);
    EXPECT_EQ(s.value("codec_name", ""), "prores");
    // ProRes 4444 with its alpha channel (ffprobe names the decoder's depth).
    EXPECT_EQ(s.value("pix_fmt", "").rfind("yuva444p", 0), 0u) << s.dump();
    EXPECT_EQ(s.value("r_frame_rate", ""), "25/1");
    EXPECT_EQ(s.value("nb_read_frames", ""), "75");
    EXPECT_EQ(s.value("width", 0), 320);

    // The clip shows through between the boxes; the boxes are opaque enough
    // to see. (At this size the boxes fill much of the frame, so no single
    // pixel is sure to lie between them.)
    const std::string px = rgba_frame(cfg.output_path, 0);
    ASSERT_EQ(px.size(), 320u * 180 * 4);
    int clear = 0, opaque = 0;
    for (size_t i = 3; i < px.size(); i += 4) {
        clear += px[i] == 0;
        opaque += static_cast<unsigned char>(px[i]) > 100;
    }
    EXPECT_GT(clear, 320 * 180 / 10);
    EXPECT_GT(opaque, 320 * 180 / 20);

    const auto v = page_values(cfg, {0, 74});
    EXPECT_NEAR(v[0]["speed_kmh"].get<double>(), 18.0, 1e-9);
    EXPECT_EQ(v[0]["texts"]["speed"], "18.0 km/h");
    EXPECT_EQ(v[0]["texts"]["sensor:hr"], "158 bpm");
    EXPECT_NEAR(v[1]["speed_kmh"].get<double>(), 36.0, 1e-9);
    EXPECT_EQ(v[1]["texts"]["speed"], "36.0 km/h");
    // 60.96 s: 300 m of the first minute and 9.6 m of the second.
    EXPECT_NEAR(v[1]["dist_m"].get<double>(), 309.6, 1e-6);
    EXPECT_NEAR(v[1]["ele_m"].get<double>(), 560.96, 1e-6);
}

// The clip's start is its capture time plus the camera's correction; a
// clip partly past the track's end shows "–" there; one wholly outside, or
// without a capture time, is refused.
TEST(ClipOverlay, StartsOutsideAndRefusals) {
    TempDir dir;
    const fs::path late = make_clip(dir.path(), "late.mp4", "2024-06-01T10:01:59Z", 2, "30000/1001");
    ClipOverlayConfig cfg = config_for(late);
    EXPECT_EQ(cfg.clip.rate_text(), "30000/1001");
    EXPECT_NEAR(track_coverage(cfg), 1.0 / (cfg.clip.frames - 1) * 29.97, 0.02);
    const auto v = page_values(cfg, {0, cfg.clip.frames - 1});
    EXPECT_EQ(v[0]["texts"]["speed"], "36.0 km/h");
    EXPECT_EQ(v[1]["texts"]["speed"], "\xE2\x80\x93");
    EXPECT_EQ(v[1]["texts"]["dist_done"], "\xE2\x80\x93");
    EXPECT_EQ(v[1]["inside"], false);

    // The same clip with its camera 2 min ahead: back inside the track.
    EXPECT_EQ(lt::gpx::format_iso_time_utc(config_for(late, -120).start_us), "2024-06-01T09:59:59+00:00");

    struct Case {
        const char* name;
        std::function<void()> run;
        const char* message;
    };
    write_text(dir.path() / "notes.mp4", "no video here");
    const Case cases[] = {
        {"wholly after the track",
         [&] { clip_page_data(config_for(make_clip(dir.path(), "after.mp4", "2024-06-01T11:00:00Z", 1))); },
         "liegt außerhalb der Trackzeit"},
        {"no capture time", [&] { config_for(make_clip(dir.path(), "plain.mp4", "", 1)); }, "hat keine Aufnahmezeit"},
        {"no video", [&] { probe_clip(dir.path() / "notes.mp4"); }, "Kein Video"},
        {"unknown field",
         [&] {
             ClipOverlayConfig c = config_for(late);
             c.fields = {"speed", "cadence"};
             clip_page_data(c);
         },
         "Feld cadence"},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ClipError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}
