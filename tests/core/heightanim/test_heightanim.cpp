// Frame plan, chart geometry and page text of the elevation video.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/heightanim/heightanim.h"

using namespace lt::heightanim;

namespace {

// The search resumes one character after each hit, so overlapping matches count as well: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

const std::vector<double> kDist = {0, 1000, 2000, 3000};
const std::vector<double> kEle = {100, 200, 150, 300};

}  // namespace

TEST(FramePlan, BudgetAndProgress) {
    struct Case {
        int duration, hold, fps, animation, hold_frames;
    };
    // Frames are seconds times fps, as in 12 * 30 = 360 and 2 * 30 = 60. The animation has at
    // least one frame even at 0 s, whereas the hold may be empty.
    for (const Case& c : std::vector<Case>{{12, 2, 30, 360, 60}, {0, 2, 10, 1, 20}, {1, 0, 10, 10, 0}, {0, 0, 30, 1, 0}}) {
        HeightConfig cfg;
        cfg.duration_s = c.duration;
        cfg.hold_s = c.hold;
        cfg.fps = c.fps;
        FrameBudget b = frame_budget(cfg);
        EXPECT_EQ(b.animation, c.animation) << c.duration << "s@" << c.fps;
        EXPECT_EQ(b.hold, c.hold_frames) << c.hold << "s@" << c.fps;
        EXPECT_EQ(b.total(), c.animation + c.hold_frames);
    }
    FrameBudget b{10, 5};
    EXPECT_DOUBLE_EQ(frame_progress(0, b), 0.0);
    // The divisor is the animation count less one, which lets frame 9 of 10 land exactly on 1.
    // Hold frames stay there.
    EXPECT_DOUBLE_EQ(frame_progress(4, b), 4.0 / 9.0);
    EXPECT_DOUBLE_EQ(frame_progress(9, b), 1.0);  // the last animation frame reaches the end
    EXPECT_DOUBLE_EQ(frame_progress(12, b), 1.0);
    // A zero-length animation still draws its one frame complete.
    EXPECT_DOUBLE_EQ(frame_progress(0, FrameBudget{1, 3}), 1.0);
}

TEST(ChartGeometry, IndexAndElevationAtDistance) {
    // The repeated distance 100 stands for a pause with a change of height. Asking for 100 itself
    // yields the first of the two, 20 m, while 150 is interpolated from the second: 30 + 50 / 200
    // * 10 = 32.5. Distances outside the track are clamped to its ends.
    const std::vector<double> d = {0, 100, 100, 300};
    const std::vector<double> e = {10, 20, 30, 40};
    struct Case {
        double at;
        int index;
        double ele;
    };
    for (const Case& c : std::vector<Case>{{-5, 0, 10},
                                           {0, 0, 10},
                                           {50, 1, 15},
                                           {100, 1, 20},  // first index reaching the distance
                                           {150, 3, 32.5},
                                           {300, 3, 40},
                                           {400, 3, 40}}) {
        EXPECT_EQ(index_at(d, c.at), c.index) << c.at;
        EXPECT_DOUBLE_EQ(elevation_at(d, e, c.at), c.ele) << c.at;
    }
}

TEST(ChartGeometry, FullHdLayout) {
    HeightConfig cfg;
    ChartLayout L = chart_layout(cfg, kDist, kEle);
    EXPECT_EQ(L.left, 80);
    EXPECT_EQ(L.right, 40);
    EXPECT_EQ(L.top, 60);
    EXPECT_EQ(L.bottom, 80);
    // 1920 - 80 - 40 across, and 1080 - 60 - 80 down.
    EXPECT_EQ(L.plot_width, 1800);
    EXPECT_EQ(L.plot_height, 940);
    EXPECT_EQ(L.font_size, 20);
    EXPECT_EQ(L.i0, 0);
    EXPECT_EQ(L.i1, 3);
    EXPECT_DOUBLE_EQ(L.span, 3000);
    EXPECT_DOUBLE_EQ(L.marker_radius, 10);
    // 12 px reserve under the lowest point of a 940 px plot; the top keeps
    // 12 % of the range free.
    EXPECT_NEAR(L.lower, 97.1034483, 1e-6);
    // The top is 300 + 0.12 * 200 = 324. The 224 m from there down to the lowest point fill 928 of
    // the 940 px, so the full height shows 224 * 940 / 928 = 226.897 m and begins at 324 - 226.897
    // = 97.103 m.
    EXPECT_NEAR(L.shown_span, 226.8965517, 1e-6);
    EXPECT_NEAR(L.lower + L.shown_span, 324.0, 1e-9);
}

