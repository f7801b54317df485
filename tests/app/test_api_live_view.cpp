// The live view's methods: the page a render would load, built from the
// same request, and the page calls of any frame, replayed as the frame loop
// makes them; the calls are run on that page in the real browser.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/api.h"
#include "app/paths.h"
#include "app/settings.h"
#include "platform/browser/browser.h"
#include "platform/browser/provision.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::app;
using lt::Json;
using lt::testing::sample_track;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

class PreviewMethods : public ::testing::Test {
protected:
    void SetUp() override { create_startup_folders(app_paths()); }

    Json request(Json extra = Json::object()) {
        Json r = {{"gpx_path", sample_track().string()}, {"map_style", "offline"}, {"width", 1280},
                  {"height", 720}, {"fps", 10}, {"duration_s", 4}, {"hold_s", 1}, {"intro_s", 1}};
        r.update(extra);
        return r;
    }

    Json frame(const Json& req, int f, Json view = Json{{"center", {11.22, 47.40}}, {"zoom", 13.0}}) {
        return api.call("animator_preview_frame", Json::array({req, f, view}));
    }

    Api api;
    TempDir dir;
};

TEST_F(PreviewMethods, PageIsTheRenderPageAtTheRenderViewport) {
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
    const std::string base = "http://127.0.0.1:5555/0123abcd/lib/mapbox-gl/";
    Json r = api.call("animator_preview_page", Json::array({request(), {{"map_library_base", base}}}));
    ASSERT_EQ(r["ok"], true);
    EXPECT_NE(r["html"].get<std::string>().find(base + "mapbox-gl.js"), std::string::npos);
    for (const char* bad : {"https://cdn.example/lib/", "http://127.0.0.1:5555/a/../../b/",
                            "http://127.0.0.1:5555/x\"><script>/", "javascript:alert(1)//", "http://127.0.0.1.evil:80/x/"}) {
        Json f = api.call("animator_preview_page", Json::array({request(), {{"map_library_base", bad}}}));
        EXPECT_EQ(f["ok"], false) << bad;
    }
}

