// The preview methods: the page a render would load, built from the same
// request, and the page calls of any frame, replayed as the frame loop
// makes them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "app/api.h"
#include "app/paths.h"
#include "app/settings.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::app;
using lt::Json;
using lt::testing::sample_track;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

// Drives the preview methods through Api::call with positional JSON arrays, as the interface does.
// The tests vary one small base request, so a changed answer can be traced to the fields a test
// overrides.
class PreviewMethods : public ::testing::Test {
protected:
    void SetUp() override { create_startup_folders(app_paths()); }

    // The base request gives 60 frames: 10 of intro, 40 of flight and 10 of hold. Fields in extra
    // replace those of the same name as a whole, so a test names only what it changes.
    Json request(Json extra = Json::object()) {
        Json r = {{"gpx_path", sample_track().string()}, {"map_style", "offline"}, {"width", 1280},
                  {"height", 720}, {"fps", 10}, {"duration_s", 4}, {"hold_s", 1}, {"intro_s", 1}};
        r.update(extra);
        return r;
    }

    // No test here passes a view of its own, so differences between two answers come from the
    // request or the frame number alone.
    Json frame(const Json& req, int f, Json view = Json{{"center", {11.22, 47.40}}, {"zoom", 13.0}}) {
        return api.call("animator_preview_frame", Json::array({req, f, view}));
    }

    Api api;
};

// advanceFrame(idx, bearing, lon, lat, zoom, pitch[, false]) of a script.
std::vector<double> advance_args(const std::string& script) {
    std::smatch m;
    // The pattern stops at the first closing parenthesis, so the arguments must not contain one.
    // Without a match the group is empty and so is the returned list; the caller's size check then
    // fails before any element is read.
    EXPECT_TRUE(std::regex_search(script, m, std::regex(R"(window\.advanceFrame\(([^)]*)\))")));
    std::vector<double> out;
    std::string args = m[1];
    for (size_t p = 0; p < args.size();) {
        size_t e = args.find(',', p);
        std::string a = args.substr(p, e == std::string::npos ? std::string::npos : e - p);
        // The optional trailing false is not a number and would make stod throw. Leaving it out
        // gives six values for either form of the call.
        if (a.find("false") == std::string::npos) out.push_back(std::stod(a));
        if (e == std::string::npos) break;
        p = e + 1;
    }
    return out;
}

TEST_F(PreviewMethods, PageIsTheRenderPageAtTheRenderViewport) {
    // Viewport times dsf gives the render size: 1920 × 1080 at 2.0 is 3840 × 2160. The portrait
    // case keeps its full height of 1920 at 1.0, so height alone does not trigger the scaling
    // there.
    struct Case {
        int w, h;
        int vw, vh;
        double dsf;
    } cases[] = {{1280, 720, 1280, 720, 1.0}, {3840, 2160, 1920, 1080, 2.0}, {1080, 1920, 1080, 1920, 1.0}};
    for (const auto& c : cases) {
        Json r = api.call("animator_preview_page", Json::array({request({{"width", c.w}, {"height", c.h}})}));
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["viewport"]["width"], c.vw);
        EXPECT_EQ(r["viewport"]["height"], c.vh);
        EXPECT_DOUBLE_EQ(r["viewport"]["dsf"].get<double>(), c.dsf);
        const std::string html = r["html"];
        EXPECT_NE(html.find("function advanceFrame"), std::string::npos);
        EXPECT_EQ(r["offline"], true);
    }
    Json r = api.call("animator_preview_page", Json::array({request()}));
    // 1 s intro, 4 s flight, 1 s hold at 10 fps.
    EXPECT_EQ(r["frames"], (Json{{"total", 60}, {"intro", 10}, {"anim", 40}, {"hold", 10}}));
}

TEST_F(PreviewMethods, MapLibraryComesFromTheLoopbackBridgeOnlyWhenAsked) {
    // The file name is appended directly to the base, which is why it ends with a slash.
    const std::string base = "http://127.0.0.1:5555/0123abcd/lib/mapbox-gl/";
    Json r = api.call("animator_preview_page", Json::array({request(), {{"map_library_base", base}}}));
    ASSERT_EQ(r["ok"], true);
    EXPECT_NE(r["html"].get<std::string>().find(base + "mapbox-gl.js"), std::string::npos);
    // In order: another host, a path that climbs with "..", characters that would end the
    // attribute and the tag in the page, another scheme, and a host name that merely begins with
    // 127.0.0.1. A comparison of the prefix alone would let the last one through.
    for (const char* bad : {"https://cdn.example/lib/", "http://127.0.0.1:5555/a/../../b/",
                            "http://127.0.0.1:5555/x\"><script>/", "javascript:alert(1)//", "http://127.0.0.1.evil:80/x/"}) {
        Json f = api.call("animator_preview_page", Json::array({request(), {{"map_library_base", bad}}}));
        // A bad base fails the whole call; it is not dropped in favour of a default.
        EXPECT_EQ(f["ok"], false) << bad;
    }
}

