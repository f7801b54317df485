// The tour-map job through the bridge: file naming, request rules, the
// refusals in their order, and whole jobs on the real browser with the
// offline style.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/api.h"
#include "app/api_tourmap.h"
#include "app/jobs.h"
#include "app/paths.h"
#include "app/settings.h"
#include "base/logger.h"
#include "base/text.h"
#include "platform/browser/provision.h"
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

// Shaped like a public token by its prefix. The leak checks search for the part after the last
// dot, so any output that carries this part fails them.
const std::string SECRET = "pk.eyJ1IjoidGVzdCJ9.secretpart123456";

// The tests that run a whole job are skipped where this browser is not installed; the naming,
// request and refusal tests do not need it.
bool have_browser() { return fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL); }

// Fixture for jobs that run in the background: start() returns at once, status() reads the record
// while the job works, and wait_done() returns the record once it has ended.
class TourMapJob : public ::testing::Test {
protected:
    void SetUp() override {
        create_startup_folders(app_paths());
        lt::logger::setup_logging(app_paths().app_support);
    }
    // Waits for the job's thread before the Api goes away. This matters most when a failed
    // assertion leaves a test while its job is still running.
    void TearDown() override { api_.tourmap_job.join(); }

    Json start(Json req) { return api_.call("tourmap_render", Json::array({req})); }
    Json status() { return api_.call("tourmap_status"); }
    Json wait_done() { return lt::testing::wait_for_job(api_, "tourmap_status", api_.tourmap_job); }
    // A request that needs no Mapbox token, with a small picture to keep the render short. Callers
    // get their own copy and change single fields for their case.
    static Json small(const std::string& track = "loop.gpx") {
        return Json{{"gpx_path", data_path("tourmap/" + track).string()},
                    {"map_style", "offline"},
                    {"width", 320},
                    {"height", 180}};
    }
    static void set_token(const std::string& token) {
        update_settings([&](Json& d) { d["mapbox_token"] = token; });
    }

    Api api_;
};

}  // namespace

TEST(TourMapRequest, FileNaming) {
    // The default name carries a local time stamp, so the zone is fixed to make the expected names
    // hold on any machine.
    ScopedEnv tz("TZ", "UTC");
    const std::time_t t = 1780324205;  // 2026-06-01 14:30:05 UTC
    const fs::path dir = "/maps";
    const fs::path track = "/t/Alps Tour.gpx";
    struct Case {
        Json req;
        std::string want;
    };
    // An output_path wins over an output_name, and an empty name counts as none. The ending .png
    // is added unless it is there already in any case of letters, so map.jpg becomes map.jpg.png
    // and Map.PNG stays as it is.
    for (const Case& c : std::vector<Case>{
             {Json::object(), "/maps/Alps Tour_20260601-143005.png"},
             {{{"output_name", ""}}, "/maps/Alps Tour_20260601-143005.png"},
             {{{"output_name", "map.jpg"}}, "/maps/map.jpg.png"},
             {{{"output_name", "map"}}, "/maps/map.png"},
             {{{"output_name", "Map.PNG"}}, "/maps/Map.PNG"},
             {{{"output_path", "/x/y.jpg"}}, "/x/y.jpg.png"},
             {{{"output_path", "/x/y.png"}, {"output_name", "ignored"}}, "/x/y.png"},
         })
        EXPECT_EQ(tourmap_output_path(c.req, track, dir, t).string(), c.want) << c.req.dump();

    // Starts in different seconds never share a default name; the local
    // time zone decides the stamp.
    EXPECT_NE(tourmap_output_path(Json::object(), track, dir, t), tourmap_output_path(Json::object(), track, dir, t + 1));
    ScopedEnv berlin("TZ", "Europe/Berlin");
    // Berlin is two hours ahead of UTC in June, so the same instant, 14:30:05 UTC, gives the stamp
    // 163005.
    EXPECT_EQ(tourmap_output_path(Json::object(), track, dir, t).filename(), "Alps Tour_20260601-163005.png");
}