TEST(ChartGeometry, ScaledMarginsRoundHalvesUp) {
    HeightConfig cfg;
    cfg.width = 1000;
    cfg.height = 594;  // scale 0.55: 30 * 0.55 = 16.5
    cfg.show_axes = false;
    ChartLayout L = chart_layout(cfg, kDist, kEle);
    // The scale follows the height alone, 594 / 1080; the width would give 0.52. So 80 becomes 44
    // and 40 becomes 22, and without axes the bottom shrinks from 80 to 30 before scaling.
    EXPECT_EQ(L.left, 44);
    EXPECT_EQ(L.right, 22);
    EXPECT_EQ(L.top, 33);
    EXPECT_EQ(L.bottom, 17);
    EXPECT_EQ(L.font_size, 11);
    EXPECT_EQ(L.plot_width, 934);
    EXPECT_EQ(L.plot_height, 544);

    cfg.width = 30;  // narrower than the margins
    cfg.height = 1080;
    // 30 - 80 - 40 would be negative; the plot width stops at a floor of 20 px instead.
    EXPECT_EQ(chart_layout(cfg, kDist, kEle).plot_width, 20);
}

// Axis labels on round steps (no 929 / 1078 / 1227 m), and at a small size
// still inside the picture.
TEST(ChartGeometry, TicksOnRoundStepsThatFitTheVideo) {
    struct Case {
        double lo, hi;
        int max_count;
        double step;
        std::vector<double> ticks;
    };
    // Each expected step is the smallest of 1, 2 or 5 times a power of ten that is not below the
    // range divided by max_count: 751.4 / 6 = 125.2 leads to 200. The limit applies to steps, not
    // ticks, so 0 to 3000 with 6 gives seven ticks. Ticks are multiples of the step inside the
    // range, which is why -12.5 to 40 starts at 0.
    const std::vector<Case> cases = {
        {929.3, 1680.7, 6, 200, {1000, 1200, 1400, 1600}},
        {0, 11480, 7, 2000, {0, 2000, 4000, 6000, 8000, 10000}},
        {0, 3000, 6, 500, {0, 500, 1000, 1500, 2000, 2500, 3000}},
        {-12.5, 40, 3, 20, {0, 20, 40}},
        {97.1, 324, 4, 100, {100, 200, 300}},
        {0, 0.9, 3, 0.5, {0, 0.5}},
    };
    for (const auto& c : cases) {
        double step = 0;
        EXPECT_EQ(round_ticks(c.lo, c.hi, c.max_count, &step), c.ticks) << c.lo << ".." << c.hi;
        EXPECT_DOUBLE_EQ(step, c.step) << c.lo << ".." << c.hi;
    }
    // An empty range has no ticks, and the step argument may be left out.
    EXPECT_TRUE(round_ticks(5, 5, 4).empty());

    // A long mountain track, 640 × 360: readable labels that all fit.
    const std::vector<double> d = {0, 4000, 8000, 11480};
    const std::vector<double> e = {941, 1675, 1500, 950};
    HeightConfig cfg;
    cfg.width = 640;
    cfg.height = 360;
    ChartLayout L = chart_layout(cfg, d, e);
    // Scaling alone would give 20 / 3, under 7 px; the font size has a lower bound.
    EXPECT_GE(L.font_size, 10);
    ASSERT_GE(L.y_ticks.size(), 2u);
    for (size_t i = 0; i < L.y_ticks.size(); ++i) {
        EXPECT_EQ(std::fmod(L.y_ticks[i], 100.0), 0.0) << L.y_labels[i];
        // Label width is estimated at 0.55 of the font size per character, with a 4 px gap to the
        // plot. At size 10, "1600 m" needs 33 px.
        EXPECT_GE(L.left - 4, static_cast<int>(0.55 * L.font_size * L.y_labels[i].size())) << L.y_labels[i];
    }
    ASSERT_FALSE(L.x_labels.empty());
    // Whole kilometre steps drop the decimal.
    EXPECT_EQ(L.x_labels.front(), "0 km");
    const double last_x = L.left + L.x_ticks.back() / L.span * L.plot_width;
    // The label is centred on its tick, so half of its width reaches beyond it and must still end
    // inside the picture.
    EXPECT_LE(last_x + 0.5 * 0.55 * L.font_size * L.x_labels.back().size(), cfg.width) << L.x_labels.back();
}

