/*
 * Checks the route geometry helpers and the GPX writer with small inputs whose results can be
 * worked out by hand: distance to a segment, simplification, smoothing, even resampling and
 * great-circle arcs. The later tests build on the earlier ones, since arc_route joins great-circle
 * legs and write_gpx stores the resulting line, which parse_gpx then reads back. Coordinates are
 * longitude first, then latitude, in degrees, while lengths are in metres on a sphere of radius
 * 6371000.
 */
#include "core/route/geometry.h"
#include "core/route/geometry_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core/gpx/gpx.h"
#include "support/testing.h"

using namespace lt::route;
using lt::testing::read_text;
using lt::testing::count_of;
using lt::testing::TempDir;

namespace {

// A Coord holds longitude at 0 and latitude at 1, but _haversine_m wants latitude first, hence the
// swapped indices.
double metres(const Coord& a, const Coord& b) { return lt::gpx::_haversine_m(a[1], a[0], b[1], b[0]); }

// True for an empty line as well, so the tests check that the line has points in some other way.
bool all_finite(const Line& line) {
    for (const auto& c : line)
        if (!std::isfinite(c[0]) || !std::isfinite(c[1])) return false;
    return true;
}

}  // namespace

TEST(PerpDist, SegmentProjectionIsClampedToTheEnds) {
    struct Case {
        Coord p, a, b;
        double want;
    } cases[] = {
        {{3, 4}, {0, 0}, {0, 0}, 5.0},    // zero-length segment: plain distance
        {{1, 2}, {0, 0}, {2, 0}, 2.0},    // foot inside the segment
        {{-3, 4}, {0, 0}, {2, 0}, 5.0},   // before a: distance to a
        {{5, 4}, {0, 0}, {2, 0}, 5.0},    // after b: distance to b
    };
    // In the third case the foot would fall at x = -3, outside the segment. Clamped to (0,0) the
    // distance is sqrt(9 + 16) = 5, where the unbounded line would give 4.
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(_perp_dist(c.p, c.a, c.b), c.want);
}

TEST(SimplifyDp, KeepsWhatStandsOutAndDropsTheRest) {
    Line straight;
    for (int i = 0; i <= 50; ++i) straight.push_back({i * 0.1, i * 0.05});
    EXPECT_EQ(_simplify_dp(straight, 0.001), (Line{straight.front(), straight.back()}));

    // Every inner point survives 0.5. (1,1) is 1 away from the chord (0,0)-(4,0) and splits it;
    // (2,0) is then 2/sqrt(10) = 0.63 from (1,1)-(4,0), and (3,1) is 1 from (2,0)-(4,0).
    Line zigzag{{0, 0}, {1, 1}, {2, 0}, {3, 1}, {4, 0}};
    EXPECT_EQ(_simplify_dp(zigzag, 0.5), zigzag);
    EXPECT_EQ(_simplify_dp(zigzag, 0.0), zigzag);   // no tolerance: unchanged
    EXPECT_EQ(_simplify_dp(zigzag, -1.0), zigzag);
    Line two{{0, 0}, {1, 1}};
    EXPECT_EQ(_simplify_dp(two, 5.0), two);

    // (1,1) and (2,1) are equally far from the chord; the earlier one wins,
    // after which (2,1) lies within the tolerance of (1,1)-(3,0).
    Line tie{{0, 0}, {1, 1}, {2, 1}, {3, 0}};
    // The distance of (2,1) to the chord (1,1)-(3,0) is 1/sqrt(5) = 0.447, just under 0.5. Had the
    // later of the two tied points won, the result would hold (2,1) instead.
    EXPECT_EQ(_simplify_dp(tie, 0.5), (Line{{0, 0}, {1, 1}, {3, 0}}));
}