TEST_F(PreviewMethods, RefusesWhatTheRenderWouldRefuse) {
    for (Json bad : {Json{{"gpx_path", ""}}, Json{{"gpx_path", "/no/such.gpx"}}}) {
        for (const char* m : {"animator_preview_page", "animator_preview_frame", "tourmap_preview_page",
                              "heightanim_preview_page"}) {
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
    Json last;
    for (const auto& c : cases) {
        Json r = frame(req, c.frame);
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["phase"], c.phase) << c.frame;
        EXPECT_EQ(r["frame"], std::clamp(c.frame, 0, 59));
        if (c.idx_or_minus >= 0) EXPECT_EQ(r["idx"], c.idx_or_minus) << c.frame;
        else last = r;
    }
    EXPECT_GT(last["idx"].get<int>(), 1000);
    EXPECT_DOUBLE_EQ(last["time_s"].get<double>(), 5.9);
    // The default sweep: bearing −10 at the start, −10 + rotation at the end.
    EXPECT_NEAR(frame(req, 0)["camera"]["bearing"].get<double>(), -10.0, 1e-9);
    EXPECT_NEAR(frame(req, 59)["camera"]["bearing"].get<double>(), 10.0, 1e-9);
}

TEST_F(PreviewMethods, KeyframesSetTheCameraOfTheirFrame) {
    Json events = Json::array({
        {{"kind", "pitch"}, {"anchor", 0.0}, {"value", 20}},
        {{"kind", "pitch"}, {"anchor", 1.0}, {"value", 60}},
        {{"kind", "zoom"}, {"anchor", 0.5}, {"value", 5}, {"value_absolute", 5}},
        {{"kind", "position"}, {"anchor", 0.0}, {"value", {{"x", 20}, {"y", 0}}}},
    });
    const Json req = request({{"timeline_events", events}, {"width", 3840}, {"height", 2160}});
    Json mid = frame(req, 0);
    EXPECT_NEAR(mid["camera"]["pitch"].get<double>(), 20.0, 1e-9);
    Json end = frame(req, 59);
    EXPECT_NEAR(end["camera"]["pitch"].get<double>(), 60.0, 1e-9);
    // A 4K render shows value_absolute shifted by −log2(2).
    EXPECT_NEAR(end["zoom_abs_shift"].get<double>(), -1.0, 1e-12);
    EXPECT_NEAR(end["camera"]["zoom"].get<double>(), 4.0, 1e-9);
    // Zoomed out that far, a framing shift of 20 % turns into 384 px of
    // padding of the 1920 × 1080 viewport.
    EXPECT_NEAR(end["padding"]["left"].get<double>(), 384.0, 1e-9);
    EXPECT_TRUE(end["faithful_cams"].is_null());
    EXPECT_TRUE(end["faithful_script"].is_null());
}

TEST_F(PreviewMethods, FollowingCameraIsReplayedWithItsInertia) {
    // With inertia the camera of a frame depends on every frame before it:
    // asking for frame 30 must give what the loop reaches there, not the
    // marker's own position.
    const Json req = request({{"camera_follow_track", true}, {"camera_follow_inertia", 0.9}});
    Json f30 = frame(req, 30);
    Json loose = frame(request({{"camera_follow_track", true}, {"camera_follow_inertia", 0.0}}), 30);
    const double d = std::hypot(f30["camera"]["lon"].get<double>() - loose["camera"]["lon"].get<double>(),
                                f30["camera"]["lat"].get<double>() - loose["camera"]["lat"].get<double>());
    EXPECT_GT(d, 1e-5);
    // Asked twice, the same answer: nothing is kept between calls.
    EXPECT_EQ(frame(req, 30)["script"], f30["script"]);
}

TEST_F(PreviewMethods, DecoupledCameraGetsItsPoses) {
    Json events = Json::array({{{"kind", "pitch"}, {"anchor", 0.5}, {"value", 70}}});
    Json r = frame(request({{"timeline_events", events}, {"smooth_camera_3d", true}}), 20);
    ASSERT_TRUE(r["faithful_cams"].is_array());
    EXPECT_EQ(r["faithful_cams"].size(), 3u);  // anchors 0, 0.5, 1
    EXPECT_TRUE(r["faithful_script"].is_string());
}

TEST_F(PreviewMethods, TourMapAndElevationPages) {
    Json tm = api.call("tourmap_preview_page", Json::array({Json{{"gpx_path", sample_track().string()},
                                                                  {"map_style", "offline"}, {"bearing", 25}}}));
    ASSERT_EQ(tm["ok"], true) << tm.dump();
    EXPECT_EQ(tm["viewport"]["width"], 1920);
    EXPECT_TRUE(tm["ready_script"].is_string());

    Json ha = api.call("heightanim_preview_page",
                       Json::array({Json{{"gpx_path", sample_track().string()}, {"width", 640}, {"height", 360}}}));
    ASSERT_EQ(ha["ok"], true) << ha.dump();
    EXPECT_EQ(ha["viewport"]["width"], 640);
    EXPECT_EQ(ha["frames"]["total"], 12 * 30 + 2 * 30);
    EXPECT_TRUE(ha["ready_check"].is_string());
    EXPECT_TRUE(ha["frame_function"].is_string());
}

// The pages and page calls the methods hand out, run in the real browser as
// the interface runs them: the frame's script moves marker, camera and
// padding to what the answer says; the decoupled camera takes its poses;
// the tour map's call shows the whole line without the marker.
class LiveViewInBrowser : public PreviewMethods {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL)) return;
        lt::platform::BrowserOptions opts;
        opts.extra_args = {"--enable-unsafe-swiftshader"};
        browser_ = std::make_unique<lt::platform::Browser>(opts);
    }
    static void TearDownTestSuite() { browser_.reset(); }
    void SetUp() override {
        PreviewMethods::SetUp();
        if (!browser_) GTEST_SKIP() << "headless shell not installed";
    }

    // Loads a page answer and waits until its ready check holds.
    std::unique_ptr<lt::platform::Page> open(const Json& answer) {
        lt::platform::PageOptions po;
        po.width = answer["viewport"]["width"];
        po.height = answer["viewport"]["height"];
        auto page = std::make_unique<lt::platform::Page>(browser_->new_page(po));
        page->set_content(answer["html"]);
        const std::string check = answer["ready_check"];
        for (int i = 0; i < 120 && page->evaluate(check) != Json(true); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(page->evaluate(check), Json(true));
        return page;
    }

    static inline std::unique_ptr<lt::platform::Browser> browser_;
};

