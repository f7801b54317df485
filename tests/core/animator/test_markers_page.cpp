// Photo pins and signs in the map page: which records the page gets, that
// their outside texts cannot change the page, and that a render shows them
// in the frame where they are due and not before.
#include "core/animator/markers_page.h"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <chrono>
#include <thread>

#include "core/animator/page.h"
#include "core/animator/render.h"
#include "base/logger.h"
#include "base/page_text.h"
#include "core/pages/page_protocol.h"
#include "platform/browser/browser.h"
#include "platform/browser/provision.h"
#include "platform/process/process.h"
#include "support/testing.h"

using namespace lt;
using namespace lt::animator;
namespace fs = std::filesystem;

namespace {

// Runs during static initialisation, so libvips is up before the first test; VIPS_INIT returns 0
// on success, which makes the flag true.
const bool vips_ready = [] { return VIPS_INIT("test_markers_page") == 0; }();

// Points lie 0.0005 degrees apart going east along 47 N. With n = 11 they run from 11.0 to 11.005,
// so point i sits at anchor i / 10.
std::vector<LonLat> straight(int n) {
    std::vector<LonLat> out;
    for (int i = 0; i < n; ++i) out.push_back({11.0 + 0.0005 * i, 47.0});
    return out;
}

// Falls back to the bare name when the path search finds nothing, so callers get a program name to
// run in either case.
std::string tool(const std::string& name) {
    auto p = platform::find_on_path(name);
    return p ? p->string() : name;
}

// Shares of badge-pink and sign-magenta pixels in frame `index`.
std::pair<double, double> marker_shares(const fs::path& video, int index, const fs::path& png) {
    // The comma inside eq() is escaped because ffmpeg would otherwise read it as the separator
    // between two filters. Frame numbers in select start at 0, and -y lets a rerun overwrite the
    // PNG.
    platform::run_capture({tool("ffmpeg"), "-v", "error", "-y", "-i", video.string(), "-vf",
                           "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", png.string()});
    vips::VImage img = vips::VImage::new_from_file(png.c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
    // Keeps three bands, so an alpha band in the PNG cannot reach the colour tests.
    vips::VImage rgb = img.extract_band(0, vips::VImage::option()->set("n", 3));
    vips::VImage r = rgb[0], g = rgb[1], b = rgb[2];
    // A libvips comparison gives 255 for a hit and 0 for a miss, so the average divided by 255 is
    // the share of matching pixels. The two masks cannot share a pixel: pink needs blue below 140,
    // magenta needs it above 200.
    const double pink = ((r > 220) & (g > 20) & (g < 110) & (b > 50) & (b < 140)).avg() / 255.0;
    const double magenta = ((r > 200) & (g < 70) & (b > 200)).avg() / 255.0;
    return {pink, magenta};
}

}  // namespace

TEST(PagePins, NumberedByAnchorInListOrder) {
    const auto coords = straight(11);
    // Anchors 0.8, 0.1 and 0.5; a hidden photo and one without a place.
    Json photos = Json::parse(R"([
        {"lon": 11.004, "lat": 47.0}, {"lon": 11.0005, "lat": 47.0}, {"lon": 11.0025, "lat": 47.0},
        {"lon": 11.001, "lat": 47.0, "visible": false}, {"path": "x.jpg"}])");
    const Json pins = page_photo_pins(photos, coords);
    // Five photos go in and three come out: the hidden one and the one without coordinates are
    // dropped and use up no number.
    ASSERT_EQ(pins.size(), 3u);
    // The array keeps the list order while num ranks by anchor: 0.8 comes first in the list but is
    // third along the track, 0.1 gets 1 and 0.5 gets 2.
    EXPECT_EQ(pins[0]["num"], 3);
    EXPECT_EQ(pins[1]["num"], 1);
    EXPECT_EQ(pins[2]["num"], 2);
    EXPECT_DOUBLE_EQ(pins[0]["track_anchor"], 0.8);
}

