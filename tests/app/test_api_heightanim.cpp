// The elevation job through the bridge: request rules, the job record and
// its callbacks, refusals, and whole jobs on the real browser and ffmpeg.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/api.h"
#include "app/api_heightanim.h"
#include "app/jobs.h"
#include "app/paths.h"
#include "base/logger.h"
#include "support/job_testing.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::app;
using lt::Json;
using lt::testing::data_path;
using lt::testing::TempDir;

namespace {

using lt::testing::sample_track;
using lt::testing::ScopedEnv;

// googletest builds a new fixture for each test, so a job record left by one test does not show in
// the next. start and status go through the bridge by method name, as JSON, while wait_done also
// needs the job object itself, api_.height_job.
class HeightJob : public ::testing::Test {
protected:
    // Logging is handed the support folder, so the startup folders are created before it is set
    // up.
    void SetUp() override {
        create_startup_folders(app_paths());
        lt::logger::setup_logging(app_paths().app_support);
    }

    Json start(Json req) { return api_.call("heightanim_start_render", Json::array({req})); }
    Json status() { return api_.call("heightanim_status"); }
    Json wait_done() { return lt::testing::wait_for_job(api_, "heightanim_status", api_.height_job); }
    // One second at 10 fps makes 10 small frames, which keeps a job on the real browser and ffmpeg
    // short. hold_s has to be 0 explicitly: left out, it would default to 2 seconds and add 20
    // frames.
    static Json small(const std::string& track) {
        return Json{{"gpx_path", data_path("heightanim/" + track).string()},
                    {"width", 320},
                    {"height", 180},
                    {"fps", 10},
                    {"duration_s", 1},
                    {"hold_s", 0}};
    }

    Api api_;
};

}  // namespace

// Precedence is output_path, then output_name inside the renders folder, then the track's stem
// plus the suffix; an empty name counts as none. The extension comes from the ext argument,
// whatever the request says.
TEST(JobRequest, OutputFileNaming) {
    const fs::path renders = "/r";
    const fs::path track = "/t/Alps Tour.gpx";
    struct Case {
        Json req;
        std::string ext, want;
    };
    // Only the part after the last dot is taken as an extension, so "a.b.c" becomes "a.b.mp4".
    // ".hidden" is a bare name whose leading dot starts no extension, so ".mp4" is appended.
    // "clip.MP4" already matches when case is ignored and keeps its spelling.
    for (const Case& c : std::vector<Case>{
             {Json::object(), ".mp4", "/r/Alps Tour_height.mp4"},
             {Json::object(), ".mov", "/r/Alps Tour_height.mov"},
             {{{"output_name", "clip.mp4"}}, ".mov", "/r/clip.mov"},
             {{{"output_name", "clip"}}, ".mov", "/r/clip.mov"},
             {{{"output_name", "clip.MP4"}}, ".mp4", "/r/clip.MP4"},
             {{{"output_name", ".hidden"}}, ".mp4", "/r/.hidden.mp4"},
             {{{"output_name", "a.b.c"}}, ".mp4", "/r/a.b.mp4"},
             {{{"output_path", "/x/y.mkv"}}, ".mp4", "/x/y.mp4"},
             {{{"output_path", "/x/y.mov"}, {"output_name", "ignored.mp4"}}, ".mov", "/x/y.mov"},
             {{{"output_name", ""}}, ".mp4", "/r/Alps Tour_height.mp4"},
         })
        EXPECT_EQ(job_output_path(c.req, track, "_height", c.ext, renders).string(), c.want) << c.req.dump();
}

TEST(JobRequest, HeightConfigFromRequest) {
    auto d = height_config_from_request(Json::object());
    EXPECT_EQ(d.duration_s, 12);
    EXPECT_EQ(d.hold_s, 2);
    EXPECT_EQ(d.fps, 30);
    EXPECT_EQ(d.width, 1920);
    EXPECT_EQ(d.height, 1080);
    EXPECT_EQ(d.codec, "h264");
    EXPECT_EQ(d.crf, 20);
    EXPECT_FALSE(d.transparent_background);
    EXPECT_EQ(d.line_color, "#ff6b35");
    EXPECT_TRUE(d.grid_enabled && d.show_axes && d.show_marker);

    // Values arrive loosely typed from JSON, so this request mixes numbers, texts and null to pin
    // down how each is converted.
    auto c = height_config_from_request(Json{{"duration_s", 2.9},
                                             {"fps", "25"},
                                             {"hold_s", nullptr},
                                             {"codec", "HEVC"},
                                             {"grid_enabled", 0},
                                             {"show_axes", ""},
                                             {"show_marker", "no"},
                                             {"line_width", 2.5},
                                             {"trim_start", 0.25},
                                             {"line_color", "#0af"},
                                             {"background_color", "url(javascript:x)"}});
    // The fraction is cut off, not rounded: 2.9 gives 2, not 3.
    EXPECT_EQ(c.duration_s, 2);
    EXPECT_EQ(c.fps, 25);
    // An explicit null behaves like a missing key and leaves the default of 2.
    EXPECT_EQ(c.hold_s, 2);
    EXPECT_EQ(c.codec, "hevc");
    EXPECT_FALSE(c.grid_enabled);
    EXPECT_FALSE(c.show_axes);
    EXPECT_TRUE(c.show_marker);  // a non-empty text is true
    EXPECT_DOUBLE_EQ(c.line_width, 2.5);
    EXPECT_DOUBLE_EQ(c.trim_start, 0.25);
    EXPECT_EQ(c.line_color, "#0af");
    // The url(...) text is not passed on as a colour; a plain hex colour takes its place.
    EXPECT_EQ(c.background_color, "#1a1a1a");

    // Transparency overrides the requested codec: h264 is asked for, but the result has to carry
    // an alpha channel, which ProRes 4444 does.
    auto t = height_config_from_request(Json{{"transparent_background", true}, {"codec", "h264"}});
    EXPECT_EQ(t.codec, "prores");
    EXPECT_EQ(height_mode_label(t, ".mov"), "Alpha (.mov, ProRes 4444)");
    EXPECT_EQ(height_mode_label(c, ".mp4"), "HEVC .mp4");
}

