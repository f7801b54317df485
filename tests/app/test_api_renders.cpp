// The route-animation job through the bridge: request rules, refusals, the
// log header, and small whole jobs on the real browser and ffmpeg.
#include "app/api_renders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/api.h"
#include "app/jobs.h"
#include "app/paths.h"
#include "app/settings.h"
#include "base/logger.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/job_testing.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::app;
using lt::Json;
using lt::testing::TempDir;

namespace {

using lt::testing::sample_track;
using lt::testing::ScopedEnv;

// Cases that need a live bridge share this fixture. A request goes in through start, the job works
// on its own thread, and status or wait_done reads the job's record back. The pure request rules
// are tested without it, as plain RenderRequest tests.
class RenderJob : public ::testing::Test {
protected:
    // The folders come first because the log is set up inside one of them.
    void SetUp() override {
        create_startup_folders(app_paths());
        lt::logger::setup_logging(app_paths().app_support);
    }
    Json start(const Json& req) { return api_.call("animator_start_render", Json::array({req})); }
    Json status() { return api_.call("animator_status"); }
    Json wait_done() { return lt::testing::wait_for_job(api_, "animator_status", api_.render_job); }
    // A valid request to be varied by one member per case. At 5 fps for 1 second with no hold it
    // asks for about five small frames, so a whole job stays short. The ending of the output path
    // is just a wish: the job picks its own from the codec and the kind of output.
    static Json small(const fs::path& out) {
        return Json{{"gpx_path", sample_track().string()},
                    {"output_path", out.string()},
                    {"map_style", "offline"},
                    {"width", 320},
                    {"height", 180},
                    {"fps", 5},
                    {"duration_s", 1},
                    {"hold_s", 0},
                    {"point_count", 200}};
    }
    Api api_;
};

// Asks ffprobe about the first video stream. The csv option p=0 drops the section name, so the
// output is the bare codec name plus a line end, which trim removes. If ffprobe fails, the text
// will not match and the comparing test fails.
std::string codec_of(const fs::path& file) {
    auto ffprobe = lt::platform::find_on_path("ffprobe");
    auto r = lt::platform::run_capture({ffprobe ? ffprobe->string() : "ffprobe", "-v", "error", "-select_streams",
                                        "v:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                        file.string()});
    return lt::trim(r.out);
}

}  // namespace

TEST(RenderRequest, EncodingFromSettings) {
    // Rows two and three hold the edge cases. A crf or jpeg_quality of 0 counts as not set and
    // gives 20 and 92, and texts are lowered ("SLOW" to "slow"). A fraction is cut, 18.7 to 18,
    // and transparency overrides the chosen h265 with prores.
    struct Case {
        Json render;
        bool transparent;
        std::string codec, format, preset;
        int crf, quality;
    } cases[] = {
        {Json::object(), false, "h264", "jpeg", "fast", 20, 92},
        {{{"codec", "H265"}, {"crf", 0}, {"jpeg_quality", 0}, {"encoder_preset", "SLOW"}, {"frame_format", "PNG"}},
         false, "h265", "png", "slow", 20, 92},
        {{{"codec", "h265"}, {"crf", 18.7}, {"jpeg_quality", 80}}, true, "prores", "jpeg", "fast", 18, 80},
    };
    for (const auto& c : cases) {
        RenderEncoding e = render_encoding(Json{{"render", c.render}}, c.transparent);
        EXPECT_EQ(e.codec, c.codec) << c.render.dump();
        EXPECT_EQ(e.frame_format, c.format);
        EXPECT_EQ(e.preset, c.preset);
        EXPECT_EQ(e.crf, c.crf);
        EXPECT_EQ(e.jpeg_quality, c.quality);
    }
}

// A name is placed in the renders folder, while a full output_path keeps its own folder. In both
// cases the ending is replaced to fit the output: "clip.mp4" becomes clip.mov for ProRes and
// clip.png for a still, and "/x/y.mov" becomes /x/y.mp4 for h265. Without either, the track's stem
// is the name.
TEST(RenderRequest, OutputNames) {
    const fs::path renders = "/r", track = "/t/Tour.gpx";
    struct Case {
        Json req;
        bool still, transparent;
        std::string codec, want;
    } cases[] = {
        {Json::object(), false, false, "h264", "/r/Tour.mp4"},
        {{{"output_name", "clip.mp4"}}, false, true, "prores", "/r/clip.mov"},
        {{{"output_name", "clip"}}, false, true, "prores", "/r/clip.mov"},
        {{{"output_name", "clip.mp4"}}, true, false, "h264", "/r/clip.png"},
        {{{"output_name", "clip"}}, true, false, "h264", "/r/clip.png"},
        {Json::object(), false, false, "prores4444", "/r/Tour.mov"},
        {{{"output_path", "/x/y.mov"}}, false, false, "h265", "/x/y.mp4"},
    };
    for (const auto& c : cases) {
        std::string ext = render_extension(c.still, c.transparent, c.codec);
        EXPECT_EQ(job_output_path(c.req, track, "", ext, renders).string(), c.want) << c.req.dump();
    }
}

TEST(RenderRequest, ToursAndConfiguration) {
    Json req = Json::parse(R"({
        "line_color": "#00ff00",
        "tracks": [{"gpx_path": "/a/Berg.gpx"}, {"gpx_path": "", "name": "x"},
                   {"gpx_path": "/a/b.gpx", "line_color": "#112233", "name": "Zwei"},
                   {"gpx_path": "/a/c.gpx", "line_color": "red'});alert(1);//"}],
        "map_style": "alpha", "line_style": "tube", "overlay_bg_opacity": 0, "fly_duration_s": 0,
        "pitch": 55, "timeline_events": ""})");
    auto tours = request_tours(req);
    // Four tracks go in and three come out, as the entry with the empty path is dropped. The first
    // has no colour or name of its own, so it takes the request's line colour and the stem of its
    // file.
    ASSERT_EQ(tours.size(), 3u);
    EXPECT_EQ(tours[0].line_color, "#00ff00");
    EXPECT_EQ(tours[0].name, "Berg");
    EXPECT_EQ(tours[1].line_color, "#112233");
    EXPECT_EQ(tours[1].name, "Zwei");
    // A colour that is no colour does not reach the page.
    EXPECT_EQ(tours[2].line_color, "#00ff00");

    RenderEncoding enc = render_encoding(Json::object(), true);
    auto cfg = render_config(req, "/a/Berg.gpx", "/o/x.mov", tours, enc, true, "pk.token");
    // The request said "alpha", which is not passed on as a map style; transparency travels in its
    // own output member.
    EXPECT_EQ(cfg.map.style, "satellite");
    EXPECT_TRUE(cfg.output.transparent_background);
    EXPECT_EQ(cfg.encoding.codec, "prores");
    // One request member feeds two: "tube" lands in track_style while the dash style stays
    // "solid".
    EXPECT_EQ(cfg.line.style, "solid");
    EXPECT_EQ(cfg.line.track_style, "tube");
    // Zero means not set here too: the opacity falls back to 0.55 and the flight time below to 3
    // seconds.
    EXPECT_DOUBLE_EQ(cfg.overlays.bg_opacity, 0.55);
    EXPECT_DOUBLE_EQ(cfg.tours.fly_duration_s, 3.0);
    EXPECT_DOUBLE_EQ(cfg.camera.pitch, 55.0);
    // The request held an empty string, so a wrong type must be turned into an array.
    EXPECT_TRUE(cfg.camera.timeline_events.is_array());
    EXPECT_EQ(cfg.tours.tracks.size(), 3u);
    EXPECT_EQ(cfg.job.mapbox_token, "pk.token");
}

TEST(RenderRequest, LogHeaderKeepsTokenPrivate) {
    lt::animator::AnimatorConfig cfg;
    cfg.job.gpx_path = "/t/a.gpx";
    cfg.job.output_path = "/o/a.mp4";
    cfg.job.mapbox_token = "pk.eyJ1IjoiZXhhbXBsZSJ9.SECRETPART123456";
    std::string all;
    for (const auto& l : render_log_header(cfg)) all += l + "\n";
    EXPECT_EQ(all.find("SECRETPART"), std::string::npos) << all;
    // The masked form keeps the first three characters and the last six.
    EXPECT_NE(all.find("  Token:      user (pk.…123456)"), std::string::npos) << all;
    EXPECT_NE(all.find("  Style:      satellite   Codec: h264   CRF: 20"), std::string::npos) << all;
    EXPECT_NE(all.find("  Auflösung:  1920x1080 @ 30 fps   Track-Punkte: alle"), std::string::npos) << all;
    EXPECT_NE(all.find("  Kamera:     pitch=40.0° rotation=20.0° exag=1.5 terrain=True"), std::string::npos) << all;
    // A token that is too short is reported just like an empty one.
    EXPECT_EQ(token_state("pk.short"), "MISSING/EMPTY");
    EXPECT_EQ(token_state(""), "MISSING/EMPTY");
}

TEST_F(RenderJob, Refusals) {
    TempDir dir;
    EXPECT_EQ(lt::testing::german_answer(api_.call("animator_cancel")), (Json{{"ok", false}, {"error", "Kein Render läuft"}}));

    Json missing = small(dir / "m.mp4");
    missing["gpx_path"] = (dir / "none.gpx").string();
    EXPECT_EQ(lt::testing::german_answer(start(missing)), (Json{{"ok", false}, {"error", "GPX-Datei fehlt oder existiert nicht"}}));
    Json empty = small(dir / "m.mp4");
    empty.erase("gpx_path");
    EXPECT_EQ(lt::testing::german_answer(start(empty)), (Json{{"ok", false}, {"error", "GPX-Datei fehlt oder existiert nicht"}}));

    Json tours = small(dir / "m.mp4");
    tours["tracks"] = Json::array({Json{{"gpx_path", sample_track().string()}},
                                   Json{{"gpx_path", (dir / "sub" / "gone.gpx").string()}}});
    // The main track exists here, so the refusal comes from the tour list. It names the file
    // without its folder.
    EXPECT_EQ(lt::testing::german_answer(start(tours)), (Json{{"ok", false}, {"error", "Tour-GPX fehlt: gone.gpx"}}));

    {
        // Both variables are bound to this block. With system browsers switched off and the
        // browser folder set to a path nobody created, the job finds no browser to start.
        ScopedEnv no_system("LT_NO_SYSTEM_BROWSER", "1");
        ScopedEnv browsers("PLAYWRIGHT_BROWSERS_PATH", (dir / "browsers").string());
        Json r = start(small(dir / "m.mp4"));
        // The default is the opposite of the expected value, so an answer without "ok" fails as
        // well.
        EXPECT_EQ(r.value("ok", true), false);
        EXPECT_EQ(r.value("error_code", ""), "playwright_browser_missing");
        EXPECT_TRUE(r.contains("browsers_path"));
        EXPECT_TRUE(r.contains("error"));
    }
    EXPECT_FALSE(status().value("running", false));  // refusals leave the record alone

    // A running job refuses a second start, whatever the request.
    std::atomic<bool> release{false};
    JobSpec spec;
    spec.log_name = "animator.render";
    spec.thread_name = "test-job";
    spec.work = [&](const JobCallbacks&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::string("x");
    };
    ASSERT_TRUE(api_.render_job.start(new_job_record("x"), std::move(spec)));
    // This request would also fail for its missing GPX file. Getting the other message shows that
    // the running job is checked first.
    EXPECT_EQ(lt::testing::german_answer(start(missing)), (Json{{"ok", false}, {"error", "Render läuft bereits"}}));
    release = true;
    api_.render_job.join();
}

TEST_F(RenderJob, ProresFromSettingsAndCancel) {
    TempDir dir;
    // The codec comes from the stored settings, not from the request, so it is changed there
    // before the start.
    update_settings([](Json& s) { s["render"]["codec"] = "prores"; });
    Json req = small(dir / "clip.mp4");
    ASSERT_EQ(start(req), (Json{{"ok", true}}));
    Json st = wait_done();
    EXPECT_EQ(st["status"], "Fertig.") << st.dump();
    EXPECT_EQ(st["output"], (dir / "clip.mov").string());
    EXPECT_EQ(codec_of(dir / "clip.mov"), "prores");
    EXPECT_FALSE(st.value("preview_b64", "").empty());

    update_settings([](Json& s) { s["render"]["codec"] = "h264"; });
    req = small(dir / "long.mp4");
    // 20 seconds at 5 fps are about 100 frames, enough to still be rendering when the cancel
    // arrives.
    req["duration_s"] = 20;
    ASSERT_EQ(start(req), (Json{{"ok", true}}));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits for the first status that begins with "Frame ", so the cancel hits the middle of
    // rendering. The deadline keeps a stuck job from hanging the loop.
    while (status().value("status", "").rfind("Frame ", 0) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(api_.call("animator_cancel"), (Json{{"ok", true}}));
    // The cancel call just answers that it was taken; the final record is there once the job has
    // ended.
    st = wait_done();
    EXPECT_FALSE(st["running"].get<bool>());
    EXPECT_TRUE(st["cancelled"].get<bool>());
    EXPECT_EQ(st["status"], "Abgebrochen");
    // A cancelled job is not a failed one: the error stays empty, and no partial file is left at
    // the output path.
    EXPECT_EQ(st["error"], "");
    EXPECT_FALSE(fs::exists(dir / "long.mp4"));
}

TEST_F(RenderJob, StillFrameIsAPngWithoutPreview) {
    TempDir dir;
    Json req = small(dir / "s.mp4");
    req["still_frame"] = true;
    ASSERT_EQ(start(req), (Json{{"ok", true}}));
    Json st = wait_done();
    EXPECT_EQ(st["status"], "Fertig.") << st.dump();
    EXPECT_EQ(st["output"], (dir / "s.png").string());
    EXPECT_TRUE(st.value("preview_b64", "").empty());
    std::string png = lt::testing::read_text(dir / "s.png");
    // The size check guards the reads below, which reach up to byte 23.
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // PNG stores numbers with the high byte first. The casts matter because char may be signed:
    // the height 180 is the byte 0xB4, which would otherwise turn negative.
    auto be32 = [&](size_t at) {
        return (unsigned char)png[at] << 24 | (unsigned char)png[at + 1] << 16 | (unsigned char)png[at + 2] << 8 |
               (unsigned char)png[at + 3];
    };
    // The width follows the 8-byte signature and the length and type of the first chunk, 4 bytes
    // each, so it starts at 16. The bytes 0, 0, 1, 64 give 256 + 64 = 320.
    EXPECT_EQ(be32(16), 320u);
    EXPECT_EQ(be32(20), 180u);
}
