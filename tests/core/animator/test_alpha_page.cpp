// The transparent overlay page: its text, its projection, and renders on
// the real browser and encoder (ProRes 4444 with alpha), kept small.
#include "core/animator/alpha_page.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "core/animator/render.h"
#include "base/json.h"
#include "platform/process/process.h"
#include "support/testing.h"

using namespace lt;
using namespace lt::animator;
namespace fs = std::filesystem;

namespace {

// Frames are decoded with libvips.
const bool vips_ready = [] { return VIPS_INIT("test_alpha_page") == 0; }();

std::vector<gpx::TrackPoint> points_of(const std::vector<std::array<double, 2>>& ll) {
    std::vector<gpx::TrackPoint> out;
    for (const auto& p : ll) {
        gpx::TrackPoint t;
        t.lon = p[0];
        t.lat = p[1];
        out.push_back(t);
    }
    return out;
}

std::string page_for(const AnimatorConfig& cfg) {
    auto pts = points_of({{11.0, 47.0}, {11.01, 47.01}});
    gpx::TrackStats st;
    return _make_html(cfg, pts, {0, 1000}, {0, 60}, st, {11.0, 47.0, 11.01, 47.01}, mapbox_gl_cdn());
}

std::string tool(const std::string& name) {
    auto p = platform::find_on_path(name);
    return p ? p->string() : name;
}

// A decoded RGBA frame.
struct Rgba {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    const uint8_t* at(int x, int y) const { return &px[(static_cast<size_t>(y) * w + x) * 4]; }
    bool red(int x, int y) const {
        const uint8_t* p = at(x, y);
        return p[3] > 200 && p[0] > 180 && p[1] < 90 && p[2] < 90;
    }
    bool white(int x, int y) const {
        const uint8_t* p = at(x, y);
        return p[3] > 240 && p[0] > 235 && p[1] > 235 && p[2] > 235;
    }
};

Rgba load_rgba(const fs::path& png) {
    vips::VImage img = vips::VImage::new_from_file(png.c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
    if (!img.has_alpha()) img = img.bandjoin_const({255});
    img = img.cast(VIPS_FORMAT_UCHAR);
    Rgba r;
    r.w = img.width();
    r.h = img.height();
    size_t size = 0;
    void* mem = img.write_to_memory(&size);
    r.px.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);
    return r;
}

std::string fmt_name(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "f%03d.png", i);
    return buf;
}

// Every frame of `video` as RGBA PNG files in `dir`, in order.
std::vector<Rgba> all_frames(const fs::path& video, const fs::path& dir) {
    platform::run_capture({tool("ffmpeg"), "-v", "error", "-y", "-i", video.string(), "-pix_fmt", "rgba",
                           (dir / "f%03d.png").string()});
    std::vector<Rgba> out;
    for (int i = 1; fs::exists(dir / fmt_name(i)); ++i) out.push_back(load_rgba(dir / fmt_name(i)));
    return out;
}

AnimatorConfig alpha_config(const fs::path& gpx, const fs::path& out) {
    AnimatorConfig c;
    c.job.gpx_path = gpx.string();
    c.job.output_path = out.string();
    c.map.style = "satellite";  // names a style: still no map
    c.output.transparent_background = true;
    c.encoding.codec = "prores";
    c.output.width = 480;
    c.output.height = 270;
    c.output.fps = 2;
    c.timing.duration_s = 1;
    c.timing.hold_s = 0;
    c.line.color = "#ff0000";
    c.line.width = 2.0;
    c.effects.glow_enabled = false;
    c.effects.shadow_enabled = false;
    c.overlays.show = false;
    return c;
}

// The last frame of a transparent render of a track through `lon_lat`.
Rgba render_shape(const std::vector<std::array<double, 2>>& lon_lat) {
    lt::testing::TempDir dir;
    lt::testing::write_track_gpx(dir / "t.gpx", lon_lat);
    AnimatorConfig cfg = alpha_config(dir / "t.gpx", dir / "t.mov");
    cfg.timing.hold_s = 1;  // the last frames show the whole track
    render(cfg);
    auto frames = all_frames(dir / "t.mov", dir.path());
    if (frames.empty()) throw std::runtime_error("no frames");
    return frames.back();
}

