#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/gpx/gpx.h"
#include "core/gpx/stats.h"
#include "support/testing.h"

using namespace lt::gpx;

namespace {

constexpr double kMetresPerDegLat = 6'371'000.0 * 3.14159265358979323846 / 180.0;

// A track from (north, east) offsets in metres and times in seconds, with
// dist_m and elapsed_s filled as the reader fills them.
std::vector<TrackPoint> track(const std::vector<std::array<double, 3>>& north_east_t) {
    std::vector<TrackPoint> pts;
    for (const auto& [n, e, t] : north_east_t) {
        TrackPoint p;
        p.lat = 47.0 + n / kMetresPerDegLat;
        p.lon = 11.0 + e / (kMetresPerDegLat * std::cos(47.0 * 3.14159265358979323846 / 180.0));
        p.time = "t";
        if (!pts.empty()) {
            const auto& q = pts.back();
            p.dist_m = q.dist_m + _haversine_m(q.lat, q.lon, p.lat, p.lon);
        }
        p.elapsed_s = t;
        pts.push_back(p);
    }
    return pts;
}

// Walking north at `speed` m/s, one point per `dt` seconds.
std::vector<std::array<double, 3>> walk(int n, double speed, double dt = 1.0, double t0 = 0.0, double n0 = 0.0) {
    std::vector<std::array<double, 3>> out;
    for (int i = 0; i < n; ++i) out.push_back({n0 + i * speed * dt, 0.0, t0 + i * dt});
    return out;
}

}  // namespace