TEST(PageSigns, TakenSignsAndTheirDefaults) {
    AnimatorConfig cfg;
    cfg.markers.signs_color = "#00aa00";
    cfg.markers.signs = Json::parse(R"([
        {"lon": 11.0025, "lat": 47.0, "text": "Gipfel", "timeAnchor": 0.25, "zoomScale": false},
        {"lon": 11.0, "lat": 47.0, "text": "   "},
        {"lon": 11.0, "lat": 47.0, "text": "versteckt", "visible": false},
        {"lon": 11.0, "lat": 47.0, "text": null, "imageSrc": "/nonexistent/bild.jpg", "color": "#123456"}])");
    const Json signs = page_signs(cfg, straight(11));
    // Blank text without an image and the hidden sign are dropped. The fourth sign stays although
    // its text is null, because it names an image, even one that cannot be loaded.
    ASSERT_EQ(signs.size(), 2u);
    EXPECT_DOUBLE_EQ(signs[0]["track_anchor"], 0.25);  // not the nearest point's 0.5
    // The first sign names no colour and takes signs_color; the last one keeps its own.
    EXPECT_EQ(signs[0]["color"], "#00aa00");
    EXPECT_EQ(signs[0]["style"], "callout");
    EXPECT_EQ(signs[0]["size"], 40);
    EXPECT_EQ(signs[0]["zoomScale"], false);
    EXPECT_EQ(signs[0]["font"], "system");
    EXPECT_DOUBLE_EQ(signs[0]["shadowStrength"], 0.55);
    EXPECT_EQ(signs[1]["text"], "");
    EXPECT_EQ(signs[1]["color"], "#123456");
    EXPECT_TRUE(signs[1]["thumb"].is_null());  // the image file is gone

    // Signs switched off leave the page without any (and without the sign
    // script); the same for pins.
    cfg.markers.signs_show = false;
    cfg.markers.photos_show = false;
    // This photo has a place and would give a pin, so the empty list below can only come from the
    // switch.
    cfg.markers.photos = Json::parse(R"([{"lon": 11.0, "lat": 47.0}])");
    const Json d = markers_page_data(cfg, straight(11));
    EXPECT_EQ(d["signs"], Json::array());
    EXPECT_EQ(d["signsOn"], false);
    EXPECT_EQ(d["photoPins"], Json::array());
    // Pin size in the badge's 48 px, sign time scale at least one second.
    cfg.markers.photos_size_px = 96;
    cfg.markers.render_scale = 1.5;
    cfg.timing.duration_s = 0;
    // Both switches are still off here, yet the sizes are filled in: 96 px x 1.5 / 48 px = 3.0 for
    // the pins, and a duration of 0 s is raised to 1.
    const Json scaled = markers_page_data(cfg, straight(11));
    EXPECT_EQ(scaled["photoPinSize"], 3.0);
    EXPECT_EQ(scaled["signDuration"], 1);
    // Signs that scale with the zoom get 0.75 at this place, half the render scale of 1.5; the
    // others get the full 1.5.
    EXPECT_EQ(scaled["signIconSize"][4], Json::parse(R"(["case", ["get", "zoomScale"], 0.75, 1.5])"));
}

TEST(PageSigns, OutsideTextsCannotAddScript) {
    AnimatorConfig cfg;
    cfg.map.style = "offline";
    cfg.output.width = 320;
    cfg.output.height = 180;
    // An HTML parser ends a script element at the first closing tag, even inside a JavaScript
    // string. Written unescaped into the page data, this text would end the page's script and
    // start one of its own.
    const std::string evil = "</script><script>window.__pwned=1</script>";
    cfg.markers.signs = Json::array({{{"lon", 11.001}, {"lat", 47.0}, {"text", evil}, {"font", evil}, {"color", evil},
                              {"imageSrc", evil}}});
    cfg.markers.photos = Json::array({{{"lon", 11.001}, {"lat", 47.0}, {"path", evil}, {"name", evil}}});
    std::vector<gpx::TrackPoint> pts;
    std::vector<double> zeros;
    for (const auto& c : straight(11)) {
        gpx::TrackPoint p;
        p.lon = c[0];
        p.lat = c[1];
        pts.push_back(p);
        zeros.push_back(0.0);
    }
    const MapboxGlAssets lib = mapbox_gl_assets(lt::testing::source_dir() / "resources");
    const std::string html = _make_html(cfg, pts, zeros, zeros, {}, {11.0, 47.0, 11.005, 47.0}, lib);
    // Looks at the raw HTML and needs no browser, so this check also runs on machines where the
    // rest of the test is skipped.
    EXPECT_EQ(html.find("window.__pwned=1</script>"), std::string::npos);
    if (!fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL) || !lib.local) GTEST_SKIP() << "no browser";

    platform::BrowserOptions opts;
    // Lets Chromium draw WebGL in software, which the map needs on a machine without a GPU.
    opts.extra_args = {"--enable-unsafe-swiftshader"};
    platform::Browser browser(opts);
    platform::PageOptions po;
    po.width = cfg.output.width;
    po.height = cfg.output.height;
    po.log = logger::get_logger("test_markers_page");
    platform::Page page = browser.new_page(po);
    page.set_content(html);
    const std::string signs_ready = pages::global(pages::route::SIGNS_READY) + " === true";
    // Polls for at most 120 x 250 ms = 30 s and stops early once the flag is true. A page that
    // never gets ready leaves the loop too and fails the check after it.
    for (int i = 0; i < 120 && page.evaluate(signs_ready) != Json(true); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(page.evaluate(signs_ready), Json(true));
    // typeof gives "undefined" for a global that does not exist instead of throwing, so the check
    // works when the text has not run.
    EXPECT_EQ(page.evaluate("typeof window.__pwned"), "undefined");
    // The page's own scripts and no more.
    EXPECT_EQ(page.evaluate("document.scripts.length"), lt::testing::count_of(html, "<script"));
    // The text must arrive unchanged, which rules out a page builder that merely strips tags from
    // it.
    EXPECT_EQ(page.evaluate("__signs[0].text"), evil);
    // The sign drew its image and the layer is there, hidden until due.
    EXPECT_EQ(page.evaluate("map.hasImage('sign-img-0')"), Json(true));
    EXPECT_EQ(page.evaluate("!!map.getLayer('anim-signs-lyr')"), Json(true));
}