TEST(ChartGeometry, TrimmedRangeScalesToItsOwnElevations) {
    HeightConfig cfg;
    cfg.trim_start = 0.25;
    cfg.trim_end = 0.75;
    ChartLayout L = chart_layout(cfg, kDist, kEle);
    EXPECT_DOUBLE_EQ(L.range_start, 750);
    EXPECT_DOUBLE_EQ(L.range_end, 2250);
    EXPECT_DOUBLE_EQ(L.span, 1500);
    // i0 and i1 are the first points at or beyond each end of the range: 1000 m for 750, and 3000
    // m for 2250. Point 3 therefore lies past the cut but still sets the highest elevation.
    EXPECT_EQ(L.i0, 1);
    EXPECT_EQ(L.i1, 3);
    // Points 1..3 (200, 150, 300) and the ends (175, 187.5): the first
    // point's 100 m lies outside and must not stretch the scale.
    EXPECT_DOUBLE_EQ(L.lowest, 150);
    EXPECT_DOUBLE_EQ(L.highest, 300);
}

TEST(ChartGeometry, FlatAndZeroLengthTracks) {
    HeightConfig cfg;
    ChartLayout flat = chart_layout(cfg, {0, 500}, {0, 0});
    EXPECT_NEAR(flat.lower + flat.shown_span, 1.12, 1e-9);  // a range of 1 m
    // The reserve under the lowest point pushes the lower edge below 0, so a flat line at 0 m is
    // drawn above the plot's bottom edge.
    EXPECT_LT(flat.lower, 0.0);

    ChartLayout still = chart_layout(cfg, {0, 0}, {5, 5});
    // A track that covers no distance gets a span of 1 m, which keeps positions along the axis
    // from being divided by zero.
    EXPECT_DOUBLE_EQ(still.span, 1.0);
    EXPECT_DOUBLE_EQ(still.range_end, 1.0);
}

TEST(ChartPage, ColoursAreValidatedBeforeEnteringThePage) {
    struct Case {
        std::string in, out;
    };
    // Only # with exactly three or six hex digits passes, with its case kept; the rest gives the
    // fallback.
    for (const Case& c : std::vector<Case>{{"#abc", "#abc"},
                                           {"#A0b1C2", "#A0b1C2"},
                                           {"#abcd", "#fff"},
                                           {"abc", "#fff"},
                                           {"#ggg", "#fff"},
                                           {"red;}</style><script>alert(1)</script>", "#fff"},
                                           {"", "#fff"}})
        EXPECT_EQ(valid_color(c.in, "#fff"), c.out) << c.in;

    HeightConfig cfg;
    cfg.line_color = "#fff</style><script>alert(1)</script>";
    cfg.background_color = "black}</style><script>alert(2)</script>";
    std::string html = _make_html(cfg, kDist, kEle);
    // The page has two script elements and one style element of its own, so markup leaking in from
    // a colour would raise these counts. Leaving off the closing bracket also catches tags with
    // attributes.
    EXPECT_EQ(count_of(html, "<script"), 2u);
    EXPECT_EQ(count_of(html, "</script>"), 2u);
    EXPECT_EQ(count_of(html, "</style>"), 1u);
    EXPECT_EQ(count_of(html, "alert"), 0u);
    // Both rejected colours are replaced by the defaults, one in the page's JSON data and one in
    // its style sheet.
    EXPECT_NE(html.find("\"line_color\":\"#ff6b35\""), std::string::npos);
    EXPECT_NE(html.find("background: #1a1a1a;"), std::string::npos);
}

TEST(ChartPage, DocumentFrame) {
    HeightConfig cfg;
    cfg.width = 640;
    cfg.height = 360;
    std::string html = _make_html(cfg, kDist, kEle);
    EXPECT_NE(html.find("<title>height-render</title>"), std::string::npos);
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(html.find("id=\"svg\""), std::string::npos);
    // The drawing units equal the pixel size, so chart coordinates map one to one.
    EXPECT_NE(html.find("viewBox=\"0 0 640 360\""), std::string::npos);
    EXPECT_NE(html.find("preserveAspectRatio=\"none\""), std::string::npos);
    EXPECT_NE(html.find("width: 640px; height: 360px;"), std::string::npos);

    cfg.transparent_background = true;
    html = _make_html(cfg, kDist, kEle);
    EXPECT_NE(html.find("background: transparent;"), std::string::npos);
    // No data at all still gives a page that can draw.
    EXPECT_NE(_make_html(cfg, {}, {}).find("\"distances_m\":[0.0]"), std::string::npos);
}
