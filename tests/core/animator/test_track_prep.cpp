/*
 * Checks the arithmetic between a parsed GPX track and the page's camera, without a browser or
 * encoder. Trim anchors become point indices, the series and totals are rebased to that range, and
 * a frame budget divides the video into intro, animation and hold. Frame numbers or timeline
 * anchors are then mapped through that budget to track points, which the camera planner follows.
 * The planner and the padding tracker carry state from call to call, so the order of calls in
 * their tests matters. Inputs are either synthetic points with round spacing or a five-point GPX
 * text.
 */
#include "core/animator/track_prep.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/testing.h"

using namespace lt;
using namespace lt::animator;

namespace {

// Point i has longitude 11 + 0.001 i, so a longitude identifies the point: 11.003 is point 3. The
// distance is set to 100 m per point and not derived from the coordinates, which keeps expected
// values exact. Untimed points all keep an elapsed time of 0.
std::vector<gpx::TrackPoint> line_points(size_t n, bool timed = true) {
    std::vector<gpx::TrackPoint> pts;
    for (size_t i = 0; i < n; ++i) {
        gpx::TrackPoint p;
        p.lon = 11.0 + 0.001 * static_cast<double>(i);
        p.lat = 47.0;
        p.ele = 1000.0 + static_cast<double>(i);
        p.dist_m = 100.0 * static_cast<double>(i);
        p.elapsed_s = timed ? 10.0 * static_cast<double>(i) : 0.0;
        pts.push_back(p);
    }
    return pts;
}

// Five points, 0..4 km apart in longitude, one minute apart, climbing by 50 m
// then falling by 80 m, so trimmed statistics differ from the whole track.
const char* kSmallGpx = R"(<?xml version="1.0"?>
<gpx version="1.1" xmlns="http://www.topografix.com/GPX/1/1"><trk><trkseg>
<trkpt lat="47.0" lon="11.00"><ele>1000</ele><time>2024-06-01T10:00:00Z</time></trkpt>
<trkpt lat="47.0" lon="11.01"><ele>1050</ele><time>2024-06-01T10:01:00Z</time></trkpt>
<trkpt lat="47.0" lon="11.02"><ele>1100</ele><time>2024-06-01T10:02:00Z</time></trkpt>
<trkpt lat="47.0" lon="11.03"><ele>1020</ele><time>2024-06-01T10:03:00Z</time></trkpt>
<trkpt lat="47.0" lon="11.04"><ele>940</ele><time>2024-06-01T10:04:00Z</time></trkpt>
</trkseg></trk></gpx>)";

// Goes through a real file because the parser takes a path. The track is returned by value before
// the temporary directory goes out of scope.
gpx::ParsedTrack parse_text(const std::string& text, bool strip_times = false) {
    lt::testing::TempDir dir;
    std::string t = text;
    if (strip_times) {
        // Each pass removes one time element, closing tag included (the 7 is the length of that
        // tag), until none is found. The points stay, so only the timing differs from the timed
        // track.
        for (size_t a; (a = t.find("<time>")) != std::string::npos;) t.erase(a, t.find("</time>", a) + 7 - a);
    }
    lt::testing::write_text(dir / "t.gpx", t);
    return gpx::parse_gpx(dir / "t.gpx");
}

}  // namespace

// Anchors scale by n - 1, not n: with 11 points 0.25 gives 2.5 and 0.75 gives 7.5, cut to 2 and 7.
// A single point yields 0..0 and does not count as whole, although nothing is cut off.
TEST(TrimRange, ClampsAndResets) {
    struct Case {
        double s, e;
        size_t n;
        size_t start, end;
        bool whole;
    } cases[] = {
        {0.0, 1.0, 11, 0, 10, true},
        {0.25, 0.75, 11, 2, 7, false},  // truncation toward zero
        {0.5, 0.5, 11, 0, 10, true},    // equal anchors: whole track
        {0.8, 0.2, 11, 0, 10, true},    // reversed: whole track
        {-1.0, 2.0, 11, 0, 10, true},   // clamped
        {0.3, 2.0, 11, 3, 10, false},
        {0.5, 1.0, 1, 0, 0, false},
    };
    for (const auto& c : cases) {
        auto r = trim_range(c.s, c.e, c.n);
        EXPECT_EQ(r.start, c.start) << c.s << ".." << c.e;
        EXPECT_EQ(r.end, c.end) << c.s << ".." << c.e;
        EXPECT_EQ(r.whole(), c.whole) << c.s << ".." << c.e;
    }
}