TEST(Haversine, OneDegreeOfLatitude) {
    EXPECT_NEAR(_haversine_m(47, 11, 48, 11), 111'194.93, 0.01);
    EXPECT_DOUBLE_EQ(_haversine_m(47, 11, 47, 11), 0.0);
    EXPECT_NEAR(_haversine_m(0, 179.9, 0, -179.9), 22'238.99, 0.01);  // across the date line
}

TEST(Haversine, AntipodalPairsAreHalfTheCircumferenceNeverNaN) {
    const double half = 3.14159265358979323846 * 6'371'000.0;
    struct Case {
        double lat1, lon1, lat2, lon2;
    } cases[] = {
        {-87.5, -180, 87.5, 0},       // rounding made these NaN
        {-87.5, -179.5, 87.5, 0.5},
        {87.5, 0, -87.5, -180},
        {0, 0, 0, 180},
        {90, 0, -90, 0},
        {47, 11, -47, -169},
        {-33.8688, 151.2093, 33.8688, -28.7907},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(_haversine_m(c.lat1, c.lon1, c.lat2, c.lon2), half, 1.0)
            << c.lat1 << "," << c.lon1 << " -> " << c.lat2 << "," << c.lon2;
    // Every antipode on a half-degree grid, the way the pairs above were found.
    int bad = 0;
    for (double lat = -90; lat <= 90; lat += 0.5)
        for (double lon = -180; lon <= 180; lon += 0.5)
            if (!(std::abs(_haversine_m(lat, lon, -lat, lon + 180) - half) < 1.0)) ++bad;
    EXPECT_EQ(bad, 0);
}

TEST(Downsample, IndicesAreEvenAndRoundHalfToEven) {
    struct {
        size_t n;
        int target;
        std::vector<size_t> want;
    } cases[] = {
        {4, 3, {0, 2, 3}},       // 1.5 -> 2
        {6, 3, {0, 2, 5}},       // 2.5 -> 2
        {8, 3, {0, 4, 7}},       // 3.5 -> 4
        {6, 4, {0, 2, 3, 5}},    // 1.67, 3.33
        {3, 3, {0, 1, 2}},       // no more than target: unchanged
        {2, 500, {0, 1}},
        {0, 5, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(downsample_indices(c.n, c.target), c.want) << c.n << "/" << c.target;

    const auto idx = downsample_indices(1000, 800);
    ASSERT_EQ(idx.size(), 800u);
    EXPECT_EQ(idx.front(), 0u);
    EXPECT_EQ(idx.back(), 999u);
    EXPECT_EQ(idx[1], 1u);
    EXPECT_EQ(idx[400], 500u);  // 400 * 999/799 = 500.13
    for (size_t k = 1; k < idx.size(); ++k) EXPECT_LT(idx[k - 1], idx[k]);
}

TEST(Downsample, PicksThosePoints) {
    std::vector<TrackPoint> pts(10);
    for (size_t i = 0; i < pts.size(); ++i) pts[i].dist_m = static_cast<double>(i);
    const auto d = downsample(pts, 4);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[1].dist_m, 3.0);
    EXPECT_EQ(d[2].dist_m, 6.0);
    EXPECT_EQ(d[3].dist_m, 9.0);
    EXPECT_EQ(downsample(pts, 10).size(), 10u);
}

TEST(AscentDescent, SmoothedHysteresis) {
    using E = std::vector<std::optional<double>>;
    const std::optional<double> none;
    E climb;
    for (int i = 0; i <= 30; ++i) climb.push_back(100.0 + i);
    struct {
        const char* what;
        E ele;
        double ascent, descent;
    } cases[] = {
        {"empty", {}, 0, 0},
        {"no elevation at all", {none, none, none}, 0, 0},
        {"all zero", {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 0, 0},
        // Leading gaps take the first known elevation, not 0.
        {"leading gaps", {none, none, 500.0, 503.0, 506.0}, 3.0, 0},
        {"inner gap keeps last value", {100.0, none, 106.0}, 6.0, 0},
        {"2 m band", {100.0, 101.0, 102.0, 100.5, 100.0, 102.0, 100.0, 101.5, 100.0}, 0, 0},
        // Smoothed ends are 101 and 129; steps of 3 reach 128.
        {"steady climb", climb, 27.0, 0},
        {"short list unsmoothed", {110.0, 100.0}, 0, 10.0},
        {"up and down", {100.0, 100.0, 100.0, 120.0, 120.0, 120.0, 100.0, 100.0, 100.0}, 12.0, 12.0},
    };
    for (const auto& c : cases) {
        auto [a, d] = _compute_ascent_descent(c.ele);
        EXPECT_NEAR(a, c.ascent, 1e-9) << c.what;
        EXPECT_NEAR(d, c.descent, 1e-9) << c.what;
    }
}

TEST(MovingAndMax, StrayPointDropsOutSustainedSpeedStays) {
    // Walking at 1 m/s.
    auto steady = walk(100, 1.0);
    auto [moving, peak] = compute_moving_and_max(track(steady));
    EXPECT_NEAR(peak, 3.6, 1e-6);
    EXPECT_DOUBLE_EQ(moving, 99.0);

    // One fix 1 km off the line: two absurd segments, no effect on the peak.
    auto stray = steady;
    stray[50][1] = 1000.0;
    std::tie(moving, peak) = compute_moving_and_max(track(stray));
    EXPECT_NEAR(peak, 3.6, 1e-6);

    // Three consecutive segments at 30 m/s are real speed.
    auto fast = walk(50, 1.0);
    for (auto p : walk(3, 30.0, 1.0, 50.0, 49.0 + 30.0)) fast.push_back(p);
    for (auto p : walk(47, 1.0, 1.0, 53.0, 49.0 + 90.0 + 1.0)) fast.push_back(p);
    std::tie(moving, peak) = compute_moving_and_max(track(fast));
    EXPECT_NEAR(peak, 30.0 * 3.6, 1e-6);
}

TEST(MovingAndMax, StandingStillIsNotMovingSlowClimbingIs) {
    // Two minutes of GPS drift within 3 m, then two minutes of walking.
    std::vector<std::array<double, 3>> pts;
    for (int i = 0; i < 120; ++i) pts.push_back({(i % 3) * 1.5, (i % 2) * 1.5, static_cast<double>(i)});
    auto [moving, peak] = compute_moving_and_max(track(pts));
    EXPECT_DOUBLE_EQ(moving, 0.0);
    for (auto p : walk(121, 1.0, 1.0, 120.0, 10.0)) pts.push_back(p);
    std::tie(moving, peak) = compute_moving_and_max(track(pts));
    EXPECT_GT(moving, 150.0);
    EXPECT_LT(moving, 200.0);

    // 0.2 m/s (0.72 km/h), a very steep climb: moving all the way.
    std::tie(moving, peak) = compute_moving_and_max(track(walk(300, 0.2)));
    EXPECT_DOUBLE_EQ(moving, 299.0);
}

// Long tracks are judged in two halves at once; every segment must still be
// judged over its own two-minute window, stops straddling the middle
// included. The reference searches each window's ends.
TEST(MovingAndMax, LongTrackMatchesWindowBySearch) {
    const int n = 60'000;
    std::vector<std::array<double, 3>> spec;
    double north = 0;
    for (int i = 0; i < n; ++i) {
        // Stops of 200 s every 1000 s, one of them across the middle; drift
        // of a metre while standing.
        const bool standing = (i + 100) % 1000 < 200;
        north += standing ? (i % 2 ? 1.0 : -1.0) : 2.0;
        spec.push_back({north, 0.0, static_cast<double>(i) + (i % 3) * 0.25});
    }
    const auto pts = track(spec);
    std::vector<double> el;
    for (const auto& p : pts) el.push_back(p.elapsed_s);
    double expected = 0;
    for (size_t i = 1; i < pts.size(); ++i) {
        const double dt = el[i] - el[i - 1], mid = (el[i] + el[i - 1]) / 2;
        const size_t a = std::min<size_t>(std::lower_bound(el.begin(), el.end(), mid - 60) - el.begin(), i - 1);
        const size_t hi = std::upper_bound(el.begin(), el.end(), mid + 60) - el.begin();
        const size_t b = std::min(std::max<size_t>(hi - 1, i), pts.size() - 1);
        const double d = _haversine_m(pts[a].lat, pts[a].lon, pts[b].lat, pts[b].lon);
        if (d / (el[b] - el[a]) >= 1.0 / 6.0) expected += dt;
    }
    const auto [moving, peak] = compute_moving_and_max(pts);
    EXPECT_EQ(moving, expected);
    EXPECT_LT(moving, el.back() * 0.9);  // the stops do count
    EXPECT_NEAR(peak, 2.0 / 1.25 * 3.6, 1e-9);  // median over 1.25 s, 1.25 s, 0.5 s steps
}

TEST(MovingAndMax, NothingWithoutTime) {
    auto pts = track(walk(10, 1.0));
    EXPECT_EQ(compute_moving_and_max({pts[0]}), std::make_pair(0.0, 0.0));
    auto untimed = pts;
    for (auto& p : untimed) p.time.reset();
    EXPECT_EQ(compute_moving_and_max(untimed), std::make_pair(0.0, 0.0));
    auto zero = pts;
    zero.back().elapsed_s = 0.0;
    EXPECT_EQ(compute_moving_and_max(zero), std::make_pair(0.0, 0.0));
}

TEST(SpeedGrade, SeriesOverWindows) {
    // 100 points 10 m apart at 2 s steps on a 10 % slope.
    const size_t n = 100;
    std::vector<double> dist(n), time(n), ele(n);
    for (size_t i = 0; i < n; ++i) {
        dist[i] = 10.0 * i;
        time[i] = 2.0 * i;
        ele[i] = 1.0 * i;
    }
    auto [speed, grade] = _overlay_compute_speed_grade({}, dist, time, ele, true, true);
    ASSERT_EQ(speed.size(), n);
    ASSERT_EQ(grade.size(), n);
    for (size_t i : {size_t{0}, size_t{1}, size_t{50}, n - 1}) EXPECT_NEAR(speed[i], 18.0, 1e-9) << i;
    EXPECT_NEAR(grade[50], 10.0, 1e-9);
    // Near the start the cut windows flatten the slope.
    EXPECT_LT(grade[0], 10.0);
    EXPECT_GT(grade[0], 5.0);

    // A pause (no time passing) gives 0, not infinity.
    std::vector<double> still(n, 0.0);
    std::tie(speed, grade) = _overlay_compute_speed_grade({}, dist, still, ele, true, true);
    EXPECT_EQ(speed[10], 0.0);

    std::tie(speed, grade) = _overlay_compute_speed_grade({}, dist, time, ele, false, false);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(speed[i], 0.0);
        EXPECT_EQ(grade[i], 0.0);
    }
    std::tie(speed, grade) = _overlay_compute_speed_grade({}, {5.0}, {1.0}, {3.0}, true, true);
    EXPECT_EQ(speed, std::vector<double>{0.0});
    EXPECT_EQ(grade, std::vector<double>{0.0});
}

// An importer hands over bare points (times as text, no running sums) and
// must get exactly what the GPX reader gives for the same points.
TEST(FinishTrack, BarePointsGiveTheGpxReadersTrack) {
    const ParsedTrack read = parse_gpx(lt::testing::sample_track());
    ASSERT_GT(read.points.size(), 100u);
    RawTrack raw;
    raw.name = read.stats.name;
    for (TrackPoint p : read.points) {
        p.dist_m = 123.0;  // stale values an importer might leave
        p.elapsed_s = 456.0;
        raw.points.push_back(std::move(p));
    }
    const ParsedTrack done = finish_track(raw);
    ASSERT_EQ(done.points.size(), read.points.size());
    for (size_t i = 0; i < done.points.size(); ++i) {
        ASSERT_EQ(done.points[i].dist_m, read.points[i].dist_m) << i;
        ASSERT_EQ(done.points[i].elapsed_s, read.points[i].elapsed_s) << i;
    }
    const TrackStats &a = done.stats, &b = read.stats;
    EXPECT_EQ(a.n_points, b.n_points);
    EXPECT_EQ(a.distance_m, b.distance_m);
    EXPECT_EQ(a.duration_s, b.duration_s);
    EXPECT_EQ(a.ascent_m, b.ascent_m);
    EXPECT_EQ(a.descent_m, b.descent_m);
    EXPECT_EQ(a.moving_time_s, b.moving_time_s);
    EXPECT_EQ(a.max_speed_kmh, b.max_speed_kmh);
    EXPECT_EQ(a.ele_min, b.ele_min);
    EXPECT_EQ(a.bbox.max_lat, b.bbox.max_lat);
    EXPECT_EQ(a.name, b.name);

    // Times given as numbers win over the texts; a point without one keeps
    // the elapsed time of the one before.
    raw.times_us.assign(raw.points.size(), kNoTime);
    raw.times_us[0] = 0;
    raw.times_us[1] = 2'500'000;
    const ParsedTrack timed = finish_track(raw);
    EXPECT_EQ(timed.points[1].elapsed_s, 2.5);
    EXPECT_EQ(timed.points.back().elapsed_s, 2.5);

    raw.times_us.pop_back();
    EXPECT_THROW(finish_track(raw), std::invalid_argument);
    EXPECT_EQ(finish_track(RawTrack{}).stats.n_points, 0);
}
