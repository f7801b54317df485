// Multi-track videos: the frame plan, the joined series, the fallback view,
// and one small render on the real browser and encoder.
#include "core/animator/multi_render.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <vips/vips8>

#include <filesystem>

#include "core/animator/render.h"
#include "platform/process/process.h"
#include "support/testing.h"

using namespace lt;
using namespace lt::animator;
namespace fs = std::filesystem;

namespace {

// Frames are decoded with libvips.
const bool vips_ready = [] { return VIPS_INIT("test_multi_render") == 0; }();

// Hands back the bare name when the path search finds nothing, so the command line is never left
// without a program.
std::string tool(const std::string& name) {
    auto p = platform::find_on_path(name);
    return p ? p->string() : name;
}

// The last point lies n - 1 steps from the start, not n: 21 points from 47.2 in steps of 0.001 end
// at 47.22.
std::vector<std::array<double, 2>> line(double lon0, double lat0, double dlon, double dlat, int n) {
    std::vector<std::array<double, 2>> out;
    for (int i = 0; i < n; ++i) out.push_back({lon0 + dlon * i, lat0 + dlat * i});
    return out;
}

// The static shared pointer keeps the logger alive for the whole run, so the returned reference
// stays valid. The logger is built directly and not registered with spdlog, and its null sink
// drops what the loader writes.
spdlog::logger& quiet() {
    static auto log = std::make_shared<spdlog::logger>("test_multi", std::make_shared<spdlog::sinks::null_sink_mt>());
    return *log;
}

}  // namespace

TEST(MultiPlan, FramesSharedByPointsWithFlightsOnTop) {
    AnimatorConfig cfg;  // 12 s, 5 s hold, 3 s flights, 30 fps
    MultiPlan p = multi_frame_plan(cfg, {100, 300, 600});
    // 12 s x 30 fps = 360 walking frames, shared out over 1000 points: 100 points get 36, 300 get
    // 108 and 600 get 216.
    EXPECT_EQ(p.walks, (std::vector<int>{36, 108, 216}));
    EXPECT_EQ(p.fly, 90);
    // Flights and hold come on top of the walking time: 360 + 2 x 90 + 5 x 30 = 690.
    EXPECT_EQ(p.total, 690);
    using K = MultiSegment::Kind;
    std::vector<std::pair<K, int>> kinds;
    for (const auto& s : p.segments) kinds.emplace_back(s.kind, s.tour);
    // A flight carries the index of the tour it leaves, and the hold that of the last tour. There
    // is no intro segment, as the intro is 0 s here.
    EXPECT_EQ(kinds, (std::vector<std::pair<K, int>>{
                         {K::walk, 0}, {K::fly, 0}, {K::walk, 1}, {K::fly, 1}, {K::walk, 2}, {K::hold, 2}}));
    EXPECT_EQ(multi_plan_log_line(p),
              "Multi-Track-Budget: total=690 frames (intro=0, walks=[36, 108, 216], fly=2×90, hold=150)");

    struct Case {
        const char* name;
        int duration, intro, hold;
        double fly;
        std::vector<size_t> points;
        std::vector<int> walks;
        int fly_frames, total;
    } cases[] = {
        // No animation time still walks every tour for a frame.
        {"duration 0", 0, 0, 0, 3.0, {50, 50}, {1, 1}, 90, 92},
        // A flight shorter than a frame is one frame; the intro counts whole seconds.
        {"short flight", 1, 1, 0, 0.01, {10, 30}, {8, 22}, 1, 30 + 30 + 1},
        // The last tour takes what is left after rounding.
        {"rounding", 1, 0, 1, 1.0, {1, 1, 1}, {10, 10, 10}, 30, 30 + 60 + 30},
    };
    // The frame rate stays at its default of 30. In "short flight" 10 of 40 points give 7.5
    // frames, rounded to 8, and the last tour gets the other 22. The flight of 0.01 s would be 0.3
    // frames and is raised to 1.
    for (const auto& c : cases) {
        AnimatorConfig k;
        k.timing.duration_s = c.duration;
        k.timing.intro_s = c.intro;
        k.timing.hold_s = c.hold;
        k.tours.fly_duration_s = c.fly;
        MultiPlan q = multi_frame_plan(k, c.points);
        EXPECT_EQ(q.walks, c.walks) << c.name;
        EXPECT_EQ(q.fly, c.fly_frames) << c.name;
        EXPECT_EQ(q.total, c.total) << c.name;
    }
}