// Columns (or rows) that hold at least `share` of the fullest one's red
// pixels: the first and the last such.
std::pair<int, int> edges(const Rgba& img, bool columns, double share = 0.5) {
    const int n = columns ? img.w : img.h, m = columns ? img.h : img.w;
    std::vector<int> count(n, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) count[i] += columns ? img.red(i, j) : img.red(j, i);
    const int top = *std::max_element(count.begin(), count.end());
    int first = -1, last = -1;
    for (int i = 0; i < n; ++i)
        if (top > 0 && count[i] >= share * top) {
            if (first < 0) first = i;
            last = i;
        }
    return {first, last};
}

}  // namespace

TEST(AlphaPage, TextHasNoMapAndOutputPixelWidths) {
    AnimatorConfig cfg;
    cfg.output.transparent_background = true;
    cfg.map.style = "satellite";
    cfg.output.width = 3840;
    cfg.output.height = 2160;
    cfg.line.width = 3.5;
    const std::string html = page_for(cfg);
    EXPECT_NE(html.find("viewBox=\"0 0 3840 2160\" preserveAspectRatio=\"none\""), std::string::npos);
    EXPECT_NE(html.find("id=\"trk-line\" fill=\"none\" stroke=\"#ff6b35\" stroke-opacity=\"0.95\" stroke-width=\"3.50\""),
              std::string::npos);
    // The glow keeps its fixed factor, not the map page's strength rule.
    EXPECT_NE(html.find("id=\"trk-glow\""), std::string::npos);
    EXPECT_NE(html.find("stroke-width=\"9.97\""), std::string::npos) << "3.5 x 2.85";
    EXPECT_NE(html.find("<g filter=\"url(#trk-shadow)\">"), std::string::npos);
    for (const char* absent : {"mapbox-gl", "mapboxgl", "prewarmTiles", "__camPrepFaithful", "advanceFrameMulti",
                               "fitTourView", "__signsReady", "__photoPinsAnchorFilter", "new mapboxgl.Map"})
        EXPECT_EQ(html.find(absent), std::string::npos) << absent;

    // Switched off, the glow, the shadow group and the ghost are left out;
    // a dashed line gets a dash array computed with its own width.
    cfg.effects.glow_enabled = false;
    cfg.effects.shadow_enabled = false;
    cfg.ghost.track_enabled = true;
    cfg.ghost.track_opacity = 0.0;
    cfg.line.style = "dashed";
    const std::string plain = page_for(cfg);
    EXPECT_EQ(plain.find("id=\"trk-glow\""), std::string::npos);
    EXPECT_EQ(plain.find("id=\"trk-ghost\""), std::string::npos);
    EXPECT_EQ(plain.find("<g filter="), std::string::npos);
    EXPECT_NE(plain.find("stroke-dasharray=\""), std::string::npos);
}

