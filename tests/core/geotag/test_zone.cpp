// The camera's time zone from the track's place: the package's boundary
// grid read in C++, ICU's offsets, and the choice between the photos' own
// offset tags and the place.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "core/geotag/zone.h"
#include "platform/process/process.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::exif::parse_capture_time;
using lt::gpx::TrackPoint;
using namespace lt::geotag;

namespace {

const fs::path& tz_js() {
    static const fs::path p = zone_data_file(lt::testing::source_dir() / "resources");
    return p;
}

int64_t utc_us(const std::string& iso) { return *lt::gpx::parse_iso_time_us(iso); }

TrackPoint pt(double lat, double lon, std::optional<std::string> time) {
    TrackPoint p;
    p.lat = lat;
    p.lon = lon;
    p.time = std::move(time);
    return p;
}

// A track at (lat, lon) from 09:00 to 10:00 UTC, a point a minute.
std::vector<TrackPoint> hour_track(double lat, double lon) {
    std::vector<TrackPoint> t;
    char buf[40];
    for (int m = 0; m <= 60; ++m) {
        std::snprintf(buf, sizeof buf, "2024-06-01T%02d:%02d:00+00:00", 9 + m / 60, m % 60);
        t.push_back(pt(lat, lon + m * 0.0001, std::string(buf)));
    }
    return t;
}

PhotoClock clock_of(const std::string& t, std::optional<int> tz = std::nullopt) { return {parse_capture_time(t), tz}; }

}  // namespace

TEST(ZoneMap, PlacesAndOffsetsAtTheirDates) {
    const ZoneMap& map = zone_map(tz_js());
    struct Case {
        double lat, lon;
        const char* zone;
        const char* at;
        int minutes;
    };
    const std::vector<Case> cases = {
        {52.52, 13.405, "Europe/Berlin", "2024-07-01T12:00:00Z", 120},
        {52.52, 13.405, "Europe/Berlin", "2024-01-15T12:00:00Z", 60},
        // The switch to summer time: 01:00 UTC on the last Sunday of March.
        {52.52, 13.405, "Europe/Berlin", "2024-03-31T00:59:00Z", 60},
        {52.52, 13.405, "Europe/Berlin", "2024-03-31T01:00:00Z", 120},
        {40.7128, -74.006, "America/New_York", "2024-07-01T12:00:00Z", -240},
        {27.7172, 85.324, "Asia/Kathmandu", "2024-07-01T12:00:00Z", 345},
        // Summer in the south is in January.
        {-34.93, 138.6, "Australia/Adelaide", "2024-01-15T12:00:00Z", 630},
        {-34.93, 138.6, "Australia/Adelaide", "2024-07-15T12:00:00Z", 570},
        {21.3, -157.86, "Pacific/Honolulu", "2024-07-01T12:00:00Z", -600},
        // The open sea has the nautical zones (Etc/GMT+3 is three hours
        // behind); the poles and the grid's edges stay inside.
        {30.0, -40.0, "Etc/GMT+3", "2024-07-01T12:00:00Z", -180},
        {90.0, 0.0, "Etc/GMT", "2024-07-01T12:00:00Z", 0},
        {-90.0, 180.0, "Antarctica/McMurdo", "2024-07-01T12:00:00Z", 720},
        {46.5, 8.1, "Europe/Zurich", "2024-06-01T10:00:00Z", 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lat) + "," + std::to_string(c.lon) + " " + c.at);
        EXPECT_EQ(map.zone_at(c.lat, c.lon), c.zone);
        EXPECT_EQ(zone_offset_minutes(c.zone, utc_us(c.at)), c.minutes);
    }
    EXPECT_THROW(map.zone_at(91.0, 0.0), ZoneError);
    EXPECT_THROW(map.zone_at(0.0, -180.5), ZoneError);
    EXPECT_THROW(zone_offset_minutes("Mars/Olympus_Mons", 0), ZoneError);
    lt::testing::TempDir d;
    lt::testing::write_text(d / "tz.js", "module.exports = 1;");
    EXPECT_THROW(ZoneMap::load(d / "tz.js"), ZoneError);
    EXPECT_THROW(ZoneMap::load(d / "missing.js"), ZoneError);
}

