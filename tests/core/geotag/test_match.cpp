#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/geotag/match.h"
#include "core/geotag/match_internal.h"

using lt::exif::CaptureTime;
using lt::exif::parse_capture_time;
using lt::gpx::TrackPoint;
using namespace lt::geotag;

namespace {

TrackPoint pt(double lat, double lon, std::optional<std::string> time, std::optional<double> ele = std::nullopt) {
    TrackPoint p;
    p.lat = lat;
    p.lon = lon;
    p.time = std::move(time);
    p.ele = ele;
    return p;
}

CaptureTime ct(const std::string& s) { return *parse_capture_time(s); }

// Five points a minute apart from 10:00 UTC, the third without time (it
// repeats 10:01:00), heading north.
std::vector<TrackPoint> track() {
    return {pt(47.0, 11.0, "2024-05-01T10:00:00+00:00", 500.0), pt(47.001, 11.0, "2024-05-01T10:01:00+00:00", 510.0),
            pt(47.002, 11.0, std::nullopt, 520.0), pt(47.003, 11.0, "2024-05-01T10:03:00+00:00", 530.0),
            pt(47.004, 11.0, "2024-05-01T10:04:00+00:00")};
}

}  // namespace

TEST(MatchPhotos, Table) {
    struct Case {
        const char* what;
        std::vector<TrackPoint> track;
        std::string photo;
        double offset, tz_offset;
        bool tz_known;
        std::optional<size_t> index;
        double delta;
        bool in_range;
    };
    const std::vector<TrackPoint> two = {pt(47, 11, "2024-05-01T10:00:00+00:00"),
                                         pt(47.1, 11, "2024-05-01T10:00:10Z")};
    const std::vector<Case> cases = {
        {"tie between neighbours: the earlier point", two, "2024-05-01T10:00:05", 0, 0, false, 0, -5, true},
        {"camera zone UTC+2 on a local time", two, "2024-05-01T12:00:05", 0, 7200, false, 0, -5, true},
        {"camera zone ignored for a UTC time", two, "2024-05-01T12:00:05", 0, 7200, true, 1, -7195, false},
        {"offset added to the photo time", two, "2024-05-01T08:00:09", 7200, 0, false, 1, 1, true},
        {"9 min before start is in range", two, "2024-05-01T09:51:00", 0, 0, false, 0, 540, true},
        {"11 min before start: first point, out of range", two, "2024-05-01T09:49:00", 0, 0, false, 0, 660, false},
        {"after the end: last point", two, "2024-05-01T10:05:00", 0, 0, false, 1, -290, true},
        {"equal-time run, photo at its time: first of it", track(), "2024-05-01T10:01:00", 0, 0, false, 1, 0, true},
        {"equal-time run, photo later: last of it", track(), "2024-05-01T10:01:20", 0, 0, false, 2, -20, true},
        {"fractional offset", two, "2024-05-01T10:00:00", 9.5, 0, false, 1, 0.5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> known;
        if (c.tz_known) known.insert("a.jpg");
        const auto m = match_photos({{"a.jpg", ct(c.photo)}}, c.track, c.offset, 600.0, c.tz_offset, known);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].track_index, c.index);
        ASSERT_TRUE(m[0].time_delta_s);
        EXPECT_DOUBLE_EQ(*m[0].time_delta_s, c.delta);
        EXPECT_EQ(m[0].in_range, c.in_range);
        ASSERT_TRUE(m[0].lat);
        EXPECT_DOUBLE_EQ(*m[0].lat, c.track[*c.index].lat);
    }
}

TEST(MatchPhotos, UnmatchedPhotosAndTracks) {
    // The first point has no time: nothing matches although later ones do.
    std::vector<TrackPoint> late = {pt(47, 11, std::nullopt), pt(47.1, 11, "2024-05-01T10:00:10+00:00")};
    for (const auto& t : {late, std::vector<TrackPoint>{}}) {
        const auto m = match_photos({{"a.jpg", ct("2024-05-01T10:00:10")}}, t);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_FALSE(m[0].lat || m[0].matched_time_utc || m[0].track_index || m[0].in_range);
        EXPECT_TRUE(m[0].photo_time_local);
    }
    // A photo without time is unmatched; the others keep their order.
    const auto m = match_photos({{"x", std::nullopt}, {"y", ct("2024-05-01T10:03:00")}}, track());
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].path, "x");
    EXPECT_FALSE(m[0].lat);
    EXPECT_EQ(m[1].track_index, 3u);
    EXPECT_EQ(m[1].alt, 530.0);
    EXPECT_EQ(lt::gpx::format_iso_time_utc(*m[1].matched_time_utc), "2024-05-01T10:03:00+00:00");
}