TEST_F(LiveViewInBrowser, FrameScriptsMoveThePage) {
    Json events = Json::array({
        {{"kind", "zoom"}, {"anchor", 0.0}, {"value", 4}, {"value_absolute", 4}},
        {{"kind", "position"}, {"anchor", 0.0}, {"value", {{"x", 20}, {"y", -10}}}},
        {{"kind", "pitch"}, {"anchor", 1.0}, {"value", 30}},
    });
    const Json req = request({{"timeline_events", events}, {"width", 640}, {"height", 360}});
    const Json answer = api.call("animator_preview_page", Json::array({req}));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    auto page = open(answer);
    const Json view = page->evaluate(answer["view_script"]);
    ASSERT_TRUE(view.is_object()) << view.dump();
    for (int f : {0, 25, 59}) {
        const Json r = frame(req, f, view);
        ASSERT_EQ(r["ok"], true) << r.dump();
        page->evaluate(r["script"]);
        EXPECT_EQ(page->evaluate("map.getSource('dot').serialize().data.geometry.coordinates"),
                  page->evaluate("allCoords[" + std::to_string(r["idx"].get<int>()) + "]"))
            << f;
        EXPECT_NEAR(page->evaluate("map.getPitch()").get<double>(), r["camera"]["pitch"].get<double>(), 1e-6) << f;
        EXPECT_NEAR(page->evaluate("map.getZoom()").get<double>(), r["camera"]["zoom"].get<double>(), 1e-6) << f;
        const Json pad = page->evaluate("map.getPadding()");
        for (const char* side : {"top", "bottom", "left", "right"})
            EXPECT_NEAR(pad[side].get<double>(), r["padding"][side].get<double>(), 1e-6) << f << " " << side;
    }
    // Zoomed out far, the framing shift pads the map: 20 % of 640 px left,
    // 10 % of 360 px at the top.
    const Json pad = page->evaluate("map.getPadding()");
    EXPECT_NEAR(pad["left"].get<double>(), 128.0, 1e-6);
    EXPECT_NEAR(pad["top"].get<double>(), 36.0, 1e-6);

    // The decoupled camera: its poses first, then frames that leave the
    // camera to them.
    Json smooth = req;
    smooth["smooth_camera_3d"] = true;
    const Json r = frame(smooth, 30, view);
    ASSERT_TRUE(r["faithful_script"].is_string()) << r.dump();
    page->evaluate(r["faithful_script"]);
    EXPECT_EQ(page->evaluate("window.__kfCams.length"), r["faithful_cams"].size());
    page->evaluate(r["script"]);
    EXPECT_EQ(page->evaluate("map.getSource('dot').serialize().data.geometry.coordinates"),
              page->evaluate("allCoords[" + std::to_string(r["idx"].get<int>()) + "]"));
}

// The shown page takes another look in place: the line's paint, the
// overlay boxes and their fields, the fit view at the new tilt; the next
// frame call draws on it as on a page built with that look.
TEST_F(LiveViewInBrowser, LookChangesTheShownPageInPlace) {
    const Json req = request({{"width", 640}, {"height", 360}});
    const Json answer = api.call("animator_preview_page", Json::array({req}));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    auto page = open(answer);
    page->evaluate("window.__before = document.getElementById('overlay-live')");

    const Json changed = request({{"width", 640},
                                  {"height", 360},
                                  {"line_color", "#12ab34"},
                                  {"pitch", 60},
                                  {"overlay_live_position", "bl"},
                                  {"overlay_live_fields", {"speed"}}});
    const Json look = api.call("animator_preview_look", Json::array({changed}));
    ASSERT_EQ(look["key"], answer["key"]);
    EXPECT_EQ(page->evaluate(look["script"]), Json(true));
    EXPECT_EQ(page->evaluate("map.getPaintProperty('track-line', 'line-color')"), "#12ab34");
    EXPECT_EQ(page->evaluate("document.getElementById('overlay-live').className"), "stats-box pos-bl");
    EXPECT_EQ(page->evaluate("window.__before.isConnected"), false);
    EXPECT_EQ(page->evaluate("OVERLAYS.live.map((f) => f.field).join()"), "speed");
    EXPECT_NEAR(page->evaluate("map.getPitch()").get<double>(), 60.0, 1e-6);

    // The fit view is the one a page built with the look has.
    const Json built = api.call("animator_preview_page", Json::array({changed}));
    auto fresh = open(built);
    const Json in_place = page->evaluate(answer["view_script"]), new_page = fresh->evaluate(built["view_script"]);
    EXPECT_NEAR(in_place["zoom"].get<double>(), new_page["zoom"].get<double>(), 1e-3);
    for (int i : {0, 1})
        EXPECT_NEAR(in_place["center"][i].get<double>(), new_page["center"][i].get<double>(), 1e-5) << i;
    const Json r = frame(changed, 30, in_place);
    page->evaluate(r["script"]);
    EXPECT_EQ(page->evaluate("/ km\\/h$/.test(document.getElementById(OVERLAYS.live[0].element).textContent)"), Json(true));
    EXPECT_EQ(page->evaluate("map.getSource('dot').serialize().data.geometry.coordinates"),
              page->evaluate("allCoords[" + std::to_string(r["idx"].get<int>()) + "]"));

    // A look with other layers is not taken.
    const Json glow = api.call("animator_preview_look", Json::array({request({{"width", 640}, {"height", 360}, {"glow_enabled", true}, {"glow_strength", 5}})}));
    const Json plain = api.call("animator_preview_look", Json::array({request({{"width", 640}, {"height", 360}, {"glow_enabled", false}})}));
    const Json& other_layers = page->evaluate("map.getLayer('track-glow') ? 1 : 0") == Json(1) ? plain : glow;
    ASSERT_NE(other_layers["key"], answer["key"]);
    EXPECT_EQ(page->evaluate(other_layers["script"]), Json(false));
}