// Zero or a negative count means all points, and a count above the track length adds none. A count
// of 1 still gives two points, since both ends of the track must survive thinning.
TEST(SelectPoints, PointCount) {
    auto full = line_points(10);
    struct Case {
        int count;
        size_t expect;
    } cases[] = {{0, 10}, {-3, 10}, {1, 2}, {2, 2}, {5, 5}, {10, 10}, {50, 10}};
    for (const auto& c : cases) {
        auto got = select_points(full, c.count);
        ASSERT_EQ(got.size(), c.expect) << c.count;
        EXPECT_EQ(got.front().lon, full.front().lon);
        EXPECT_EQ(got.back().lon, full.back().lon);
    }
}

TEST(CumSeries, TimesOrDistanceFraction) {
    auto timed = cum_series(line_points(5), 40.0);
    EXPECT_EQ(timed.dist, (std::vector<double>{0, 100, 200, 300, 400}));
    EXPECT_EQ(timed.time, (std::vector<double>{0, 10, 20, 30, 40}));

    // Without a duration the time series holds the share of the distance covered, so point 1 of 5
    // reads 100 / 400 = 0.25. These values are not seconds.
    auto untimed = cum_series(line_points(5, false), 0.0);
    EXPECT_EQ(untimed.time, (std::vector<double>{0, 0.25, 0.5, 0.75, 1.0}));

    // With no times and no distance the share would be 0 / 0; the series must read 0 instead of
    // NaN.
    auto still = line_points(3, false);
    for (auto& p : still) p.dist_m = 0;
    auto zero = cum_series(still, 0.0);
    EXPECT_EQ(zero.time, (std::vector<double>{0, 0, 0}));
}

TEST(PrepareTrack, WholeTrackKeepsTotals) {
    auto parsed = parse_text(kSmallGpx);
    // Copied before the call, so the totals are compared with the values as parsed.
    const auto stats = parsed.stats;
    AnimatorConfig cfg;
    cfg.timing.render_start_anchor = 0.0;
    cfg.timing.render_end_anchor = 1.0;
    auto t = prepare_track(parsed, cfg);
    ASSERT_EQ(t.points.size(), 5u);
    EXPECT_DOUBLE_EQ(t.totals.distance_m, stats.distance_m);
    EXPECT_DOUBLE_EQ(t.totals.duration_s, 240.0);
    EXPECT_DOUBLE_EQ(t.cum_time.back(), 240.0);
    EXPECT_EQ(t.bbox, (PageBBox{11.0, 47.0, 11.04, 47.0}));
}

// Points 1 to 3 remain, at 60 to 180 s, so the rebased series ends at 120 s. Their heights are
// 1050, 1100 and 1020 m, which moves the minimum from 940 to 1020 and the maximum stays 1100.
TEST(PrepareTrack, TrimRebasesAndRecomputesStats) {
    auto parsed = parse_text(kSmallGpx);
    AnimatorConfig cfg;
    cfg.timing.render_start_anchor = 0.25;  // index 1
    cfg.timing.render_end_anchor = 0.75;    // index 3
    auto t = prepare_track(parsed, cfg);
    EXPECT_EQ(t.trim.start, 1u);
    EXPECT_EQ(t.trim.end, 3u);
    EXPECT_EQ(t.cum_dist[0], 0.0);  // before the trim start reads 0
    EXPECT_EQ(t.cum_dist[1], 0.0);
    EXPECT_EQ(t.cum_time[1], 0.0);
    EXPECT_DOUBLE_EQ(t.cum_time[3], 120.0);
    EXPECT_DOUBLE_EQ(t.totals.duration_s, 120.0);
    EXPECT_NEAR(t.totals.distance_m, t.points[3].dist_m - t.points[1].dist_m, 1e-9);
    EXPECT_EQ(t.totals.ele_min, 1020.0);
    EXPECT_EQ(t.totals.ele_max, 1100.0);

    // Off, the same range leaves series and totals as read.
    cfg.timing.stats_use_trim = false;
    auto u = prepare_track(parse_text(kSmallGpx), cfg);
    EXPECT_DOUBLE_EQ(u.cum_time[3], 180.0);
    EXPECT_DOUBLE_EQ(u.totals.duration_s, 240.0);
    EXPECT_EQ(u.totals.ele_min, 940.0);
}