// The arguments of walk_index are the frame, the number of frames in the walk and the index of the
// last point.
TEST(MultiPlan, WalkStartsOnFirstAndEndsOnLastPoint) {
    EXPECT_EQ(walk_index(0, 36, 99), 0u);
    EXPECT_EQ(walk_index(35, 36, 99), 99u);
    // With a single frame, first and last frame coincide and the first point wins. A plain
    // division by frames - 1 would divide by zero here.
    EXPECT_EQ(walk_index(0, 1, 99), 0u);
    EXPECT_LE(walk_index(17, 36, 99), 99u);
    // Inputs outside 0 to 1 are clamped, so an easing step that runs past its end cannot
    // overshoot.
    EXPECT_DOUBLE_EQ(_smoothstep(-1), 0.0);
    EXPECT_DOUBLE_EQ(_smoothstep(0.5), 0.5);
    EXPECT_DOUBLE_EQ(_smoothstep(2), 1.0);
}

TEST(MultiPlan, FallbackViewOfATour) {
    // A single point has no extent to fit, and a zoom taken from the logarithm of 360 / 0 would
    // have no finite value; a fixed 15 is used instead.
    BoundsZoom one = _bounds_zoom({{11.0, 47.0}}, 1920, 1080);
    EXPECT_EQ(one.zoom, 15.0);
    BoundsZoom b = _bounds_zoom({{11.0, 47.0}, {11.1, 47.05}}, 1024, 1024);
    EXPECT_DOUBLE_EQ(b.center[0], 11.05);
    // The 0.1 degrees of longitude are the wider side and fit 3600 times into 360. log2(3600) is
    // about 11.81, so the expected zoom is about 12.01.
    EXPECT_NEAR(b.zoom, std::log2(3600.0) + 1.0 - 0.8, 1e-9);
    // The same sum for 100 degrees gives log2(3.6) + 0.2, about 2.05, so the 8.0 shows a lower
    // limit on the zoom.
    EXPECT_EQ(_bounds_zoom({{0.0, 0.0}, {100.0, 0.0}}, 1024, 1024).zoom, 8.0);
}

TEST(MultiLoad, JoinsSeriesAndSkipsShortTours) {
    lt::testing::TempDir dir;
    lt::testing::write_track_gpx(dir / "a.gpx", line(11.0, 47.0, 0.001, 0.0, 11));
    lt::testing::write_track_gpx(dir / "one.gpx", {{12.0, 47.0}});
    lt::testing::write_track_gpx(dir / "b.gpx", line(11.5, 47.2, 0.0, 0.001, 21));
    AnimatorConfig cfg;
    cfg.line.color = "#123456";
    cfg.tours.tracks = {{(dir / "a.gpx").string(), "#ff0000", "A"},
                  {(dir / "one.gpx").string(), "#00ff00", ""},
                  {(dir / "b.gpx").string(), "", ""}};
    JoinedTours j = load_tours(cfg, quiet());
    // The one-point file in the middle is left out, so b.gpx moves up to index 1 and the joined
    // series has 11 + 21 = 32 points.
    ASSERT_EQ(j.tours.size(), 2u);
    EXPECT_EQ(j.tours[0].color, "#ff0000");
    EXPECT_EQ(j.tours[1].color, "#123456");  // no colour: the line colour
    // An empty name is replaced by the file name without its extension.
    EXPECT_EQ(j.tours[1].name, "b");
    ASSERT_EQ(j.points.size(), 32u);
    // Distance and time run on: the second tour starts where the first ended.
    EXPECT_DOUBLE_EQ(j.cum_dist[11], j.cum_dist[10]);
    // Ten steps make 100 s, so the written tracks have a point every 10 s. The 20 steps of the
    // second tour add 200 s, which gives the 300 s at the end.
    EXPECT_DOUBLE_EQ(j.cum_time[10], 100.0);
    EXPECT_DOUBLE_EQ(j.cum_time[11], 100.0);
    EXPECT_DOUBLE_EQ(j.cum_time.back(), 300.0);
    EXPECT_NEAR(j.totals.distance_m, j.cum_dist.back(), 1.0);
    EXPECT_DOUBLE_EQ(j.totals.duration_s, 300.0);
    // The box spans both tours: its west edge comes from the first one, its north edge from the
    // end of the second.
    EXPECT_DOUBLE_EQ(j.bbox[0], 11.0);
    EXPECT_DOUBLE_EQ(j.bbox[3], 47.22);

    // Two tracks are listed but only one has enough points. The minimum must therefore be checked
    // after the short tours are skipped, not on the length of the list.
    cfg.tours.tracks = {{(dir / "a.gpx").string(), "", ""}, {(dir / "one.gpx").string(), "", ""}};
    try {
        load_tours(cfg, quiet());
        FAIL();
    } catch (const RenderError& e) {
        EXPECT_STREQ(e.what(), MULTI_TRACK_TOO_FEW);
    }
}

