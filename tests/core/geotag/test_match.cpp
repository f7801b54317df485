/*
 * Checks how photos are placed on a GPS track by capture time, and how a clicked place on a track
 * is turned back into a time or a clock offset. Small builders make track points and camera times
 * from ISO text, and the tests feed them to the matching functions and compare index, position,
 * time difference and range flag. Tests share no mutable state, so they can run in any order.
 * Several expectations hang on tie rules, where the earlier candidate wins, and on points without
 * a time, which still count in the track's indices.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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

// Leaving out the elevation gives a point that has none, which the tests treat differently from an
// elevation of 0. The time stays as text, so a test can mix the "Z" and "+00:00" spellings.
TrackPoint pt(double lat, double lon, std::optional<std::string> time, std::optional<double> ele = std::nullopt) {
    TrackPoint p;
    p.lat = lat;
    p.lon = lon;
    p.time = std::move(time);
    p.ele = ele;
    return p;
}

// Dereferences the parse result unchecked, so pass only text that parses. The value is the
// camera's wall clock and carries no zone.
CaptureTime ct(const std::string& s) { return *parse_capture_time(s); }

// Five points a minute apart from 10:00 UTC, the third without time (it
// repeats 10:01:00), heading north.
std::vector<TrackPoint> track() {
    // The last point has a time but no elevation; the snap test needs that for its one-sided
    // elevation case.
    return {pt(47.0, 11.0, "2024-05-01T10:00:00+00:00", 500.0), pt(47.001, 11.0, "2024-05-01T10:01:00+00:00", 510.0),
            pt(47.002, 11.0, std::nullopt, 520.0), pt(47.003, 11.0, "2024-05-01T10:03:00+00:00", 530.0),
            pt(47.004, 11.0, "2024-05-01T10:04:00+00:00")};
}

}  // namespace

TEST(MatchPhotos, Table) {
    // The delta is the point's time minus the corrected photo time, in seconds: a photo at
    // 10:00:05 matched to the 10:00:00 point gives -5. Every row must set an index, because the
    // loop dereferences it to look up the expected latitude.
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
    // Ten seconds apart, so that 10:00:05 is an exact tie.
    const std::vector<TrackPoint> two = {pt(47, 11, "2024-05-01T10:00:00+00:00"),
                                         pt(47.1, 11, "2024-05-01T10:00:10Z")};
    // The corrected time is the photo time plus the offset minus the zone. For example 08:00:09
    // plus 7200 s is 10:00:09, one second before the second point. When the zone is ignored,
    // 12:00:05 stays as it is and lies 7195 s after that point.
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
        // The set is keyed by photo path; a path in it marks a capture time that is already UTC,
        // so the zone is not subtracted.
        std::set<std::string> known;
        if (c.tz_known) known.insert("a.jpg");
        // The 600 s limit only decides the range flag: at 540 s the photo is in range and at 660 s
        // it is not, yet both still get the first point's position.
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
        // One negated "or" demands that all four are unset, so a match filled in only partly fails
        // too.
        EXPECT_FALSE(m[0].lat || m[0].matched_time_utc || m[0].track_index || m[0].in_range);
        // The photo's own time is reported even when no point was found for it.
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
    // Choosing the later twin would give 3600 instead.
    EXPECT_DOUBLE_EQ(derive_offset_from_reference(ct("2024-05-01T10:00:00"), 47, 11, twin), 0.0);
    std::vector<TrackPoint> untimed = {pt(47, 11, std::nullopt)};
    try {
        derive_offset_from_reference(ct("2024-05-01T10:00:00"), 47, 11, untimed);
        FAIL();
    } catch (const GeotagError& e) {
        EXPECT_STREQ(e.what(), "Track hat keine Punkte mit Zeitstempel");
    }
}

// Parts that are zero are dropped, so 3605 s has no minutes, but a value with no whole part still
// prints seconds. Fractions are cut toward zero, not rounded, and the sign comes from the input,
// hence "-0s" for -0.5.
TEST(FormatOffset, Table) {
    const std::vector<std::pair<double, std::string>> cases = {
        {3725, "+1h 2m 5s"}, {-7200, "-2h"}, {0, "+0s"}, {59.9, "+59s"}, {-0.5, "-0s"}, {3600 + 5, "+1h 5s"},
        {-61, "-1m 1s"}};
    for (const auto& [s, text] : cases) EXPECT_EQ(_format_offset(s), text) << s;
}

// With one end missing, the other comes back as its original text whatever the fraction. With both
// ends readable the result is rewritten with "+00:00", and a fraction of a second appears only
// when there is one.
TEST(InterpIsoTime, Table) {
    const std::optional<std::string> a = "2024-05-01T10:00:00Z", b = "2024-05-01T10:00:01+00:00";
    EXPECT_EQ(_interp_iso_time(std::nullopt, std::nullopt, 0.3), std::nullopt);
    EXPECT_EQ(_interp_iso_time(a, std::nullopt, 0.9), a);
    EXPECT_EQ(_interp_iso_time(std::nullopt, b, 0.1), b);
    EXPECT_EQ(_interp_iso_time(a, b, 0.25), "2024-05-01T10:00:00.250000+00:00");
    EXPECT_EQ(_interp_iso_time(a, b, 0.0), "2024-05-01T10:00:00+00:00");
    // Text that can't be parsed rules out interpolation, so the nearer end is returned verbatim:
    // 0.4 gives the first, and 0.5 already gives the second.
    EXPECT_EQ(_interp_iso_time(std::string("kaputt"), b, 0.4), "kaputt");
    EXPECT_EQ(_interp_iso_time(std::string("kaputt"), b, 0.5), b);
}

// Mind the argument order: snap_to_track takes longitude before latitude, the reverse of pt and
// locate_on_track.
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
    // A degree of longitude shrinks with the cosine of the latitude, so 0.0001° here is about 7.6
    // m.
    EXPECT_NEAR(s.dist_m, 0.0001 * std::cos(47.0005 * M_PI / 180) * 111320, 0.06);
    // Last segment: one end lacks elevation, the nearer end's is taken.
    s = snap_to_track(t, 11.0, 47.0039);
    // The foot is nine tenths of the way to the last point, which has no elevation, so 530 comes
    // from the segment's other end.
    EXPECT_EQ(s.ele, 530.0);
    EXPECT_THROW(snap_to_track({}, 11, 47), GeotagError);
    // One point: that point and its distance.
    s = snap_to_track({pt(47, 11, "2024-05-01T10:00:00Z", 3.0)}, 11, 47.001);
    EXPECT_EQ(s.time, "2024-05-01T10:00:00Z");
    // 0.001° of latitude is 111.32 m at 111320 m per degree; the exact 111.3 expected here fits a
    // distance rounded to a tenth of a metre.
    EXPECT_DOUBLE_EQ(s.dist_m, 111.3);
}

TEST(MatchPhotos, InterpolatedPositions) {
    // Points ten seconds apart heading north; the middle one has no time.
    const std::vector<TrackPoint> t = {pt(47.000, 11.0, "2024-05-01T10:00:00Z", 500.0),
                                       pt(47.001, 11.0, "2024-05-01T10:00:10Z", 510.0),
                                       pt(47.002, 11.0, std::nullopt, 530.0),
                                       pt(47.004, 11.0, "2024-05-01T10:00:30Z", std::nullopt),
                                       pt(47.005, 11.0, "2024-05-01T10:00:40Z", 560.0)};
    struct Case {
        const char* what;
        const char* photo;
        double lat;
        std::optional<double> alt;
        size_t nearest;
    };
    // Position and nearest index are worked out separately. At 10:00:25, 15 of 20 s have passed,
    // so the photo is 0.00225° beyond 47.001, while the closest time is the 10:00:30 point. At
    // 10:00:20 the times tie, and the untimed point wins as the last one standing at 10:00:10.
    const Case cases[] = {
        {"midpoint in time is the midpoint", "2024-05-01T10:00:05", 47.0005, 505.0, 0},
        {"on a point: that point", "2024-05-01T10:00:10", 47.001, 510.0, 1},
        {"before the first point: the first point", "2024-05-01T09:58:00", 47.000, 500.0, 0},
        {"after the last point: the last point", "2024-05-01T10:02:00", 47.005, 560.0, 4},
        // 10:00:20 is half of 10:00:10 to 10:00:30, so half of the 0.003°
        // through the point without time: 0.0005° past it.
        {"across a point without time: by distance", "2024-05-01T10:00:20", 47.0025, 530.0, 2},
        // Three quarters of the way, on the stretch from the untimed point
        // to one without elevation: the known end's elevation.
        {"one end without elevation", "2024-05-01T10:00:25", 47.00325, 530.0, 3},
    };
    MatchOptions on;
    on.interpolate = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The third field is the instant used for matching, in microseconds. Here it is the
        // uncorrected capture time, so the result can be compared with match_photos at zero
        // offset.
        const auto m = match_corrected({{"a.jpg", ct(c.photo), _capture_time_us(ct(c.photo))}}, t, on);
        ASSERT_EQ(m.size(), 1u);
        EXPECT_NEAR(*m[0].lat, c.lat, 1e-9);
        EXPECT_DOUBLE_EQ(*m[0].lon, 11.0);
        ASSERT_TRUE(m[0].alt);
        EXPECT_NEAR(*m[0].alt, *c.alt, 1e-9);
        // The index and the time difference still name the nearest point.
        EXPECT_EQ(m[0].track_index, c.nearest);
        const auto off = match_photos({{"a.jpg", ct(c.photo)}}, t);
        EXPECT_EQ(m[0].track_index, off[0].track_index);
        EXPECT_EQ(m[0].time_delta_s, off[0].time_delta_s);
        EXPECT_EQ(m[0].in_range, off[0].in_range);
    }
    // Across the antimeridian the short way round.
    const std::vector<TrackPoint> dateline = {pt(0, 179.999, "2024-05-01T10:00:00Z"), pt(0, -179.999, "2024-05-01T10:00:10Z")};
    const auto m = match_corrected({{"a", ct("2024-05-01T10:00:05"), _capture_time_us(ct("2024-05-01T10:00:05"))}}, dateline, on);
    // A plain average of the two longitudes would be 0, on the far side of the globe. Either sign
    // of 180 is the same meridian, hence the absolute value.
    EXPECT_NEAR(std::fabs(*m[0].lon), 180.0, 1e-9);
}

TEST(LocateOnTrack, NearestPassAndTimeAtTheFoot) {
    // Out along 47° N from 10:00 to 10:10, a minute per 0.001°, and back
    // the same way until 10:20.
    std::vector<TrackPoint> t;
    char buf[40];
    for (int i = 0; i <= 20; ++i) {
        std::snprintf(buf, sizeof buf, "2024-05-01T10:%02d:00Z", i);
        // Longitude rises to 11.010 at minute 10 and falls again, so 11.0035 is passed at 10:03:30
        // and once more at 10:16:30.
        t.push_back(pt(47.0, 11.0 + 0.001 * (i <= 10 ? i : 20 - i), buf));
    }
    struct Case {
        const char* what;
        std::optional<std::string> near;
        const char* time;
    };
    // Between the points of 10:03 and 10:04 going out (10:16 and 10:17 back).
    const Case cases[] = {
        {"no hint: the first of equally near passes", std::nullopt, "2024-05-01T10:03:30+00:00"},
        {"a hint near the way back", "2024-05-01T10:15:00Z", "2024-05-01T10:16:30+00:00"},
        {"a hint near the way out", "2024-05-01T10:05:00Z", "2024-05-01T10:03:30+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<int64_t> near;
        if (c.near) near = lt::gpx::parse_iso_time_us(*c.near);
        const TrackSpot s = locate_on_track(t, 47.00005, 11.0035, near);
        EXPECT_EQ(lt::gpx::format_iso_time_utc(s.time_us), c.time);
        EXPECT_NEAR(s.lon, 11.0035, 1e-12);
        EXPECT_NEAR(s.lat, 47.0, 1e-12);
        EXPECT_NEAR(s.dist_m, 0.00005 * 111320, 0.01);
    }
    // A pass 50 m away is no alternative, whatever the hint.
    std::vector<TrackPoint> apart = t;
    // Moves the way back 0.00045° north, about 50 m, while the query lies right on the way out.
    // The 10:16 hint must not outweigh that distance.
    for (size_t i = 11; i < apart.size(); ++i) apart[i].lat = 47.00045;
    EXPECT_EQ(lt::gpx::format_iso_time_utc(
                  locate_on_track(apart, 47.0, 11.0035, lt::gpx::parse_iso_time_us("2024-05-01T10:16:00Z")).time_us),
              "2024-05-01T10:03:30+00:00");

    try {
        // The result is a time, so a track without any is refused, even though its geometry could
        // give a foot.
        locate_on_track({pt(47, 11, std::nullopt), pt(47.1, 11, std::nullopt)}, 47, 11);
        ADD_FAILURE() << "no refusal";
    } catch (const GeotagError& e) {
        EXPECT_STREQ(e.what(), "Track hat keine Punkte mit Zeitstempel");
    }
    EXPECT_THROW(locate_on_track({}, 47, 11), GeotagError);
}

TEST(MedianInterval, Table) {
    // A null entry stands for a point without time.
    const auto at = [](std::vector<const char*> times) {
        std::vector<TrackPoint> t;
        for (const char* s : times) t.push_back(pt(47, 11, s ? std::optional<std::string>(s) : std::nullopt));
        return median_interval_s(t);
    };
    // The steps are 10, 10 and 30 s; the median ignores the long pause that would pull a mean up
    // to almost 17 s.
    EXPECT_EQ(at({"2024-05-01T10:00:00Z", "2024-05-01T10:00:10Z", "2024-05-01T10:00:20Z", "2024-05-01T10:00:50Z"}), 10.0);
    // With an even number of steps the middle two are averaged: 10 and 20 give 15.
    EXPECT_EQ(at({"2024-05-01T10:00:00Z", "2024-05-01T10:00:10Z", "2024-05-01T10:00:30Z"}), 15.0);
    // Points without time are passed over, not counted as steps.
    EXPECT_EQ(at({"2024-05-01T10:00:00Z", nullptr, "2024-05-01T10:00:30Z"}), 30.0);
    // A single timed point has no step, which is reported as no value, not as zero.
    EXPECT_EQ(at({"2024-05-01T10:00:00Z"}), std::nullopt);
}