TEST(JobRecord, ProgressLogRule) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Only the bare message is written, without time or level, so the output can be compared as a
    // whole.
    sink->set_pattern("%v");
    auto log = std::make_shared<spdlog::logger>("progress-test", sink);
    ProgressLog plog(log);
    struct Step {
        double fraction;
        const char* text;
        bool logged;
    };
    // The distance counts from the last logged step, not the last call: 0.1 is only 0.05 past the
    // logged 0.05 and stays silent. In doubles, 0.15 - 0.05 and 0.3 - 0.2 both come out just under
    // 0.1, so a bare >= 0.1 test on the difference would lose two of the expected lines.
    for (const Step& s : std::vector<Step>{{0.05, "Frame 1 / 9", true},   // first call
                                           {0.06, "Frame 1 / 9", false},  // same text, small move
                                           {0.1, "Frame 1 / 9", false},
                                           {0.15, "Frame 1 / 9", true},   // moved 0.1 since the last logged
                                           {0.2, "Frame 2 / 9", true},    // new text
                                           {0.3, "Frame 2 / 9", true},
                                           {0.35, "Frame 2 / 9", false}})
        EXPECT_EQ(plog.note(s.fraction, s.text), s.logged) << s.fraction << " " << s.text;
    EXPECT_EQ(out.str(), "  [  5.0%] Frame 1 / 9\n  [ 15.0%] Frame 1 / 9\n  [ 20.0%] Frame 2 / 9\n"
                         "  [ 30.0%] Frame 2 / 9\n");
}

TEST_F(HeightJob, IdleRecordAndRefusals) {
    EXPECT_EQ(status(), (Json{{"running", false}, {"progress", 0.0}, {"status", ""}, {"output", ""}, {"error", ""}}));
    EXPECT_EQ(lt::testing::german_answer(api_.call("heightanim_cancel")), (Json{{"ok", false}, {"error", "Kein Render läuft"}}));
    // The last case is a folder that exists, so existence alone is not enough: the path has to be
    // a file.
    for (Json req : {Json::object(), Json{{"gpx_path", "/no/such/track.gpx"}},
                     Json{{"gpx_path", data_path("heightanim").string()}}})
        EXPECT_EQ(lt::testing::german_answer(start(req)), (Json{{"ok", false}, {"error", "GPX-Datei fehlt oder existiert nicht"}})) << req.dump();
    // The fallback given to value() is a wrong answer on purpose, here and in the tests below. A
    // missing key yields "x" and fails, so the key must be present and empty.
    EXPECT_EQ(status().value("status", "x"), "");  // refusals leave the record alone
}

// With an empty browser folder and the system browser ruled out, start itself answers with the
// error code and the folder searched. No job begins, so status still reports nothing running.
TEST_F(HeightJob, MissingBrowserGivesTheProvisioningRecord) {
    TempDir empty;
    ScopedEnv folder("PLAYWRIGHT_BROWSERS_PATH", empty.path().string());
    ScopedEnv no_system("LT_NO_SYSTEM_BROWSER", "1");
    Json r = start(small("hill.gpx"));
    EXPECT_EQ(r.value("ok", true), false);
    EXPECT_EQ(r.value("error_code", ""), "playwright_browser_missing");
    EXPECT_FALSE(r.value("error", "").empty());
    EXPECT_EQ(r.value("browsers_path", ""), empty.path().string());
    EXPECT_FALSE(status().value("running", true));
}

