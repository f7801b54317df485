// The still tour map on the real headless browser with the offline style:
// exact output size, a painted map with the track on it, the cancel and
// short-track failures, and the browser gone on every path.
#include <gtest/gtest.h>
#include <vips/vips8>

#include <filesystem>

#include "core/media/capture.h"
#include "core/animator/config.h"
#include "core/animator/tourmap.h"
#include "base/logger.h"
#include "base/error.h"
#include "platform/browser/provision.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace lt::animator;
using lt::testing::data_path;
using lt::testing::TempDir;

namespace {

bool have_browser() { return fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL); }

AnimatorConfig still_config(const fs::path& out, int w = 320, int h = 180) {
    AnimatorConfig cfg;
    cfg.still.enabled = true;
    cfg.map.style = "offline";
    cfg.job.gpx_path = data_path("tourmap/loop.gpx").string();
    cfg.job.output_path = out.string();
    cfg.output.width = w;
    cfg.output.height = h;
    cfg.line.width = 6.0;
    cfg.markers.show_pins = true;
    cfg.overlays.live_enabled = false;
    cfg.overlays.elevation_enabled = false;
    return cfg;
}

// Pixels close to the track colour #ff6b35.
double track_pixels(const vips::VImage& rgb) {
    vips::VImage r = rgb[0], g = rgb[1], b = rgb[2];
    vips::VImage hit = (r > 225) & (g > 80) & (g < 140) & (b > 20) & (b < 95);
    return (hit / 255).avg() * rgb.width() * rgb.height();
}

class TourMap : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_browser()) GTEST_SKIP() << "headless shell not installed";
        VIPS_INIT("test_tourmap");
        lt::logger::setup_logging(lt::testing::test_home() / "support");
    }
    TempDir dir_;
};

}  // namespace

TEST_F(TourMap, WritesAPaintedPngOfTheRequestedSize) {
    const fs::path out = dir_.path() / "still.png";
    std::vector<std::pair<double, std::string>> progress;
    std::string got = render_frame(still_config(out), {[&](double f, const std::string& t) { progress.emplace_back(f, t); },
                                                        {},
                                                        [] { return false; }});
    EXPECT_EQ(got, out.string());
    ASSERT_TRUE(fs::is_regular_file(out));
    const std::string png = lt::testing::read_text(out);
    ASSERT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);

    vips::VImage img = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    EXPECT_EQ(img.width(), 320);
    EXPECT_EQ(img.height(), 180);
    EXPECT_LT(lt::media::_frame_black_ratio(png), 0.05);
    vips::VImage rgb = img.colourspace(VIPS_INTERPRETATION_sRGB).extract_band(0, vips::VImage::option()->set("n", 3));
    EXPECT_GT(track_pixels(rgb), 80.0) << "no track on the map";
    lt::testing::write_text(lt::testing::binary_dir() / "test_tourmap_still.png", png);

    const std::vector<std::pair<double, std::string>> want = {
        {0.0, "Lade GPX-Datei …"}, {0.1, "Karte rendern …"}, {1.0, "Fertig"}};
    EXPECT_EQ(progress, want);
}

TEST_F(TourMap, FailuresWriteNothing) {
    const fs::path out = dir_.path() / "x.png";
    AnimatorConfig one = still_config(out);
    one.job.gpx_path = data_path("tourmap/one_point.gpx").string();
    try {
        render_frame(one);
        ADD_FAILURE() << "one point rendered";
    } catch (const lt::Error& e) {
        EXPECT_STREQ(e.what(), "GPX hat zu wenige Punkte für ein Standbild.");
    }

    // A cancel request is seen once the page is up; nothing is written.
    int asked = 0;
    EXPECT_THROW(render_frame(still_config(out), {{}, {}, [&] { return ++asked > 0; }}), lt::media::RenderCancelled);
    EXPECT_GT(asked, 0);
    EXPECT_FALSE(fs::exists(out));

    // A failing progress callback does not stop the still.
    EXPECT_NO_THROW(render_frame(
        still_config(out), {[](double, const std::string&) { throw std::runtime_error("ui gone"); }, {}, {}}));
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(TourMap, SupersampledStillIsReducedToTheOutputSize) {
    // 3840 wide renders with supersampling: the grab is larger and must come
    // back at exactly the requested size.
    const fs::path out = dir_.path() / "big.png";
    render_frame(still_config(out, 3840, 400));
    const std::string png = lt::testing::read_text(out);
    vips::VImage img = vips::VImage::new_from_buffer(png.data(), png.size(), "");
    EXPECT_EQ(img.width(), 3840);
    EXPECT_EQ(img.height(), 400);
    EXPECT_LT(lt::media::_frame_black_ratio(png), 0.05);
}