TEST(CatmullRom, PassesThroughTheInputWithTheExpectedCount) {
    Line in;
    for (int i = 0; i < 40; ++i) in.push_back({8.0 + i * 0.01, 47.0 + std::sin(i * 0.3) * 0.01});
    Line out = _catmull_rom(in, 500);
    // The requested 500 is a target, not a limit: whole points per segment give 508 here.
    ASSERT_EQ(out.size(), 39u * 13u + 1u);  // 500/39 = 12.8 -> 13 per segment
    for (size_t i = 0; i < in.size(); ++i) {
        // Each segment contributes 13 points beginning with its own start, so input point i lands
        // at index 13 * i, and the last input point closes the line.
        EXPECT_NEAR(out[i * 13][0], in[i][0], 1e-12) << i;
        EXPECT_NEAR(out[i * 13][1], in[i][1], 1e-12) << i;
    }
    // Half to even: 5 segments into 12.5 points each -> 12.
    Line six{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}};
    EXPECT_EQ(_catmull_rom(six, 62).size(), 5u * 12u + 1u);
    // 2 points over 5 segments would round to none per segment; the minimum of 2 makes it 11 in
    // all.
    EXPECT_EQ(_catmull_rom(six, 2).size(), 5u * 2u + 1u);  // at least 2 per segment

    // Two points: resampled evenly instead.
    Line pair{{8.0, 47.0}, {8.1, 47.0}};
    // 11 points make 10 steps of 0.01° over the 0.1° between the ends.
    Line even = _catmull_rom(pair, 11);
    ASSERT_EQ(even.size(), 11u);
    for (size_t i = 0; i < even.size(); ++i) EXPECT_NEAR(even[i][0], 8.0 + 0.01 * i, 1e-12);
}

TEST(Densify, SpreadsPointsEvenlyByLength) {
    // Very uneven spacing in; even spacing out.
    Line in{{8.0, 47.0}, {8.001, 47.0}, {8.002, 47.0}, {8.1, 47.0}, {8.1, 47.05}};
    Line out = _densify(in, 25);
    ASSERT_EQ(out.size(), 25u);
    EXPECT_EQ(out.front(), in.front());
    EXPECT_NEAR(out.back()[0], in.back()[0], 1e-12);
    EXPECT_NEAR(out.back()[1], in.back()[1], 1e-12);
    double total = 0;
    for (size_t i = 1; i < in.size(); ++i) total += metres(in[i - 1], in[i]);
    // Every step has the same length, but for the one that cuts the corner.
    int off = 0;
    for (size_t i = 1; i < out.size(); ++i) {
        double step = metres(out[i - 1], out[i]);
        // 25 points leave 24 steps. The straight distance between two neighbours can't exceed the
        // path length between them, so only the lower side needs the exception for the corner. The
        // metre is slack for rounding and curvature.
        EXPECT_LT(step, total / 24 + 1.0) << i;
        off += std::fabs(step - total / 24) > 1.0;
    }
    // Only (8.1, 47.0) is a real bend. The other inner points lie on one parallel, so a step
    // across them isn't shortened.
    EXPECT_LE(off, 1);

    Line same{{8.0, 47.0}, {8.0, 47.0}, {8.0, 47.0}};
    EXPECT_EQ(_densify(same, 10), same);  // no length: unchanged
    // Asking for fewer points than the line already has doesn't thin it: all five come back.
    EXPECT_EQ(_densify(in, 2), in);
    EXPECT_EQ(_densify(Line{{1, 1}}, 10), (Line{{1, 1}}));
}

TEST(GreatCircle, EquatorAndDateLine) {
    Line eq = _great_circle_points(0, 0, 90, 0, 120);
    ASSERT_EQ(eq.size(), 121u);
    for (const auto& c : eq) EXPECT_NEAR(c[1], 0.0, 1e-12);
    // Index 60 of 120 steps is the halfway point.
    EXPECT_NEAR(eq[60][0], 45.0, 1e-9);

    Line dl = _great_circle_points(170, 10, -170, 10, 20);
    ASSERT_EQ(dl.size(), 21u);
    // The end is written as -170 + 360 = 190, so longitudes keep rising from 170 and the line
    // doesn't jump across the map.
    EXPECT_DOUBLE_EQ(dl.back()[0], 190.0);
    EXPECT_DOUBLE_EQ(dl.back()[1], 10.0);
    for (size_t i = 1; i < dl.size(); ++i) EXPECT_GT(dl[i][0], dl[i - 1][0]);
    // A great circle bows toward the pole.
    EXPECT_GT(dl[10][1], 10.0);

    // Identical ends span no angle, so there is nothing to divide into 50 steps; the result is
    // just the two ends.
    Line same = _great_circle_points(8.5, 47.3, 8.5, 47.3, 50);
    EXPECT_EQ(same, (Line{{8.5, 47.3}, {8.5, 47.3}}));
}