// The grid is decoded here as the package decodes it in the page: both must
// name the same zone everywhere (checked with node on the package itself).
TEST(ZoneMap, AgreesWithThePackageEverywhere) {
    const char* script =
        "const tz=require(process.argv[1]);let s=7;const r=()=>{s=(s*1103515245+12345)%2147483648;return "
        "s/2147483648;};const o=[];for(let i=0;i<5000;i++){const a=r()*180-90,b=r()*360-180;o.push([a,b,tz(a,b)]);}"
        "process.stdout.write(JSON.stringify(o));";
    auto r = lt::platform::run_capture({"node", "-e", script, tz_js().string()}, std::chrono::seconds(60));
    if (r.code != 0) GTEST_SKIP() << "node is not available: " << r.err;
    const Json points = Json::parse(r.out);
    ASSERT_EQ(points.size(), 5000u);
    const ZoneMap& map = zone_map(tz_js());
    int differ = 0;
    for (const auto& p : points)
        if (map.zone_at(p[0].get<double>(), p[1].get<double>()) != p[2].get<std::string>()) ++differ;
    EXPECT_EQ(differ, 0);
}

TEST(CameraZone, PhotosOwnOffsetsComeFirstThenThePlace) {
    const ZoneMap& map = zone_map(tz_js());
    const auto zurich = hour_track(46.5, 8.1);
    struct Case {
        const char* what;
        std::vector<PhotoClock> photos;
        std::vector<TrackPoint> track;
        int minutes;
        std::string source, zone;
        int tagged, untagged;
    };
    const std::vector<Case> cases = {
        // A phone that stores +05:30 beside a camera that does not: the
        // camera was most likely set like the phone, wherever the track is.
        {"offset tags", {clock_of("2024-06-01T04:00:00", 330), clock_of("2024-06-01T04:10:00", 330),
                          clock_of("2024-06-01T04:20:00", 120), clock_of("2024-06-01T09:30:00")},
         zurich, 330, "photos", "", 3, 1},
        {"the place in summer", {clock_of("2024-06-01T11:03:00"), clock_of("2024-06-01T11:30:00")}, zurich, 120,
         "track", "Europe/Zurich", 0, 2},
        {"the place in winter",
         {clock_of("2024-01-10T10:03:00")},
         {pt(46.5, 8.1, "2024-01-10T09:00:00+00:00"), pt(46.5, 8.2, "2024-01-10T10:00:00+00:00")},
         60, "track", "Europe/Zurich", 0, 1},
        // A journey: the point nearest the photos' time decides (here the
        // end in New York, not the start in Berlin).
        {"a journey",
         {clock_of("2024-06-01T20:00:00")},
         {pt(52.52, 13.405, "2024-06-01T08:00:00+00:00"), pt(40.7128, -74.006, "2024-06-01T22:00:00+00:00")},
         -240, "track", "America/New_York", 0, 1},
        {"a track without times", {clock_of("2024-06-01T11:00:00")}, {pt(35.68, 139.69, std::nullopt), pt(35.69, 139.7, std::nullopt)},
         540, "track", "Asia/Tokyo", 0, 1},
        {"photos without times", {PhotoClock{}}, zurich, 0, "none", "", 0, 0},
        {"no track", {clock_of("2024-06-01T11:00:00")}, {}, 0, "none", "", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ZoneSuggestion z = suggest_camera_zone(c.photos, c.track, map);
        EXPECT_EQ(z.tz_minutes, c.minutes);
        EXPECT_EQ(z.source, c.source);
        EXPECT_EQ(z.zone, c.zone);
        EXPECT_EQ(z.tagged, c.tagged);
        EXPECT_EQ(z.untagged, c.untagged);
    }
}

// Camera clock on UTC+2 local time, matched as if UTC: the photos fall on
// the hour's track only two hours earlier, and the hint says so. With the
// right zone there is nothing to say.
TEST(CameraZone, WholeHourShiftThatPlacesMorePhotos) {
    const auto track = hour_track(46.5, 8.1);
    const std::vector<PhotoTime> photos = {{"a", parse_capture_time("2024-06-01T11:05:00")},
                                           {"b", parse_capture_time("2024-06-01T11:40:00")},
                                           {"c", parse_capture_time("2024-06-01T09:30:00")},
                                           {"d", std::nullopt}};
    auto shift = whole_hour_shift(photos, track, 0, 600, 0, {});
    ASSERT_TRUE(shift);
    EXPECT_EQ(shift->hours, -2);
    EXPECT_EQ(shift->more_photos, 1) << "c leaves the track, a and b come on";
    EXPECT_FALSE(whole_hour_shift({photos[0], photos[1]}, track, 0, 600, 7200, {}));
    // Photos whose time is already UTC are not moved by the zone.
    EXPECT_TRUE(whole_hour_shift({photos[0], photos[1]}, track, 0, 600, 7200, {"a", "b"}));
    EXPECT_FALSE(whole_hour_shift(photos, {}, 0, 600, 0, {}));
}