TEST(MultiRender, TransparentIsRefusedBeforeAnythingStarts) {
    lt::testing::TempDir dir;
    AnimatorConfig cfg;
    cfg.job.output_path = (dir / "m.mov").string();
    cfg.output.transparent_background = true;
    // Neither file exists. Getting the message about transparency, and not one about a missing
    // track, shows that the refusal comes before the tours are loaded.
    cfg.tours.tracks = {{"missing-a.gpx", "#ff0000", "a"}, {"missing-b.gpx", "#00ff00", "b"}};
    try {
        render(cfg);
        FAIL();
    } catch (const RenderError& e) {
        EXPECT_STREQ(e.what(), "Multi-Track-Render mit transparentem Hintergrund wird nicht unterstützt");
    }
    EXPECT_FALSE(fs::exists(dir / "m.mov"));
}

TEST(MultiRender, TwoToursInTheirColours) {
    lt::testing::TempDir dir;
    // Two short tours side by side; the fits show each whole.
    lt::testing::write_track_gpx(dir / "a.gpx", line(11.00, 47.00, 0.0005, 0.0003, 30));
    // The first tour ends at 11.0145 and this one starts at 11.03, so the two lines never cross or
    // cover each other.
    lt::testing::write_track_gpx(dir / "b.gpx", line(11.03, 47.00, 0.0005, -0.0003, 30));
    AnimatorConfig cfg;
    cfg.job.gpx_path = (dir / "a.gpx").string();
    cfg.job.output_path = (dir / "m.mp4").string();
    cfg.map.style = "offline";
    cfg.output.width = 320;
    cfg.output.height = 180;
    cfg.output.fps = 4;
    cfg.timing.duration_s = 2;
    cfg.timing.hold_s = 1;
    cfg.tours.fly_duration_s = 0.5;
    cfg.camera.pitch = 0;
    // Glow and shadow would blend the line colours with their surroundings, and the masks below
    // count nearly pure red and blue.
    cfg.effects.glow_enabled = false;
    cfg.effects.shadow_enabled = false;
    cfg.line.width = 5;
    cfg.overlays.show = false;
    cfg.tours.tracks = {{(dir / "a.gpx").string(), "#ff0000", "A"}, {(dir / "b.gpx").string(), "#0000ff", "B"}};
    std::vector<std::string> texts;
    // Only the progress callback is set; the other two hooks stay empty.
    render(cfg, {[&](double, const std::string& t) { texts.push_back(t); }, {}, {}});
    // 8 walk frames split 4/4, 2 flight frames, 4 hold frames.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Frame 14 / 14"), texts.end());
    EXPECT_EQ(texts.front(), "Lade Touren …");

    // Frames count from 0, so 13 is the last of the 14 and lies in the hold, which covers frames
    // 10 to 13.
    platform::run_capture({tool("ffmpeg"), "-v", "error", "-y", "-i", cfg.job.output_path, "-vf", "select=eq(n\\,13)",
                           "-frames:v", "1", (dir / "last.png").string()});
    vips::VImage img = vips::VImage::new_from_file((dir / "last.png").c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
    vips::VImage rgb = img.extract_band(0, vips::VImage::option()->set("n", 3));
    const double blue = ((rgb[2] > 170) & (rgb[0] < 90) & (rgb[1] < 90)).avg() / 255.0;
    // The hold shows the second tour in blue.
    EXPECT_GT(blue, 0.002);
    // Frame 3 ends the first walk, so the red tour is fully drawn while the flight and the second
    // walk are still to come.
    platform::run_capture({tool("ffmpeg"), "-v", "error", "-y", "-i", cfg.job.output_path, "-vf", "select=eq(n\\,3)",
                           "-frames:v", "1", (dir / "walk.png").string()});
    vips::VImage walk = vips::VImage::new_from_file((dir / "walk.png").c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
    vips::VImage w3 = walk.extract_band(0, vips::VImage::option()->set("n", 3));
    // Of 57600 pixels, 0.002 asks for more than 115 red ones, while the 0.0005 for blue allows
    // about 28.
    EXPECT_GT(((w3[0] > 170) & (w3[1] < 90) & (w3[2] < 90)).avg() / 255.0, 0.002);
    EXPECT_LT(((w3[2] > 170) & (w3[0] < 90) & (w3[1] < 90)).avg() / 255.0, 0.0005) << "second tour drawn too early";
}