TEST_F(PreviewMethods, RefusesWhatTheRenderWouldRefuse) {
    // An empty path and a path to no file must give the same message from each of the four
    // methods.
    for (Json bad : {Json{{"gpx_path", ""}}, Json{{"gpx_path", "/no/such.gpx"}}}) {
        for (const char* m : {"animator_preview_page", "animator_preview_frame", "tourmap_preview_page",
                              "heightanim_preview_page"}) {
            // animator_preview_frame gets neither frame number nor view here, so the track check
            // has to answer before their absence matters.
            Json r = api.call(m, Json::array({bad}));
            EXPECT_EQ(r["ok"], false) << m;
            EXPECT_EQ(r["error"], "GPX-Datei fehlt oder existiert nicht") << m;
        }
    }
}

TEST_F(PreviewMethods, FramesFollowTheFramePlan) {
    const Json req = request();
    // Intro frames hold the marker at the start, hold frames at the end.
    struct Case {
        int frame;
        const char* phase;
        int idx_or_minus;  // -1: the last point
    } cases[] = {{0, "intro", 0}, {9, "intro", 0}, {59, "hold", -1}, {500, "hold", -1}, {-5, "intro", 0}};
    // The index of the last point depends on the sample track, so the hold cases store their
    // answer here and it is checked after the loop.
    Json last;
    for (const auto& c : cases) {
        Json r = frame(req, c.frame);
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["phase"], c.phase) << c.frame;
        // Frames run from 0 to 59. A number outside is moved to the nearest end and not refused:
        // 500 gives 59 and -5 gives 0.
        EXPECT_EQ(r["frame"], std::clamp(c.frame, 0, 59));
        if (c.idx_or_minus >= 0) EXPECT_EQ(r["idx"], c.idx_or_minus) << c.frame;
        else last = r;
        std::vector<double> a = advance_args(r["script"]);
        ASSERT_EQ(a.size(), 6u);
        // The script and the reported fields must agree: the first argument is the point index,
        // the sixth the pitch.
        EXPECT_EQ(a[0], r["idx"].get<double>());
        EXPECT_DOUBLE_EQ(a[5], r["camera"]["pitch"].get<double>());
    }
    // Shows that the hold phase sits at the far end of the track and not near its start.
    EXPECT_GT(last["idx"].get<int>(), 1000);
    // Time counts from the first intro frame: 59 / 10 fps = 5.9 s.
    EXPECT_DOUBLE_EQ(last["time_s"].get<double>(), 5.9);
    // The default sweep: bearing −10 at the start, −10 + rotation at the end.
    EXPECT_NEAR(frame(req, 0)["camera"]["bearing"].get<double>(), -10.0, 1e-9);
    // The default rotation is 20 degrees, so the sweep ends at -10 + 20 = 10.
    EXPECT_NEAR(frame(req, 59)["camera"]["bearing"].get<double>(), 10.0, 1e-9);
}

TEST_F(PreviewMethods, KeyframesSetTheCameraOfTheirFrame) {
    // The zoom track has a single keyframe at 0.5, so its value must still apply at the end. The
    // pitch track has one at either end, so its first and last frames show the keyframe values
    // exactly.
    Json events = Json::array({
        {{"kind", "pitch"}, {"anchor", 0.0}, {"value", 20}},
        {{"kind", "pitch"}, {"anchor", 1.0}, {"value", 60}},
        {{"kind", "zoom"}, {"anchor", 0.5}, {"value", 5}, {"value_absolute", 5}},
        {{"kind", "position"}, {"anchor", 0.0}, {"value", {{"x", 20}, {"y", 0}}}},
    });
    const Json req = request({{"timeline_events", events}, {"width", 3840}, {"height", 2160}});
    // Despite the variable's name this is frame 0, where the pitch keyframe at anchor 0 applies.
    Json mid = frame(req, 0);
    EXPECT_NEAR(mid["camera"]["pitch"].get<double>(), 20.0, 1e-9);
    Json end = frame(req, 59);
    EXPECT_NEAR(end["camera"]["pitch"].get<double>(), 60.0, 1e-9);
    // A 4K render shows value_absolute shifted by −log2(2).
    EXPECT_NEAR(end["zoom_abs_shift"].get<double>(), -1.0, 1e-12);
    // The keyframe's 5 plus the shift of -1 gives 4. The shift comes from 3840 / 1920 = 2, whose
    // base-2 logarithm is 1.
    EXPECT_NEAR(end["camera"]["zoom"].get<double>(), 4.0, 1e-9);
    // Zoomed out that far, a framing shift of 20 % turns into 384 px of
    // padding of the 1920 × 1080 viewport.
    EXPECT_NEAR(end["padding"]["left"].get<double>(), 384.0, 1e-9);
    EXPECT_NE(end["script"].get<std::string>().find("map.setPadding("), std::string::npos);
    // The request does not set smooth_camera_3d, so there are no separate camera poses, unlike in
    // DecoupledCameraGetsItsPoses.
    EXPECT_TRUE(end["faithful_cams"].is_null());
}