TEST_F(LiveViewInBrowser, TourMapCallShowsTheWholeLine) {
    const Json answer = api.call("tourmap_preview_page",
                                 Json::array({Json{{"gpx_path", sample_track().string()}, {"map_style", "offline"},
                                                   {"bearing", 25}, {"width", 640}, {"height", 360}}}));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    auto page = open(answer);
    page->evaluate(answer["ready_script"]);
    EXPECT_EQ(page->evaluate("map.getSource('track').serialize().data.geometry.coordinates.length"),
              page->evaluate("allCoords.length"));
    EXPECT_NEAR(page->evaluate("map.getBearing()").get<double>(), 25.0, 1e-6);
    EXPECT_EQ(page->evaluate("map.getLayoutProperty('dot-core', 'visibility')"), "none");
}

// A change of look keeps the page's key, so the shown page takes it in
// place; what the page was built from (style, track, its points, terrain,
// a font sheet) asks for a new page.
TEST_F(PreviewMethods, LookKeyTellsWhatNeedsANewPage) {
    const Json page = api.call("animator_preview_page", Json::array({request()}));
    ASSERT_EQ(page["ok"], true) << page.dump();
    const Json same = api.call("animator_preview_look", Json::array({request()}));
    ASSERT_EQ(same["ok"], true) << same.dump();
    EXPECT_EQ(same["key"], page["key"]);
    EXPECT_EQ(same["frames"], page["frames"]);

    // The same file under another name is the same page; another track is not.
    const fs::path copy = dir / "copy.gpx";
    fs::copy_file(sample_track(), copy);
    const fs::path other = lt::testing::source_dir() / "tests" / "data" / "gpx" / "two_segments.gpx";
    struct Case {
        const char* name;
        Json change;
        bool in_place;
    };
    const std::vector<Case> cases = {
        {"colour", {{"line_color", "#12ab34"}}, true},
        {"line width", {{"line_width", 7}}, true},
        {"tilt", {{"pitch", 62}}, true},
        {"overlay position", {{"overlay_totals_position", "br"}, {"overlay_live_position", "bl"}}, true},
        {"overlay fields", {{"overlay_live_fields", {"speed", "grade"}}}, true},
        {"overlays off", {{"show_overlays", false}}, true},
        {"overlay colours", {{"overlay_bg_color", "#223344"}, {"overlay_bg_opacity", 0.8}}, true},
        {"size", {{"width", 1920}, {"height", 1080}}, true},
        {"length of the video", {{"duration_s", 9}}, true},
        {"map style", {{"map_style", "mapbox://styles/mapbox/dark-v11"}}, false},
        {"the same track copied", {{"gpx_path", copy.string()}}, true},
        {"another track", {{"gpx_path", other.string()}}, false},
        {"points drawn", {{"point_count", 40}}, false},
        // Offline the font needs no sheet from the font service: only rules.
        {"overlay font offline", {{"overlay_font", "oswald"}}, true},
    };
    for (const auto& c : cases) {
        const Json r = api.call("animator_preview_look", Json::array({request(c.change)}));
        ASSERT_EQ(r["ok"], true) << c.name << ": " << r.dump();
        EXPECT_EQ(r["key"] == page["key"], c.in_place) << c.name;
        if (c.in_place) {
            EXPECT_NE(r["script"].get<std::string>().find("window.applyLook("), std::string::npos) << c.name;
        }
    }
    const Json bigger = api.call("animator_preview_look", Json::array({request({{"width", 3840}, {"height", 2160}})}));
    EXPECT_EQ(bigger["viewport"], (Json{{"width", 1920}, {"height", 1080}, {"dsf", 2.0}}));
    EXPECT_EQ(api.call("animator_preview_look", Json::array({request({{"gpx_path", "/no/such.gpx"}})}))["ok"], false);
}

TEST_F(PreviewMethods, ATrackOfOnePointHasNoPreview) {
    TempDir d;
    write_text(d / "one.gpx",
               "<?xml version=\"1.0\"?><gpx version=\"1.1\"><trk><trkseg><trkpt lat=\"47\" lon=\"11\"/></trkseg></trk></gpx>");
    for (const char* m : {"animator_preview_page", "tourmap_preview_page", "heightanim_preview_page"}) {
        Json r = api.call(m, Json::array({Json{{"gpx_path", (d / "one.gpx").string()}, {"map_style", "offline"}}}));
        EXPECT_EQ(r["ok"], false) << m;
    }
}

}  // namespace