TEST(MarkersRender, PinsAndSignAppearWhenDue) {
    ASSERT_TRUE(vips_ready);
    lt::testing::TempDir dir;
    std::vector<std::array<double, 2>> line;
    for (int i = 0; i < 41; ++i) line.push_back({11.0 + 0.0005 * i, 47.0});
    lt::testing::write_track_gpx(dir / "t.gpx", line);
    AnimatorConfig cfg;
    cfg.job.gpx_path = (dir / "t.gpx").string();
    cfg.job.output_path = (dir / "m.mp4").string();
    cfg.map.style = "offline";
    cfg.output.width = 320;
    cfg.output.height = 180;
    cfg.output.fps = 4;
    cfg.timing.duration_s = 2;  // 8 frames; frame f shows point floor(f x 41 / 8)
    cfg.timing.hold_s = 0;
    cfg.camera.pitch = 0;
    cfg.camera.rotation = 0;
    // Pure blue has no red and falls outside both masks, so the track line cannot count as a pin
    // or a sign.
    cfg.line.color = "#0000ff";
    cfg.overlays.show = false;
    // Pins at points 30 (frame 6) and 35 (frame 7), the sign at point 25
    // (frame 5).
    cfg.markers.photos = Json::array({{{"lon", line[30][0]}, {"lat", 47.0}}, {{"lon", line[35][0]}, {"lat", 47.0}}});
    cfg.markers.signs = Json::array({{{"lon", line[25][0]}, {"lat", 47.0}, {"text", "Rast"}, {"color", "#ff00ff"}}});
    render(cfg);
    // By the formula above, frame 4 shows point 20 (20.5 rounded down), frame 5 point 25, frame 6
    // point 30 and frame 7 point 35. The sign is therefore due in frame 5 and the pins in frames 6
    // and 7.
    auto [pink4, magenta4] = marker_shares(cfg.job.output_path, 4, dir / "4.png");
    auto [pink5, magenta5] = marker_shares(cfg.job.output_path, 5, dir / "5.png");
    auto [pink6, magenta6] = marker_shares(cfg.job.output_path, 6, dir / "6.png");
    auto [pink7, magenta7] = marker_shares(cfg.job.output_path, 7, dir / "7.png");
    // A frame has 320 x 180 = 57600 pixels, so 0.0002 allows about 11 stray ones, while 0.001 asks
    // for more than 57.
    EXPECT_LT(magenta4, 0.0002);
    EXPECT_GT(magenta5, 0.001);
    // The sign has to stay after the track has passed it, not just flash in its own frame.
    EXPECT_GT(magenta7, 0.001);
    EXPECT_LT(pink5, 0.0002);
    EXPECT_GT(pink6, 0.0005);
    // The first badge is still on screen, so the second one must add at least half as much pink
    // again.
    EXPECT_GT(pink7, pink6 * 1.5) << "the second badge";
}