// The trim starts at index 2 of 0..4, halfway along, so the fraction runs from 0 to about 0.5. The
// duration must stay 0, because that 0.5 is a share of distance and would be wrong as seconds.
TEST(PrepareTrack, UntimedTrackKeepsDurationZeroWhenTrimmed) {
    AnimatorConfig cfg;
    cfg.timing.render_start_anchor = 0.5;
    auto t = prepare_track(parse_text(kSmallGpx, true), cfg);
    EXPECT_EQ(t.totals.duration_s, 0.0);
    EXPECT_FALSE(t.has_time);
    EXPECT_NEAR(t.cum_time.back(), 0.5, 1e-9);  // distance fraction, rebased
    EXPECT_GT(t.totals.distance_m, 0.0);
}

TEST(FrameBudget, CountsAndIndices) {
    AnimatorConfig cfg;  // 0 + 12 + 5 s at 30 fps
    auto b = frame_budget(cfg, 1000);
    EXPECT_EQ(b.total_frames, 510);
    EXPECT_EQ(b.anim_frames, 360);
    EXPECT_EQ(_idx_at_frame(0, b), 0u);
    // 359 / 360 of the last index 999 is 996.2, and the expected index is the next point up, 997.
    // The line is therefore only complete once the hold begins.
    EXPECT_EQ(_idx_at_frame(359, b), 997u);  // the last animation frame stops short
    EXPECT_EQ(_idx_at_frame(360, b), 999u);  // the first hold frame completes the line
    EXPECT_EQ(_idx_at_frame(509, b), 999u);

    cfg.timing.intro_s = 2;
    cfg.timing.render_start_anchor = 0.5;
    b = frame_budget(cfg, 1001);
    EXPECT_EQ(b.intro_frames, 60);
    EXPECT_EQ(_idx_at_frame(59, b), 500u);  // intro stands at the trim start
    EXPECT_EQ(_idx_at_frame(60, b), 500u);
    EXPECT_DOUBLE_EQ(b.sign_base, 0.5);
    // ti and tf are the shares of the whole video at which the animation starts and ends: 60 intro
    // frames, then 360 animation frames, out of 570.
    EXPECT_DOUBLE_EQ(b.ti, 60.0 / 570.0);
    EXPECT_DOUBLE_EQ(b.tf, 420.0 / 570.0);
}

// With zero animation frames there is no fraction to divide out. Frames 0 to 9 stand at the trim
// start, index 2, and frame 10 jumps straight to the trim end, index 8.
TEST(FrameBudget, NoAnimationFrames) {
    AnimatorConfig cfg;
    cfg.timing.intro_s = 1;
    cfg.timing.duration_s = 0;
    cfg.timing.hold_s = 1;
    cfg.output.fps = 10;
    cfg.timing.render_start_anchor = 0.2;
    cfg.timing.render_end_anchor = 0.8;
    auto b = frame_budget(cfg, 11);
    EXPECT_EQ(b.total_frames, 20);
    EXPECT_EQ(_idx_at_frame(9, b), 2u);
    EXPECT_EQ(_idx_at_frame(10, b), 8u);
}