TEST(TourMapRequest, ConfigurationDefaultsAndFixedFields) {
    // An empty request must give a complete configuration, with the still switched on and the live
    // overlay off.
    auto d = tourmap_config_from_request(Json::object());
    EXPECT_EQ(d.map.style, "satellite");
    EXPECT_EQ(d.output.width, 1920);
    EXPECT_EQ(d.output.height, 1080);
    EXPECT_DOUBLE_EQ(d.camera.pitch, 35.0);
    EXPECT_DOUBLE_EQ(d.still.bearing, -10.0);
    EXPECT_DOUBLE_EQ(d.still.padding_pct, 8.0);
    EXPECT_DOUBLE_EQ(d.line.width, 4.5);
    EXPECT_TRUE(d.markers.show_pins);
    EXPECT_FALSE(d.overlays.elevation_enabled);
    EXPECT_TRUE(d.overlays.totals_enabled);
    EXPECT_TRUE(d.still.enabled);
    EXPECT_FALSE(d.overlays.live_enabled);
    EXPECT_FALSE(d.output.transparent_background);

    // Mixes fields that are taken, fields whose value falls back to a default, and video fields
    // that a still has to ignore.
    auto c = tourmap_config_from_request(Json{{"map_style", "outdoors"},
                                              {"width", 640.7},
                                              {"pitch", 0},
                                              {"overlay_bg_opacity", 0},
                                              {"photos_size_px", 0},
                                              {"line_style", "tube"},
                                              {"show_pins", false},
                                              // never taken by a still:
                                              {"overlay_live_enabled", true},
                                              {"transparent_background", true},
                                              {"still_frame", false},
                                              {"point_count", 5},
                                              {"render_start_anchor", 0.5}});
    EXPECT_EQ(c.map.style, "outdoors");
    // A fractional size is cut, not rounded: 640.7 gives 640.
    EXPECT_EQ(c.output.width, 640);
    // Zero is a real value for the pitch and is kept. For the overlay opacity and the photo size
    // it counts as not set, so these come out as 0.55 and 48.
    EXPECT_DOUBLE_EQ(c.camera.pitch, 0.0);
    EXPECT_DOUBLE_EQ(c.overlays.bg_opacity, 0.55);
    EXPECT_EQ(c.markers.photos_size_px, 48);
    // The request's line_style goes into track_style; the style field of the line itself stays
    // solid.
    EXPECT_EQ(c.line.style, "solid");
    EXPECT_EQ(c.line.track_style, "tube");
    EXPECT_FALSE(c.markers.show_pins);
    EXPECT_FALSE(c.overlays.live_enabled);
    EXPECT_FALSE(c.output.transparent_background);
    EXPECT_TRUE(c.still.enabled);
    EXPECT_EQ(c.output.point_count, 0);
    EXPECT_DOUBLE_EQ(c.timing.render_start_anchor, 0.0);
}

TEST_F(TourMapJob, IdleRecordAndRefusalsInOrder) {
    // Before the first job the record has exactly these five keys; fields such as cancelled do not
    // appear yet.
    EXPECT_EQ(status(), (Json{{"running", false}, {"progress", 0.0}, {"status", ""}, {"output", ""}, {"error", ""}}));
    EXPECT_EQ(lt::testing::german_answer(api_.call("tourmap_cancel")), (Json{{"ok", false}, {"error", "Kein Render läuft"}}));

    const Json missing{{"ok", false}, {"error", "GPX-Datei fehlt oder existiert nicht"}};
    // No path, a path that does not exist and a path to a folder all get the same refusal.
    for (Json req : {Json::object(), Json{{"gpx_path", "/no/such.gpx"}}, Json{{"gpx_path", data_path("tourmap").string()}}})
        EXPECT_EQ(lt::testing::german_answer(start(req)), missing) << req.dump();

    const Json token_missing{{"ok", false},
                             {"error_code", "mapbox_token_missing"},
                             {"error", "Tour-Karten brauchen einen Mapbox-Token (Settings → Mapbox-Token)."}};
    Json mapbox = small();
    // Without a style the default, satellite, applies, and that one needs a token.
    mapbox.erase("map_style");  // satellite
    EXPECT_EQ(lt::testing::german_answer(start(mapbox)), token_missing);
    // A token without the public prefix is answered as if there were none.
    set_token("sk.not-a-public-token-at-all");
    EXPECT_EQ(lt::testing::german_answer(start(mapbox)), token_missing);

    // The browser check comes after the token; the offline style needs none.
    TempDir empty;
    // Points the browser search at an empty folder and rules out the system browser, so the
    // browser is missing even on a machine that has one. Both settings last until the test ends.
    ScopedEnv folder("PLAYWRIGHT_BROWSERS_PATH", empty.path().string());
    ScopedEnv no_system("LT_NO_SYSTEM_BROWSER", "1");
    set_token("");
    // Now token and browser are both missing, and the token refusal must win. The offline request
    // below skips that check and so reaches the browser refusal.
    EXPECT_EQ(lt::testing::german_answer(start(mapbox)), token_missing);
    Json r = start(small());
    EXPECT_EQ(r.value("error_code", ""), "playwright_browser_missing");
    EXPECT_EQ(r.value("ok", true), false);
    EXPECT_FALSE(r.value("error", "").empty());
    // The answer names the folder that was searched, here the empty one.
    EXPECT_EQ(r.value("browsers_path", ""), empty.path().string());
    EXPECT_EQ(status().value("status", "x"), "");  // refusals leave the record alone
}