TEST_F(HeightJob, RunsToTheEnd) {
    Json req = small("hill.gpx");
    ASSERT_EQ(start(req), (Json{{"ok", true}}));
    Json running = status();
    // This relies on the first job still being at work, so the second start has to follow without
    // waiting.
    EXPECT_EQ(lt::testing::german_answer(start(req)), (Json{{"ok", false}, {"error", "Render läuft bereits"}}));
    EXPECT_EQ(running.value("cancel_requested", true), false);
    EXPECT_FALSE(running.value("log_path", "").empty());

    Json st = wait_done();
    EXPECT_EQ(st.value("status", ""), "Fertig.") << st.value("error", "");
    EXPECT_EQ(st.value("progress", 0.0), 1.0);
    EXPECT_EQ(st.value("cancelled", true), false);
    EXPECT_EQ(st.value("error", "x"), "");
    EXPECT_FALSE(st.value("preview_b64", "").empty());
    fs::path out = st.value("output", "");
    EXPECT_EQ(out, app_paths().renders_dir / "hill_height.mp4");
    EXPECT_TRUE(fs::is_regular_file(out));

    // A new start after a finished job is accepted and replaces the record.
    req["transparent_background"] = true;
    // The name asks for .mp4, but transparency makes the job write .mov, so the expected file is
    // clip.mov.
    req["output_name"] = "clip.mp4";
    ASSERT_EQ(start(req), (Json{{"ok", true}}));
    // The first job left a preview image; the new record must start without it.
    EXPECT_EQ(status().value("preview_b64", "x"), "");
    st = wait_done();
    EXPECT_EQ(st.value("output", ""), (app_paths().renders_dir / "clip.mov").string());
    EXPECT_EQ(st.value("status", ""), "Fertig.") << st.value("error", "");
}

TEST_F(HeightJob, CancelStopsTheJobAndRemovesTheFile) {
    Json req = small("hill.gpx");
    // 60 seconds at 10 fps are 600 frames, enough that the job is still drawing when the cancel
    // arrives.
    req["duration_s"] = 60;
    ASSERT_EQ(start(req), (Json{{"ok", true}}));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waiting for a status that begins with "Frame " puts the cancel in the middle of drawing, not
    // in the start-up. The deadline ends the loop if no frame is ever reported.
    while (status().value("status", "").rfind("Frame ", 0) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(api_.call("heightanim_cancel"), (Json{{"ok", true}}));
    Json st = wait_done();
    EXPECT_EQ(st.value("running", true), false);
    EXPECT_EQ(st.value("cancelled", false), true);
    EXPECT_EQ(st.value("cancel_requested", false), true);
    EXPECT_EQ(st.value("status", ""), "Abgebrochen");
    EXPECT_EQ(st.value("error", "x"), "");
    EXPECT_LT(st.value("progress", 1.0), 0.92);
    EXPECT_FALSE(fs::exists(st.value("output", "")));
}

// The file exists, so start accepts it; the point count is only checked inside the job. The
// failure therefore shows up in the record, with cancelled false to tell it from a cancel.
TEST_F(HeightJob, FailureEndsInTheRecord) {
    ASSERT_EQ(start(small("one_point.gpx")), (Json{{"ok", true}}));
    Json st = wait_done();
    EXPECT_EQ(st.value("status", ""), "Fehler");
    EXPECT_EQ(st.value("running", true), false);
    EXPECT_EQ(st.value("cancelled", true), false);
    std::string error = st.value("error", "");
    // rfind with position 0 tests for a prefix: the readable message must be the first line of the
    // error.
    EXPECT_EQ(error.rfind("GPX hat zu wenig Punkte (< 2)\n", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("GPX hat zu wenig Punkte (< 2)\n").size());  // the trace follows
}

TEST_F(HeightJob, PreviewData) {
    Json r = api_.call("heightanim_load_gpx", Json::array({data_path("heightanim/hill.gpx").string()}));
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    // Both lists hold one entry per track point, so an index means the same point in each;
    // distances add up from 0 at the start.
    EXPECT_EQ(r["elevations"].size(), 40u);
    EXPECT_EQ(r["distances_m"].size(), 40u);
    EXPECT_DOUBLE_EQ(r["elevations"][0].get<double>(), 600.0);
    EXPECT_DOUBLE_EQ(r["distances_m"][0].get<double>(), 0.0);
    EXPECT_GT(r["distances_m"][39].get<double>(), 3000.0);
    const Json& s = r["stats"];
    EXPECT_EQ(s.value("n_points", 0), 40);
    for (const char* key : {"distance_m", "ele_min", "ele_max", "ascent_m", "descent_m", "bbox"})
        EXPECT_TRUE(s.contains(key)) << key;

    Json flat = api_.call("heightanim_load_gpx", Json::array({data_path("heightanim/flat.gpx").string()}));
    ASSERT_TRUE(flat.value("ok", false));
    // The list keeps its ten entries, as plain zeros and not as nulls or an empty list.
    EXPECT_EQ(flat["elevations"], Json(std::vector<double>(10, 0.0)));

    // An unreadable path comes back as an ordinary answer with an error text, not as an exception
    // through the bridge.
    Json bad = api_.call("heightanim_load_gpx", Json::array({"/no/such.gpx"}));
    EXPECT_EQ(bad.value("ok", true), false);
    EXPECT_FALSE(bad.value("error", "").empty());
}