// Progress is index / (total - 1), so the last frame reaches exactly 1 and frame 3 of 7 gives 3 /
// 6. Totals of 1 and 0 must give 0 and not divide by zero or a negative number.
TEST(TimelineProgress, WholeVideo) {
    EXPECT_EQ(timeline_progress(0, 1), 0.0);
    EXPECT_EQ(timeline_progress(0, 0), 0.0);
    EXPECT_EQ(timeline_progress(9, 10), 1.0);
    EXPECT_DOUBLE_EQ(timeline_progress(3, 7), 0.5);
}

// An anchor is a position in the whole video, not on the track. Anchor 0.5 lies halfway between ti
// and tf, so it maps to 0.2 + 0.5 x 0.4 = 0.4 of the track, point 4. Anchors in the intro or hold
// stick to the trim ends, points 2 and 6.
TEST(TrackPointAt, FollowsTheTrimmedAnimation) {
    auto pts = line_points(11);
    AnimatorConfig cfg;
    cfg.timing.intro_s = 1;
    cfg.timing.duration_s = 2;
    cfg.timing.hold_s = 1;
    cfg.output.fps = 10;  // ti = 0.25, tf = 0.75
    cfg.timing.render_start_anchor = 0.2;
    cfg.timing.render_end_anchor = 0.6;
    auto b = frame_budget(cfg, pts.size());
    struct Case {
        double anchor;
        size_t idx;
    } cases[] = {
        {0.0, 2}, {0.25, 2}, {0.5, 4}, {0.75, 6}, {1.0, 6},
        {0.3125, 2},  // fraction 0.25 -> 2.5 rounds half to even: 2
        {0.4375, 4},  // fraction 0.35 -> 3.5 rounds to 4
    };
    for (const auto& c : cases) {
        auto p = _track_point_at(c.anchor, pts, b);
        ASSERT_TRUE(p);
        EXPECT_DOUBLE_EQ(p->lon, pts[c.idx].lon) << c.anchor;
    }
    EXPECT_FALSE(_track_point_at(0.5, {}, b));
    std::vector<gpx::TrackPoint> one(pts.begin(), pts.begin() + 1);
    EXPECT_DOUBLE_EQ(_track_point_at(0.9, one, b)->lon, pts[0].lon);
}

TEST(CameraPlanner, DefaultsAndSweep) {
    auto pts = line_points(11);
    AnimatorConfig cfg;
    cfg.camera.pitch = 55;
    cfg.camera.rotation = 40;
    auto b = frame_budget(cfg, pts.size());
    CameraPlanner cam(cfg, pts, b, {11.005, 47.0}, 13.0, 0.0);
    auto c = cam.frame(0.5, 3);
    EXPECT_DOUBLE_EQ(c.pitch, 55);
    EXPECT_DOUBLE_EQ(c.bearing, 10.0);  // -10 + 0.5 x 40
    EXPECT_DOUBLE_EQ(c.zoom, 13.0);
    EXPECT_DOUBLE_EQ(c.lon, 11.005);  // not following: the initial centre
}

// 10 + 30 would be zoom 40, so the result is capped at 32. The centre event wins over following,
// which would otherwise put the camera on point 5 at 11.005.
TEST(CameraPlanner, ZoomOffsetClampedAndCentreFromTimeline) {
    auto pts = line_points(11);
    AnimatorConfig cfg;
    cfg.camera.follow_track = true;
    cfg.camera.timeline_events = Json::parse(R"([
        {"kind":"zoom","anchor":0,"value_offset":30},
        {"kind":"center","anchor":0,"value":[8.5,46.0]}])");
    auto b = frame_budget(cfg, pts.size());
    CameraPlanner cam(cfg, pts, b, {11.0, 47.0}, 10.0, 0.0);
    auto c = cam.frame(0.2, 5);
    EXPECT_DOUBLE_EQ(c.zoom, 32.0);
    EXPECT_DOUBLE_EQ(c.lon, 8.5);
    EXPECT_DOUBLE_EQ(c.lat, 46.0);
}