TEST_F(PreviewMethods, FollowingCameraIsReplayedWithItsInertia) {
    // With inertia the camera of a frame depends on every frame before it:
    // asking for frame 30 must give what the loop reaches there, not the
    // marker's own position.
    const Json req = request({{"camera_follow_track", true}, {"camera_follow_inertia", 0.9}});
    Json f30 = frame(req, 30);
    // Same track and frame but no inertia, so the distance between the two cameras comes from the
    // inertia alone.
    Json loose = frame(request({{"camera_follow_track", true}, {"camera_follow_inertia", 0.0}}), 30);
    const double d = std::hypot(f30["camera"]["lon"].get<double>() - loose["camera"]["lon"].get<double>(),
                                f30["camera"]["lat"].get<double>() - loose["camera"]["lat"].get<double>());
    // In latitude 1e-5 degrees is about one metre, far above rounding noise.
    EXPECT_GT(d, 1e-5);
    // Asked twice, the same answer: nothing is kept between calls.
    EXPECT_EQ(frame(req, 30)["script"], f30["script"]);
}

TEST_F(PreviewMethods, DecoupledCameraGetsItsPoses) {
    Json events = Json::array({{{"kind", "pitch"}, {"anchor", 0.5}, {"value", 70}}});
    // Frame 20 lies in the flight, which covers frames 10 to 49.
    Json r = frame(request({{"timeline_events", events}, {"smooth_camera_3d", true}}), 20);
    ASSERT_TRUE(r["faithful_cams"].is_array());
    // The only keyframe is at 0.5; the poses for 0 and 1 are added, so the list spans the whole
    // flight.
    EXPECT_EQ(r["faithful_cams"].size(), 3u);  // anchors 0, 0.5, 1
    const std::string s = r["script"];
    // Both must be in the script: the advanceFrame call in its form with the trailing false, and
    // the separate call that passes the camera pose.
    EXPECT_NE(s.find(", false);"), std::string::npos);
    EXPECT_NE(s.find("window.__camFaithful("), std::string::npos);
}

TEST_F(PreviewMethods, TourMapAndElevationPages) {
    // Width and height are left out, so the viewport width checked below is the default.
    Json tm = api.call("tourmap_preview_page", Json::array({Json{{"gpx_path", sample_track().string()},
                                                                  {"map_style", "offline"}, {"bearing", 25}}}));
    ASSERT_EQ(tm["ok"], true) << tm.dump();
    EXPECT_EQ(tm["viewport"]["width"], 1920);
    const std::string ready = tm["ready_script"];
    EXPECT_NE(ready.find("window.advanceFrame("), std::string::npos);
    // The bearing is written into the script as a number, while the centre is an expression that
    // the page evaluates itself.
    EXPECT_NE(ready.find(", 25, v.center[0]"), std::string::npos);
    EXPECT_NE(ready.find("dot-core"), std::string::npos);

    Json ha = api.call("heightanim_preview_page",
                       Json::array({Json{{"gpx_path", sample_track().string()}, {"width", 640}, {"height", 360}}}));
    ASSERT_EQ(ha["ok"], true) << ha.dump();
    EXPECT_EQ(ha["viewport"]["width"], 640);
    // The request gives no times and no frame rate, so the total comes from the defaults: 360 + 60
    // = 420 frames.
    EXPECT_EQ(ha["frames"]["total"], 12 * 30 + 2 * 30);
    EXPECT_NE(ha["html"].get<std::string>().find("advanceFrame"), std::string::npos);
}

TEST_F(PreviewMethods, ATrackOfOnePointHasNoPreview) {
    TempDir d;
    // The file exists and has a point, so the check for a missing file does not apply; the refusal
    // must come from the track being too short.
    write_text(d / "one.gpx",
               "<?xml version=\"1.0\"?><gpx version=\"1.1\"><trk><trkseg><trkpt lat=\"47\" lon=\"11\"/></trkseg></trk></gpx>");
    for (const char* m : {"animator_preview_page", "tourmap_preview_page", "heightanim_preview_page"}) {
        Json r = api.call(m, Json::array({Json{{"gpx_path", (d / "one.gpx").string()}, {"map_style", "offline"}}}));
        EXPECT_EQ(r["ok"], false) << m;
    }
}

}  // namespace
