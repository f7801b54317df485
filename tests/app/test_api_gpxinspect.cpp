// The inspector's bridge methods: the figures of edited points (the same
// statistics as every reader), and where a healed copy is saved.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/api.h"
#include "app/paths.h"
#include "core/gpx/gpx.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::app;
using lt::Json;
using lt::testing::read_text;
using lt::testing::sample_track;
using lt::testing::TempDir;
using lt::testing::write_track_gpx;

namespace {

class InspectorMethods : public ::testing::Test {
protected:
    void SetUp() override { create_startup_folders(app_paths()); }
    Api api;
};

Json loaded_points(Api& api, const fs::path& gpx) {
    Json r = api.call("gpxinspect_load", Json::array({gpx.string()}));
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["points"];
}

}  // namespace

// The inspector once summed raw elevation steps and smoothed speeds its own
// way (995 m against 657 m of ascent on the sample): its figures must be the
// track model's.
TEST_F(InspectorMethods, FiguresOfThePointsAreTheTrackModels) {
    const lt::gpx::TrackStats want = lt::gpx::parse_gpx(sample_track()).stats;
    Json points = loaded_points(api, sample_track());
    Json r = api.call("gpxinspect_stats", Json::array({points}));
    ASSERT_EQ(r["ok"], true) << r.dump();
    const Json& s = r["stats"];
    EXPECT_EQ(s["n_points"], want.n_points);
    EXPECT_DOUBLE_EQ(s["distance_km"].get<double>(), want.distance_m / 1000.0);
    EXPECT_DOUBLE_EQ(s["ascent_m"].get<double>(), want.ascent_m);
    EXPECT_DOUBLE_EQ(s["descent_m"].get<double>(), want.descent_m);
    EXPECT_DOUBLE_EQ(s["duration_s"].get<double>(), want.duration_s);
    EXPECT_DOUBLE_EQ(s["moving_time_s"].get<double>(), want.moving_time_s);
    EXPECT_DOUBLE_EQ(s["max_speed_kmh"].get<double>(), want.max_speed_kmh);

    // An edit changes them: without the second half the distance drops.
    Json half = Json::array();
    for (size_t i = 0; i < points.size() / 2; ++i) half.push_back(points[i]);
    r = api.call("gpxinspect_stats", Json::array({half}));
    EXPECT_EQ(r["stats"]["n_points"], static_cast<int>(half.size()));
    EXPECT_LT(r["stats"]["distance_km"].get<double>(), want.distance_m / 1000.0 * 0.75);

    // Points without a position are left out, an empty list has no figures.
    r = api.call("gpxinspect_stats", Json::array({Json::array({Json{{"lat", "x"}, {"lon", 11}}})}));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["stats"]["n_points"], 0);
}

// Where the healed copy goes: beside its source as a rule; into the support
// folder for the program's own files and when the place beside cannot take
// the file (here a folder already has its name).
TEST_F(InspectorMethods, HealedCopyGoesBesideItsSourceUnlessThatCannotBeWritten) {
    TempDir d;
    const fs::path own = d / "Tour 3.gpx";
    write_track_gpx(own, {{11.0, 47.0}, {11.01, 47.0}, {11.02, 47.0}});
    const fs::path blocked = d / "blocked.gpx";
    write_track_gpx(blocked, {{11.0, 47.0}, {11.01, 47.0}, {11.02, 47.0}});
    fs::create_directories(d / "blocked_geheilt.gpx");
    const fs::path support = app_paths().app_support / "healed";

    struct Case {
        fs::path source;
        fs::path expected;
        bool in_support;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {own, d / "Tour 3_geheilt.gpx", false, ""},
        {sample_track(), support / "mountain_loop_geheilt.gpx", true, "program"},
        {blocked, support / "blocked_geheilt.gpx", true, "unwritable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.string());
        Json points = loaded_points(api, c.source);
        Json r = api.call("gpxinspect_save", Json::array({points, c.source.string()}));
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["out_path"], c.expected.string());
        EXPECT_EQ(r["in_support"], c.in_support);
        EXPECT_EQ(r.value("reason", ""), c.reason);
        EXPECT_EQ(lt::gpx::parse_gpx(c.expected).stats.n_points, static_cast<int>(points.size()));
    }
    EXPECT_FALSE(fs::exists(sample_track().parent_path() / "mountain_loop_geheilt.gpx"));
    EXPECT_TRUE(fs::is_directory(d / "blocked_geheilt.gpx"));

    // Too few points is answered as such and sends nothing anywhere.
    Json r = api.call("gpxinspect_save", Json::array({Json::array({Json{{"lat", 47}, {"lon", 11}}}), (d / "x.gpx").string()}));
    EXPECT_EQ(r["ok"], false);
    EXPECT_FALSE(fs::exists(d / "x_geheilt.gpx"));
    EXPECT_FALSE(fs::exists(support / "x_geheilt.gpx"));
}
