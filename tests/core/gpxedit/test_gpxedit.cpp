/*
 * Exercises the GPX point editor: naming the output, loading a track as JSON, and saving edited
 * JSON points as GPX. Saved tracks are read back with parse_gpx, so the checks apply to what the
 * reader gets, not to the text on disk. Rejected input comes back as an "error" entry in the
 * result, not as an exception.
 */
#include "core/gpxedit/gpxedit.h"

#include <gtest/gtest.h>

#include "core/gpx/gpx.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::gpxedit;
using lt::Json;
using lt::testing::TempDir;
using lt::testing::write_text;

// The suffix goes before the extension, which keeps its case; a name without an extension gains
// .gpx.
TEST(GpxEdit, HealedPathBesideTheSource) {
    EXPECT_EQ(healed_output_path("/data/Tour 3.gpx"), fs::path("/data/Tour 3_geheilt.gpx"));
    EXPECT_EQ(healed_output_path("/data/ride"), fs::path("/data/ride_geheilt.gpx"));
    EXPECT_EQ(healed_output_path("/data/ride.GPX"), fs::path("/data/ride_geheilt.GPX"));
}

TEST(GpxEdit, LoadsEveryPoint) {
    TempDir dir;
    write_text(dir / "t.gpx",
               "<gpx xmlns=\"http://www.topografix.com/GPX/1/1\"><trk><trkseg>"
               "<trkpt lat=\"47\" lon=\"11\"><time>2024-05-01T12:00:00+02:00</time></trkpt>"
               "<trkpt lat=\"47.1\" lon=\"11.2\"/></trkseg><trkseg><trkpt lat=\"46.9\" lon=\"11.1\"/></trkseg></trk></gpx>");
    const Json r = load_points(dir / "t.gpx");
    // The count and the index "i" run on across segments: the third point sits alone in the second
    // segment and still gets 2. One timed point is enough for has_time.
    EXPECT_EQ(r["count"], 3);
    EXPECT_TRUE(r["has_time"].get<bool>());
    EXPECT_FALSE(r["has_ele"].get<bool>());
    // Comparing the dump pins key order and number format too; 12:00 at +02:00 comes back as 10:00
    // UTC.
    EXPECT_EQ(r["points"][0].dump(), R"({"i":0,"lat":47.0,"lon":11.0,"ele":null,"time":"2024-05-01T10:00:00+00:00"})");
    EXPECT_EQ(r["points"][2]["i"], 2);
    EXPECT_EQ(r["bbox"]["min_lat"], 46.9);
    EXPECT_EQ(r["bbox"]["max_lon"], 11.2);
}

TEST(GpxEdit, SaveKeepsTimesAndDropsPointsWithoutPosition) {
    TempDir dir;
    const fs::path out = dir / "sub" / "Tour 3_geheilt.gpx";
    const Json points = Json::parse(R"([
        {"lat": 47.0, "lon": 11.0, "ele": 500, "time": "2024-05-01T10:00"},
        {"lat": "x", "lon": 11.05},
        {"lon": 11.06},
        {"lat": "47.1", "lon": 11.1, "ele": "n/a", "time": "2024-05-01T12:00:00+02:00"},
        {"lat": 47.2, "lon": 11.2, "time": "gestern"}])");
    // Points 2 and 3 lack a usable latitude and go, while the text "47.1" counts as a number. An
    // unreadable elevation or time costs only that value, not the point.
    const Json r = save_points(points, out, "Tour 3_geheilt");
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["count"], 3);
    EXPECT_EQ(r["out_path"], out.string());
    const auto t = lt::gpx::parse_gpx(out);
    EXPECT_EQ(t.stats.name, "Tour 3_geheilt");
    ASSERT_EQ(t.points.size(), 3u);
    // A time without an offset is taken as UTC, so both inputs end at the same instant.
    EXPECT_EQ(t.points[0].time, "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(t.points[1].time, "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(t.points[1].ele, std::nullopt);
    EXPECT_EQ(t.points[2].time, std::nullopt);
    // Saving again replaces the file.
    EXPECT_TRUE(save_points(Json::parse(R"([{"lat": 1, "lon": 2}, {"lat": 3, "lon": 4}])"), out, "x")["ok"].get<bool>());
    EXPECT_EQ(lt::gpx::parse_gpx(out).points.size(), 2u);
}

TEST(GpxEdit, TooFewPoints) {
    TempDir dir;
    const fs::path out = dir / "o.gpx";
    // Too few entries and too few usable ones give different messages.
    EXPECT_EQ(save_points(Json::parse(R"([{"lat": 1, "lon": 2}])"), out)["error"], "Zu wenige Punkte zum Speichern");
    EXPECT_EQ(save_points(Json::parse(R"([{"lat": 1, "lon": 2}, {"lat": null, "lon": 2}])"), out)["error"],
              "Zu wenige gültige Punkte");
    // Positions off the earth count as none: written, they would be left
    // out when the file is read again.
    EXPECT_EQ(save_points(Json::parse(R"([{"lat": 1, "lon": 2}, {"lat": 91, "lon": 2}, {"lat": 1, "lon": 1e308}])"),
                          out)["error"],
              "Zu wenige gültige Punkte");
    EXPECT_FALSE(fs::exists(out));
}