TEST(DeriveOffset, NearestTimedPointAndErrors) {
    // Clicked next to the fourth point (10:03 UTC), camera showed 12:03:30:
    // the clock must go back 2 h 0 m 30 s.
    EXPECT_DOUBLE_EQ(derive_offset_from_reference(ct("2024-05-01T12:03:30"), 47.00301, 11.0, track()), -7230.0);
    // Equal distances: the earlier point.
    std::vector<TrackPoint> twin = {pt(47, 11, "2024-05-01T10:00:00Z"), pt(47, 11, "2024-05-01T11:00:00Z")};
    EXPECT_DOUBLE_EQ(derive_offset_from_reference(ct("2024-05-01T10:00:00"), 47, 11, twin), 0.0);
    std::vector<TrackPoint> untimed = {pt(47, 11, std::nullopt)};
    try {
        derive_offset_from_reference(ct("2024-05-01T10:00:00"), 47, 11, untimed);
        FAIL();
    } catch (const GeotagError& e) {
        EXPECT_STREQ(e.what(), "Track hat keine Punkte mit Zeitstempel");
    }
}

TEST(FormatOffset, Table) {
    const std::vector<std::pair<double, std::string>> cases = {
        {3725, "+1h 2m 5s"}, {-7200, "-2h"}, {0, "+0s"}, {59.9, "+59s"}, {-0.5, "-0s"}, {3600 + 5, "+1h 5s"},
        {-61, "-1m 1s"}};
    for (const auto& [s, text] : cases) EXPECT_EQ(_format_offset(s), text) << s;
}

TEST(InterpIsoTime, Table) {
    const std::optional<std::string> a = "2024-05-01T10:00:00Z", b = "2024-05-01T10:00:01+00:00";
    EXPECT_EQ(_interp_iso_time(std::nullopt, std::nullopt, 0.3), std::nullopt);
    EXPECT_EQ(_interp_iso_time(a, std::nullopt, 0.9), a);
    EXPECT_EQ(_interp_iso_time(std::nullopt, b, 0.1), b);
    EXPECT_EQ(_interp_iso_time(a, b, 0.25), "2024-05-01T10:00:00.250000+00:00");
    EXPECT_EQ(_interp_iso_time(a, b, 0.0), "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(_interp_iso_time(std::string("kaputt"), b, 0.4), "kaputt");
    EXPECT_EQ(_interp_iso_time(std::string("kaputt"), b, 0.5), b);
}

TEST(SnapToTrack, VertexFootAndElevation) {
    const auto t = track();
    // Exactly on a vertex.
    TrackSnap s = snap_to_track(t, 11.0, 47.003);
    EXPECT_DOUBLE_EQ(s.lat, 47.003);
    EXPECT_DOUBLE_EQ(s.lon, 11.0);
    EXPECT_EQ(s.dist_m, 0.0);
    EXPECT_EQ(s.ele, 530.0);
    // East of the line halfway between the first two points: the foot is on
    // the line, elevation and time interpolated.
    s = snap_to_track(t, 11.0001, 47.0005);
    EXPECT_NEAR(s.lat, 47.0005, 1e-12);
    EXPECT_NEAR(s.lon, 11.0, 1e-12);
    EXPECT_NEAR(*s.ele, 505.0, 1e-6);
    EXPECT_EQ(s.time, "2024-05-01T10:00:30+00:00");
    EXPECT_NEAR(s.dist_m, 0.0001 * std::cos(47.0005 * M_PI / 180) * 111320, 0.06);
    // Last segment: one end lacks elevation, the nearer end's is taken.
    s = snap_to_track(t, 11.0, 47.0039);
    EXPECT_EQ(s.ele, 530.0);
    EXPECT_THROW(snap_to_track({}, 11, 47), GeotagError);
    // One point: that point and its distance.
    s = snap_to_track({pt(47, 11, "2024-05-01T10:00:00Z", 3.0)}, 11, 47.001);
    EXPECT_EQ(s.time, "2024-05-01T10:00:00Z");
    EXPECT_DOUBLE_EQ(s.dist_m, 111.3);
}