TEST_F(TourMapJob, RunsToTheEndWithoutLeakingTheToken) {
    if (!have_browser()) GTEST_SKIP() << "headless shell not installed";
    set_token(SECRET);
    Json req = small();
    req["output_name"] = "map.jpg";
    ASSERT_EQ(start(req), (Json{{"ok", true}}));
    Json running = status();
    // Sent while the first job is still running, so the second request must be refused and leave
    // that job alone.
    EXPECT_EQ(lt::testing::german_answer(start(req)), (Json{{"ok", false}, {"error", "Tour-Karten-Render läuft bereits"}}));
    EXPECT_FALSE(running.contains("preview_b64"));
    EXPECT_EQ(running.value("cancel_requested", true), false);

    Json st = wait_done();
    // The fallback values in these checks are the opposite of what is expected, so a key missing
    // from the record fails as well as a wrong value.
    EXPECT_EQ(st.value("status", ""), "Fertig.") << st.value("error", "");
    EXPECT_EQ(st.value("progress", 0.0), 1.0);
    EXPECT_EQ(st.value("running", true), false);
    EXPECT_EQ(st.value("cancelled", true), false);
    EXPECT_FALSE(st.contains("preview_b64"));
    const fs::path out = app_paths().tourmaps_dir / "map.jpg.png";
    EXPECT_EQ(st.value("output", ""), out.string());
    EXPECT_TRUE(fs::is_regular_file(out));

    // The loggers may hold lines back, so they are flushed before the file is read; otherwise the
    // searches below could miss lines from the job.
    spdlog::apply_all([](std::shared_ptr<spdlog::logger> l) { l->flush(); });
    const std::string log = lt::read_file(lt::logger::log_path());
    for (const char* line : {"Tour-Karte-Render gestartet", "  Style:      offline   Auflösung: 320x180",
                             "  Kamera:     pitch=35.0° bearing=-10.0° padding=8.0%", "render_frame() fertig → ",
                             "Tour-Karte OK in "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The offline style does not use the token, but it is stored in the settings during the job,
    // so neither the log nor the record may show it.
    EXPECT_EQ(log.find("secretpart123456"), std::string::npos);
    EXPECT_EQ(st.dump().find("secretpart123456"), std::string::npos);
}

TEST_F(TourMapJob, FailureAndCancelEndInTheRecord) {
    if (!have_browser()) GTEST_SKIP() << "headless shell not installed";
    // The file exists, so the request is accepted. The lack of points only comes to light inside
    // the job, and the failure has to appear in the record and not in the start answer.
    ASSERT_EQ(start(small("one_point.gpx")), (Json{{"ok", true}}));
    Json st = wait_done();
    EXPECT_EQ(st.value("status", ""), "Fehler");
    EXPECT_EQ(st.value("running", true), false);
    EXPECT_EQ(st.value("cancelled", true), false);
    const std::string msg = "GPX hat zu wenige Punkte für ein Standbild.\n";
    std::string error = st.value("error", "");
    // rfind with position 0 tests for a prefix: the message must come first, on its own line.
    EXPECT_EQ(error.rfind(msg, 0), 0u) << error;
    EXPECT_GT(error.size(), msg.size());  // the trace follows

    Json req = small();
    req["output_name"] = "cancelled";
    ASSERT_EQ(start(req), (Json{{"ok", true}}));
    // The answer only confirms the request. The job ends in its own time, so the result is read
    // after waiting.
    EXPECT_EQ(api_.call("tourmap_cancel"), (Json{{"ok", true}}));
    st = wait_done();
    EXPECT_EQ(st.value("running", true), false);
    EXPECT_EQ(st.value("cancelled", false), true);
    EXPECT_EQ(st.value("cancel_requested", false), true);
    EXPECT_EQ(st.value("status", ""), "Abgebrochen");
    // A cancelled job is not a failure: its error stays empty, and no picture may be left under
    // the requested name.
    EXPECT_EQ(st.value("error", "x"), "");
    EXPECT_FALSE(fs::exists(app_paths().tourmaps_dir / "cancelled.png"));
}