// Each followed frame moves the camera part of the way to its point: all of it at inertia 0, a
// quarter at 0.5, and 0.005 at 1, so the camera never freezes. At 0.5 the second frame lands on 11
// + 0.25 x 0.01 = 11.0025.
TEST(CameraPlanner, FollowingWithInertia) {
    auto pts = line_points(11);
    AnimatorConfig cfg;
    cfg.camera.follow_track = true;
    auto b = frame_budget(cfg, pts.size());
    struct Case {
        double inertia;
        double second_lon;  // after the first frame at point 0, moving toward point 10
    } cases[] = {
        {0.0, pts[10].lon},                                    // sits on the point
        {1.0, pts[0].lon + 0.005 * (pts[10].lon - pts[0].lon)},  // 0.5 % of the way
        {0.5, pts[0].lon + 0.25 * (pts[10].lon - pts[0].lon)},
    };
    for (const auto& c : cases) {
        cfg.camera.follow_inertia = c.inertia;
        // A new planner per case, since the followed position persists between frames and would
        // leak into the next inertia.
        CameraPlanner cam(cfg, pts, b, {0, 0}, 12, 0);
        EXPECT_DOUBLE_EQ(cam.frame(0.0, 0).lon, pts[0].lon) << c.inertia;  // first followed frame
        // A still sample neither uses nor moves the followed position.
        EXPECT_DOUBLE_EQ(cam.still(0.5, 10).lon, pts[10].lon);
        EXPECT_NEAR(cam.frame(0.1, 10).lon, c.second_lon, 1e-12) << c.inertia;
    }
    // An index outside the track falls back to the initial centre.
    CameraPlanner cam(cfg, pts, b, {5.0, 6.0}, 12, 0);
    EXPECT_DOUBLE_EQ(cam.frame(0.0, 99).lon, 5.0);
}

// The effect fades linearly from zoom 4 to zoom 8, so zoom 6 halves the shift to 10, -5. The
// tracker remembers the last shift and returns a value only when it changes; reordering these
// calls changes the expected results.
TEST(Padding, ShiftOnlyAtFarZoom) {
    PaddingTracker t;
    timeline::ScreenPosition pos{20, -10};
    EXPECT_FALSE(t.update(pos, 8.0));   // no effect at zoom 8
    EXPECT_FALSE(t.update(pos, 12.0));
    auto full = t.update(pos, 4.0);     // full effect at 4 and below
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (std::array<double, 2>{20, -10}));
    EXPECT_FALSE(t.update(pos, 3.0));   // same rounded shift: no call
    auto half = t.update(pos, 6.0);
    ASSERT_TRUE(half);
    EXPECT_EQ(*half, (std::array<double, 2>{10, -5}));
    EXPECT_FALSE(t.update(std::nullopt, 5.0));  // no position: padding stays
    auto reset = t.update(pos, 9.0);
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, (std::array<double, 2>{0, 0}));
    EXPECT_FALSE(t.update(pos, 10.0));  // reset only once

    // Shifts are percentages of the map size: 20 % of 1000 is 200 and 10 % of 500 is 50. The sign
    // picks which of the two opposite sides gets the padding, and the other stays 0.
    EXPECT_EQ(padding_for_shift(20, -10, 1000, 500), (MapPadding{50, 0, 200, 0}));
    EXPECT_EQ(padding_for_shift(-20, 10, 1000, 500), (MapPadding{0, 50, 0, 200}));
}

TEST(FaithfulAnchors, CameraEventsOnly) {
    auto events = Json::parse(R"([
        {"kind":"pitch","anchor":0.5,"value":30},
        {"kind":"zoom","anchor":0.3333333333,"value":2},
        {"kind":"bearing","anchor":0.7,"value":null},
        {"kind":"photo","anchor":0.6,"value":"x"},
        {"kind":"center","anchor":1.5,"value":[1,2]},
        {"kind":"position","anchor":0.5,"value":{"x":1,"y":2}}])");
    EXPECT_EQ(faithful_anchors(events), (std::vector<double>{0.0, 0.333333, 0.5, 1.0}));
    EXPECT_EQ(faithful_anchors(Json()), (std::vector<double>{0.0, 1.0}));
}