// Between opposite points every direction is equally short, so the arc needs a fixed choice. The
// cases pin it to the pole of the start's own hemisphere, and to the north pole for a start on the
// equator. The last case is off by 1e-12°, to cover ends that are only nearly opposite.
TEST(GreatCircle, AntipodalEndsGiveAFiniteArcOverThePole) {
    struct Case {
        Coord a, b;
        double pole_lat;  // the pole the arc passes
    } cases[] = {
        {{0, 0}, {180, 0}, 90},
        {{8.54, 47.37}, {-171.46, -47.37}, 90},
        {{-58.4, -34.6}, {121.6, 34.6}, -90},
        {{20, 90}, {20, -90}, 0},  // pole to pole: down the start's meridian
        {{8.54, 47.37}, {-171.46, -47.37 + 1e-12}, 90},
    };
    const double half_earth = std::numbers::pi * 6371000.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a[0] << "," << c.a[1] << " -> " << c.b[0] << "," << c.b[1]);
        Line line = _great_circle_points(c.a[0], c.a[1], c.b[0], c.b[1], 40);
        ASSERT_EQ(line.size(), 41u);
        ASSERT_TRUE(all_finite(line));
        EXPECT_EQ(line.front(), c.a);
        // The end longitude may differ from the given one by full turns; the remainder by 360
        // removes them.
        EXPECT_DOUBLE_EQ(std::remainder(line.back()[0] - c.b[0], 360.0), 0.0);
        EXPECT_DOUBLE_EQ(line.back()[1], c.b[1]);
        double total = 0, extreme = 0;
        for (size_t i = 1; i < line.size(); ++i) {
            total += metres(line[i - 1], line[i]);
            EXPECT_NEAR(metres(line[i - 1], line[i]), half_earth / 40, 1.0) << i;
        }
        // Keeps the sign of the latitude farthest from the equator, so that passing the wrong pole
        // fails the check below.
        for (const auto& p : line) extreme = std::fabs(p[1]) > std::fabs(extreme) ? p[1] : extreme;
        EXPECT_NEAR(total, half_earth, 40.0);
        // It reaches the pole within half a step (4.5°) ...
        if (c.pole_lat != 0) {
            // Points are 180/40 = 4.5° apart, so the one nearest the pole is at most 2.25° away. A
            // pole_lat of 0 marks the pole-to-pole case, where this check would say nothing.
            EXPECT_NEAR(extreme, c.pole_lat, 2.3);
        }
        // ... along the start's meridian.
        for (size_t i = 1; i < 9; ++i) EXPECT_NEAR(line[i][0], c.a[0], 1e-6) << i;
    }
    // The written file holds no NaN.
    TempDir dir;
    Route r = arc_route({{8.54, 47.37}, {-171.46, -47.37}});
    ASSERT_TRUE(all_finite(r.coords));
    EXPECT_NEAR(r.distance_m, half_earth, 100.0);
    std::string text = read_text(write_gpx(r.coords, dir / "anti.gpx"));
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    EXPECT_EQ(lt::gpx::parse_gpx(dir / "anti.gpx").points.size(), r.coords.size());
}

// By default 120 steps are shared among the legs, and legs share their joining point: one leg
// gives 121 points, two legs give 2 * 60 + 1 = 121.
TEST(ArcRoute, LegsStepsAndErrors) {
    Route one = arc_route({{0, 0}, {90, 0}});
    EXPECT_EQ(one.coords.size(), 121u);
    EXPECT_NEAR(one.distance_m, std::numbers::pi / 2 * 6371000.0, 1.0);
    EXPECT_EQ(one.duration_s, 0.0);

    Route three = arc_route({{8.54, 47.37}, {2.35, 48.86}, {-3.7, 40.4}});
    EXPECT_EQ(three.coords.size(), 121u);  // 60 steps per leg, the shared point once
    EXPECT_EQ(three.coords[60], (Coord{2.35, 48.86}));

    // Many legs: at least 16 steps each.
    Line many;
    // 11 points make 10 legs. 120/10 = 12 steps would be too few, so each gets 16 and the total
    // grows to 161.
    for (int i = 0; i < 11; ++i) many.push_back({8.0 + i, 47.0});
    EXPECT_EQ(arc_route(many).coords.size(), 10u * 16u + 1u);
    EXPECT_EQ(arc_route({{0, 0}, {10, 0}}, 400).coords.size(), 401u);

    for (const Line& bad : {Line{}, Line{{8.0, 47.0}}}) {
        try {
            arc_route(bad);
            // Reached only when arc_route returns normally; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no RouteError";
        } catch (const RouteError& e) {
            EXPECT_STREQ(e.what(), "Mindestens Start und Ziel nötig");
        }
    }
}