TEST(AlphaPage, ProjectionKeepsShapesAndCentres) {
    const int W = 480, H = 270;
    struct Case {
        const char* name;
        PageBBox bbox;
        double want_w, want_h;  // drawn size in pixels; < 0: anything
    };
    const double inner_h = H * 0.84, inner_w = W * 0.84;
    // 1 km of latitude and of longitude at 60 deg N.
    const double dlat = 1000.0 / 111195.0, dlon = dlat / std::cos(60.0 * M_PI / 180.0);
    const Case cases[] = {
        {"square at 60N", {10.0, 60.0 - dlat / 2, 10.0 + dlon, 60.0 + dlat / 2}, inner_h, inner_h},
        {"east-west", {10.0, 47.0, 10.2, 47.0}, inner_w, 0.0},
        {"north-south", {10.0, 47.0, 10.0, 47.1}, 0.0, inner_h},
        {"single point", {10.0, 47.0, 10.0, 47.0}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        const AlphaProjection p = alpha_projection(c.bbox, W, H);
        auto [x0, y0] = p.project(c.bbox[0], c.bbox[1]);
        auto [x1, y1] = p.project(c.bbox[2], c.bbox[3]);
        EXPECT_NEAR(x1 - x0, c.want_w, c.want_w * 0.02 + 1e-6) << c.name;
        EXPECT_NEAR(y0 - y1, c.want_h, c.want_h * 0.02 + 1e-6) << c.name;
        // Centred whatever the shape.
        EXPECT_NEAR((x0 + x1) / 2, W / 2.0, 1e-6) << c.name;
        EXPECT_NEAR((y0 + y1) / 2, H / 2.0, 1e-6) << c.name;
    }
}

TEST(AlphaRender, ProResWithAlphaAndNoMapInAnyFrame) {
    ASSERT_TRUE(vips_ready);
    lt::testing::TempDir dir;
    AnimatorConfig cfg = alpha_config(lt::testing::sample_track(), dir / "a.mov");
    cfg.output.point_count = 300;
    cfg.output.fps = 5;
    cfg.timing.duration_s = 2;
    cfg.effects.glow_enabled = true;
    cfg.effects.shadow_enabled = true;
    const std::string out = render(cfg);
    auto r = platform::run_capture({tool("ffprobe"), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=codec_name,pix_fmt,width,height", "-of", "json", out});
    const Json s = Json::parse(r.out)["streams"][0];
    EXPECT_EQ(s["codec_name"], "prores");
    // ProRes 4444 with its alpha plane (the decoder reports 12 bits).
    EXPECT_EQ(s["pix_fmt"].get<std::string>().rfind("yuva444p", 0), 0u) << s.dump();
    EXPECT_EQ(s["width"], 480);

    const auto frames = all_frames(out, dir.path());
    ASSERT_EQ(frames.size(), 10u);
    int last_red = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        const Rgba& img = frames[f];
        // Corners fully transparent; most of the picture too (a map would
        // cover all of it).
        int corner_alpha = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                for (auto [cx, cy] : {std::pair{x, y}, std::pair{img.w - 1 - x, y}, std::pair{x, img.h - 1 - y},
                                      std::pair{img.w - 1 - x, img.h - 1 - y}})
                    corner_alpha = std::max<int>(corner_alpha, img.at(cx, cy)[3]);
        EXPECT_EQ(corner_alpha, 0) << "frame " << f;
        size_t covered = 0, red = 0;
        for (int y = 0; y < img.h; ++y)
            for (int x = 0; x < img.w; ++x) {
                covered += img.at(x, y)[3] > 0;
                red += img.red(x, y);
            }
        EXPECT_LT(covered, img.px.size() / 4 / 4) << "frame " << f;
        if (f == frames.size() - 1) last_red = static_cast<int>(red);
    }
    // The whole track, opaque in its colour, in the last frame.
    EXPECT_GT(last_red, 200);
}

TEST(AlphaRender, ShapesAndPlaces) {
    // A closed square of 1 km at 60 deg N stays square: the longitude
    // counts cos(60 deg) of a degree.
    const double dlat = 1000.0 / 111195.0, dlon = dlat / 0.5;
    std::vector<std::array<double, 2>> square;
    for (int i = 0; i <= 40; ++i) square.push_back({10.0 + dlon * i / 40, 60.0});
    for (int i = 1; i <= 40; ++i) square.push_back({10.0 + dlon, 60.0 + dlat * i / 40});
    for (int i = 1; i <= 40; ++i) square.push_back({10.0 + dlon - dlon * i / 40, 60.0 + dlat});
    for (int i = 1; i <= 40; ++i) square.push_back({10.0, 60.0 + dlat - dlat * i / 40});
    const Rgba sq = render_shape(square);
    auto [left, right] = edges(sq, true);
    auto [top, bottom] = edges(sq, false);
    ASSERT_GE(left, 0);
    const double w = right - left, h = bottom - top;
    EXPECT_NEAR(w / h, 1.0, 0.02) << w << " x " << h;
    EXPECT_NEAR(h, 270 * 0.84, 4.0);

    // East-west: a horizontal line through the middle, padded at the sides.
    std::vector<std::array<double, 2>> ew;
    for (int i = 0; i <= 30; ++i) ew.push_back({10.0 + 0.01 * i, 47.0});
    const Rgba line = render_shape(ew);
    auto [l0, l1] = edges(line, true, 0.01);
    auto [r0, r1] = edges(line, false);
    EXPECT_NEAR(l0, 480 * 0.08, 3.0);
    EXPECT_NEAR(l1, 480 * 0.92 + 5, 3.0);  // the marker sits on the east end
    EXPECT_NEAR((r0 + r1) / 2.0, 135.0, 2.0);

    // A single point: the marker in the middle of the frame.
    const Rgba dot = render_shape({{10.0, 47.0}});
    double sx = 0, sy = 0;
    int count = 0;
    for (int y = 0; y < dot.h; ++y)
        for (int x = 0; x < dot.w; ++x)
            if (dot.white(x, y)) {
                sx += x;
                sy += y;
                ++count;
            }
    ASSERT_GT(count, 10);
    EXPECT_NEAR(sx / count, 240.0, 2.0);
    EXPECT_NEAR(sy / count, 135.0, 2.0);
}
