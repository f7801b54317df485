/*
 * Loads track files through the named calls of Api and checks the JSON answers field by field. The
 * GPX tests mostly write a track to a temporary folder, pass its path as the one element of an
 * argument array and compare the answer with values worked out from the generated points. The long
 * fixture is thinned twice, to 800 points for the map line and the series and to 200 for the
 * elevation list, while the stats still describe the full track. Failures come back as ordinary
 * answers with ok false, so the tests read them as data instead of catching exceptions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "app/api.h"
#include "support/testing.h"

using lt::Json;
using lt::app::Api;
using lt::testing::TempDir;
using lt::testing::write_text;

namespace {

// 1000 points (so the 800 and 200 thinnings really thin), with elevations
// carrying more decimals than the interface gets, a few points without
// elevation and heart rate on every third point only.
std::string fixture(bool with_name) {
    std::string s =
        "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
        "xmlns:gpxtpx=\"http://www.garmin.com/xmlschemas/TrackPointExtension/v1\">\n<trk>";
    if (with_name) s += "<name>Testrunde</name>";
    s += "<trkseg>\n";
    char buf[512];
    // Point i lies 2 s and 1 ms after the one before it. Point 999 is stamped 10:33:18.999, which
    // gives the duration of 1998.999 s expected below.
    for (int i = 0; i < 1000; ++i) {
        // Points 5, 102, 199 and so on up to 975 get no ele element, 11 in all. The tests rely on
        // point 5 being one of them and on point 10 not being one.
        std::string ele = i % 97 == 5 ? "" : "<ele>" + std::to_string(500.0 + i * 0.123456) + "</ele>";
        std::string hr = i % 3 == 0 ? "<extensions><gpxtpx:TrackPointExtension><gpxtpx:hr>" +
                                          std::to_string(100 + i % 50) + "</gpxtpx:hr></gpxtpx:TrackPointExtension></extensions>"
                                    : "";
        std::snprintf(buf, sizeof buf, "<trkpt lat=\"%.7f\" lon=\"%.7f\">%s<time>2024-05-01T10:%02d:%02d.%03dZ</time>%s</trkpt>\n",
                      47.0 + i * 3.1e-5, 11.0 + i * 1.7e-5, ele.c_str(), (i * 2) / 60 % 60, (i * 2) % 60, i % 1000,
                      hr.c_str());
        s += buf;
    }
    s += "</trkseg></trk>\n</gpx>\n";
    return s;
}

// Scales the value and measures how far it lies from a whole number. With two digits 12.34 becomes
// 1234 and passes, 12.345 becomes 1234.5 and fails. The tolerance absorbs binary error, since
// 12.34 has no exact double.
bool has_at_most_decimals(double v, int digits) {
    const double scaled = v * std::pow(10.0, digits);
    return std::fabs(scaled - std::round(scaled)) < 1e-6;
}

// Returns the keys in the order the object yields them. Callers compare with an unsorted list, so
// the order of the fields is checked along with their names.
std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> k;
    for (const auto& [key, value] : obj.items()) k.push_back(key);
    return k;
}

}  // namespace

TEST(LoadGpx, ResultShape) {
    TempDir dir;
    const auto path = dir / "runde.gpx";
    write_text(path, fixture(true));
    Api api;
    const Json r = api.call("animator_load_gpx", Json::array({path.string()}));
    // Ends the test on a failed load and prints the whole answer, instead of a row of mismatches
    // on absent fields.
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"ok", "name", "gpx_path", "coords", "elevations", "bbox",
                                                    "stats", "series", "sensor_fields", "warnings"}));
    EXPECT_EQ(r["warnings"], Json::array());
    EXPECT_EQ(r["name"], "Testrunde");
    EXPECT_EQ(r["gpx_path"], path.string());

    ASSERT_EQ(r["coords"].size(), 800u);
    EXPECT_EQ(r["coords"][0], Json::array({11.0, 47.0}));  // [lon, lat]
    // Thinning has to keep both ends of the track: index 799 maps to round(799*999/799) = 999, the
    // last point.
    EXPECT_DOUBLE_EQ(r["coords"][799][1].get<double>(), 47.0 + 999 * 3.1e-5);

    ASSERT_EQ(r["elevations"].size(), 200u);
    // Not rounded; the 200-point thinning picks its own points: index 1 is
    // point 5, which has no elevation, index 2 is point 10.
    EXPECT_DOUBLE_EQ(r["elevations"][2].get<double>(), 500.0 + 10 * 0.123456);
    // This list fills a missing elevation with 0.
    EXPECT_DOUBLE_EQ(r["elevations"][1].get<double>(), 0.0);

    const Json& st = r["stats"];
    EXPECT_EQ(keys_of(st), (std::vector<std::string>{"n_points", "distance_km", "duration_s", "ascent_m", "descent_m",
                                                     "ele_max", "ele_min", "moving_time_s", "max_speed_kmh"}));
    EXPECT_EQ(st["n_points"], 1000);
    EXPECT_DOUBLE_EQ(st["duration_s"].get<double>(), 1998.999);
    // The gaps must not count as 0 here, or the minimum would be 0 instead of the 500 of point 0.
    EXPECT_DOUBLE_EQ(st["ele_min"].get<double>(), 500.0);
    // The fixture climbs steadily by 999 * 0.123456, about 123.3 m. The lower bound leaves room
    // for smoothing.
    EXPECT_GT(st["ascent_m"].get<double>(), 100.0);

    const Json& s = r["series"];
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"cumDistM", "cumTimeS", "speedKmh", "gradePct", "ele", "sensors",
                                                    "total_dist_m", "total_time_s", "has_time", "has_ele"}));
    // These lists share their index with coords, so entry k of each belongs to the same thinned
    // point.
    for (const char* k : {"cumDistM", "cumTimeS", "speedKmh", "gradePct", "ele"}) EXPECT_EQ(s[k].size(), 800u) << k;
    for (const auto& v : s["speedKmh"]) EXPECT_TRUE(has_at_most_decimals(v.get<double>(), 2)) << v;
    for (const auto& v : s["gradePct"]) EXPECT_TRUE(has_at_most_decimals(v.get<double>(), 2)) << v;
    for (const auto& v : s["ele"]) EXPECT_TRUE(has_at_most_decimals(v.get<double>(), 1)) << v;
    // Neighbouring points are about 3.7 m and 2.001 s apart, roughly 6.6 km/h. The loose bound
    // just shows that a real speed was computed.
    EXPECT_GT(s["speedKmh"][400].get<double>(), 1.0);
    // Rounding one of these two distances without the other would break this match.
    EXPECT_DOUBLE_EQ(s["total_dist_m"].get<double>(), st["distance_km"].get<double>() * 1000.0);
    EXPECT_DOUBLE_EQ(s["cumDistM"][799].get<double>(), s["total_dist_m"].get<double>());
    EXPECT_DOUBLE_EQ(s["cumTimeS"][799].get<double>(), 1998.999);
    EXPECT_EQ(s["has_time"], true);
    EXPECT_EQ(s["has_ele"], true);

    // Sensors: one list per channel over the 800 points, null where a point
    // has no value. Thinned index 3 is point round(3*999/799) = 4 (no hr),
    // index 0 is point 0 (hr 100).
    ASSERT_EQ(r["sensor_fields"], Json::parse(R"([{"key":"hr","label":"Herzfrequenz","unit":"bpm"}])"));
    ASSERT_EQ(s["sensors"]["hr"].size(), 800u);
    EXPECT_EQ(s["sensors"]["hr"][0], 100.0);
    EXPECT_TRUE(s["sensors"]["hr"][3].is_null());

    // The tour-map module gets the same record.
    EXPECT_EQ(api.call("tourmap_load_gpx", Json::array({path.string()})), r);
}

// Two bare points stay below both thinning limits, so nothing is dropped.
TEST(LoadGpx, NameFallsBackToFileNameAndTimelessTrackHasNoSpeeds) {
    TempDir dir;
    const auto path = dir / "ohne_namen.gpx";
    write_text(path,
               "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"/><trkpt lat=\"1.001\" lon=\"2\"/></trkseg></trk></gpx>");
    Api api;
    const Json r = api.call("animator_load_gpx", Json::array({path.string()}));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["name"], "ohne_namen");
    EXPECT_EQ(r["coords"].size(), 2u);
    // Without elevations the stats report null, while the series keeps zeros to match coords in
    // length. has_ele tells such zeros from a real height of 0 m, as has_time does for the speeds.
    EXPECT_TRUE(r["stats"]["ele_max"].is_null());
    EXPECT_TRUE(r["stats"]["ele_min"].is_null());
    EXPECT_EQ(r["series"]["has_time"], false);
    EXPECT_EQ(r["series"]["has_ele"], false);
    EXPECT_EQ(r["series"]["speedKmh"], Json::array({0.0, 0.0}));
    EXPECT_EQ(r["series"]["ele"], Json::array({0.0, 0.0}));
    EXPECT_EQ(r["series"]["sensors"], Json::object());
}

TEST(LoadGpx, FailuresCarryMessageAndTrace) {
    TempDir dir;
    write_text(dir / "nur_wegpunkte.gpx", "<gpx><wpt lat=\"1\" lon=\"2\"/></gpx>");
    struct {
        std::string path;
        std::string error;
    } cases[] = {
        {(dir / "fehlt.gpx").string(), "GPX-Datei nicht gefunden: " + (dir / "fehlt.gpx").string()},
        {(dir / "nur_wegpunkte.gpx").string(), "GPX enthält keine Trackpunkte"},
        {"/dev/zero", "GPX-Datei nicht gefunden: /dev/zero"},  // never read
    };
    Api api;
    // One Api serves all the cases, so a failed load must not disturb the next call.
    for (const auto& c : cases) {
        const Json r = api.call("animator_load_gpx", Json::array({c.path}));
        EXPECT_EQ(r["ok"], false);
        EXPECT_EQ(r["error"], c.error);
        ASSERT_TRUE(r.contains("trace"));
        EXPECT_FALSE(r["trace"].get<std::string>().empty());
    }
}

TEST(LoadGpx, BundledSampleLoads) {
    Api api;
    const auto sample = lt::testing::source_dir() / "resources/samples/mountain_loop.gpx";
    const Json r = api.call("animator_load_gpx", Json::array({sample.string()}));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["coords"].size(), 800u);
    // n_points counts the track before thinning, hence over 3000 beside 800 coords.
    EXPECT_GT(r["stats"]["n_points"].get<int>(), 3000);
    EXPECT_EQ(r["sensor_fields"][0]["key"], "hr");
}

// What the interface shows for a track read anyway: the checksum warning of
// a damaged FIT file (from the cache too), points off the earth left out.
TEST(LoadGpx, WarningsOfATrackReadAnyway) {
    Api api;
    const auto hostile = [](const char* f) { return lt::testing::data_path(std::string("imports/hostile/") + f).string(); };
    // The same file is opened twice on one Api, and the second answer must repeat the warning. The
    // printed index tells which open failed.
    for (int open = 0; open < 2; ++open) {
        const Json r = api.call("animator_load_gpx", Json::array({hostile("fit-wrong-crc-changed-latitude.fit")}));
        ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
        EXPECT_EQ(r["warnings"], Json::parse(R"([{"code":"checksum","message":"Prüfsumme falsch – Daten können beschädigt sein"}])"))
            << "open " << open;
        EXPECT_EQ(r["stats"]["n_points"], 5);
    }
    const Json r = api.call("animator_load_gpx", Json::array({hostile("gpx-latitude-91.gpx")}));
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    ASSERT_EQ(r["warnings"].size(), 1u);
    EXPECT_EQ(r["warnings"][0]["code"], "invalid_points");
    EXPECT_EQ(r["warnings"][0]["count"], 1);
    // The point at latitude 91 is dropped and counted in the warning. The single point left is
    // still enough for a successful load.
    EXPECT_EQ(r["stats"]["n_points"], 1);
}