TEST(ArcRoute, StaysContinuousWhenALegCrossesTheDateLine) {
    // Tokyo -> Honolulu crosses 180°; the next leg must start where that one
    // ended (at 202.2°), not jump back around the globe to -157.8°.
    Route r = arc_route({{139.7, 35.7}, {-157.8, 21.3}, {-118.2, 34.0}});
    // A wrapped longitude would show up as a jump of about 360°, far above the limit of 10°.
    for (size_t i = 1; i < r.coords.size(); ++i)
        ASSERT_LT(std::fabs(r.coords[i][0] - r.coords[i - 1][0]), 10.0) << i;
    EXPECT_NEAR(r.coords.back()[0], -118.2 + 360.0, 1e-9);
    EXPECT_NEAR(r.coords.back()[1], 34.0, 1e-12);
}

TEST(WriteGpx, TimesNumbersAndReadBack) {
    TempDir dir;
    // The last point has values that default number formatting would print with an exponent.
    Line line{{8.5, 47.25}, {8.00001, 47.0}, {1e-05, -0.000001}};
    // The test never creates "sub", so write_gpx has to make the folder. The name needs XML
    // escaping and holds non-ASCII characters, which must survive the reading back below.
    auto path = write_gpx(line, dir / "sub" / "r.gpx", "Zürich → <Genf> & zurück", 3600);
    EXPECT_EQ(path, dir / "sub" / "r.gpx");
    std::string text = read_text(path);
    EXPECT_NE(text.find("lon=\"0.00001\""), std::string::npos) << text;
    EXPECT_NE(text.find("lat=\"-0.000001\""), std::string::npos) << text;
    EXPECT_EQ(text.find("e-"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "<ele>"), 0u);

    auto parsed = lt::gpx::parse_gpx(path);
    ASSERT_EQ(parsed.points.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // Compared without tolerance: the written decimals must be enough to restore the same
        // double.
        EXPECT_EQ(parsed.points[i].lon, line[i][0]);  // exact round trip
        EXPECT_EQ(parsed.points[i].lat, line[i][1]);
    }
    // The duration is spread by index, not by distance. The second leg is far longer than the
    // first, yet the middle point gets exactly half of the 3600 s.
    EXPECT_EQ(parsed.points[0].time.value_or(""), "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(parsed.points[1].time.value_or(""), "2020-01-01T00:30:00+00:00");
    EXPECT_EQ(parsed.points[2].time.value_or(""), "2020-01-01T01:00:00+00:00");
    EXPECT_EQ(parsed.stats.name.value_or(""), "Zürich → <Genf> & zurück");
    EXPECT_DOUBLE_EQ(parsed.stats.duration_s, 3600.0);

    // No duration (or a single point): no times. An existing file is replaced.
    write_gpx(line, path, "Route", 0);
    EXPECT_EQ(count_of(read_text(path), "<time>"), 0u);
    // One point has no step to spread the 100 s over, so the duration is ignored.
    write_gpx({{1, 2}}, path, "Route", 100);
    EXPECT_EQ(count_of(read_text(path), "<time>"), 0u);
    EXPECT_EQ(count_of(read_text(path), "<trkpt"), 1u);
}

TEST(WriteGpx, RefusesNonFiniteCoordinates) {
    TempDir dir;
    EXPECT_THROW(write_gpx({{1, 2}, {NAN, 3}}, dir / "bad.gpx"), RouteError);
    EXPECT_THROW(write_gpx({{INFINITY, 2}}, dir / "bad.gpx"), RouteError);
    // A refused line must leave no file behind, not even a partial one.
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.gpx"));
}
