// The steps every map renderer takes around a grabbed frame: the log lines
// of the tile check, the black-frame defence and the video encoder
// settings.
#include "core/animator/map_capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <vips/vips8>

#include <filesystem>

#include "base/logger.h"
#include "platform/browser/provision.h"
#include "support/testing.h"

namespace lt::animator {
namespace {

const bool vips_ready = [] { return VIPS_INIT("test_map_capture") == 0; }();

// A PNG of one grey level.
std::string flat_png(int level) {
    vips::VImage img = vips::VImage::black(64, 36, vips::VImage::option()->set("bands", 3)) + level;
    img = img.cast(VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t size = 0;
    img.write_to_buffer(".png", &buf, &size);
    std::string out(static_cast<const char*>(buf), size);
    g_free(buf);
    return out;
}

TEST(MapCapture, TileRetryLinesCountFromTheConstant) {
    EXPECT_EQ(tiles_missing_line(TileLine::video, 7, 2), "Frame 7: Tiles fehlen, Retry 2/3 — warte 2 s …");
    EXPECT_EQ(tiles_missing_line(TileLine::tour, 12, 3), "Frame 12: Tiles fehlen, Retry 3/3 — warte 2s …");
}

TEST(MapCapture, EncoderSettingsFromTheConfiguration) {
    AnimatorConfig cfg;
    cfg.encoding = {"H265", 23, "png", 80, "slow"};
    cfg.output.fps = 25;
    const media::EncodeSettings e = encode_settings(cfg);
    EXPECT_EQ(e.codec, "h265");
    EXPECT_EQ(e.crf, 23);
    EXPECT_EQ(e.frame_format, "png");
    EXPECT_EQ(e.encoder_preset, "slow");
    EXPECT_EQ(e.fps, 25);
    EXPECT_FALSE(e.transparent_background);
    cfg.encoding.codec = "";
    EXPECT_EQ(encode_settings(cfg).codec, "h264");
}

// A picture stays black for two more grabs: the defence takes it again
// until it is not, logging each retry, and stops at the first good one;
// one that never comes right is given up after BLACK_RETRIES grabs.
TEST(MapCapture, BlackFrameDefenceRetriesUntilPainted) {
    ASSERT_TRUE(vips_ready);
    if (!std::filesystem::exists(platform::SYSTEM_HEADLESS_SHELL)) GTEST_SKIP() << "no browser";
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    auto log = logger::get_logger("test.map_capture");
    log->sinks().push_back(sink);
    media::ScaffoldOptions so;
    so.log = log;
    media::RenderScaffold run({}, so);
    media::PageSpec spec;
    spec.html = "<!DOCTYPE html><html><body></body></html>";
    spec.width = 64;
    spec.height = 36;
    spec.render_geometry = false;
    platform::Page& page = run.open_lane(spec).page();

    int grabs = 0;
    const auto line = [](int k, double black) { return "retry " + std::to_string(k) + " " + std::to_string(black); };
    std::string got = defend_black_frame(run, page, flat_png(0), line, [&] {
        ++grabs;
        return flat_png(grabs < 3 ? 0 : 200);
    });
    EXPECT_EQ(grabs, 3);
    EXPECT_EQ(got, flat_png(200));
    size_t retries = 0;
    for (const auto& l : sink->last_formatted()) retries += l.find("retry ") != std::string::npos;
    EXPECT_EQ(retries, 3u);

    grabs = 0;
    defend_black_frame(run, page, flat_png(0), line, [&] {
        ++grabs;
        return flat_png(0);
    });
    EXPECT_EQ(grabs, BLACK_RETRIES);
    // A good first picture is kept without a look at the map.
    grabs = 0;
    EXPECT_EQ(defend_black_frame(run, page, flat_png(128), line, [&] { return ++grabs, std::string(); }),
              flat_png(128));
    EXPECT_EQ(grabs, 0);
    log->sinks().pop_back();
}

}  // namespace
}  // namespace lt::animator
