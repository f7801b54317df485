/*
 * Exercises the step from browser page to encoded frame: viewport geometry, settings rules, size
 * reduction, black detection, previews and the browser launch. Image tests build pictures with
 * known samples, encode them, hand the bytes to the function under test and decode the result to
 * look at its pixels. They run in a fixture that starts libvips first. Log expectations read an
 * in-memory sink, and the last test drives a real headless browser through launch, page and grab,
 * or skips if there is none.
 */
#include "core/media/capture.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <vips/vips8>

#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "platform/browser/provision.h"

using namespace lt::media;
using vips::VImage;

namespace {

// The static initialiser runs VIPS_INIT once per process although SetUp calls this before each
// fixture test. A failed ASSERT here is fatal within SetUp, so gtest does not run the test body on
// an unstarted library.
void init_vips() {
    static bool done = [] { return VIPS_INIT("test_capture") == 0; }();
    ASSERT_TRUE(done);
}

VImage decode(const std::string& bytes) {
    // libvips neither copies the buffer nor decodes it at once. copy_memory() forces the whole
    // decode now, which is needed because callers pass temporary strings that are gone after the
    // statement.
    return VImage::new_from_buffer(bytes.data(), bytes.size(), "").copy_memory();
}

std::string encode(const VImage& img, const char* suffix) {
    void* buf = nullptr;
    size_t size = 0;
    img.write_to_buffer(suffix, &buf, &size);
    std::string out(static_cast<const char*>(buf), size);
    // write_to_buffer allocates with GLib, so the memory must go back through g_free once the
    // string holds its copy.
    g_free(buf);
    return out;
}

// A uniform image of `bands` bands with every sample set to `value`.
VImage flat(int w, int h, int bands, double value) {
    // Adding a constant turns the samples into floats, hence the cast back to 8 bits before
    // encoding.
    VImage img = VImage::black(w, h, VImage::option()->set("bands", bands)) + value;
    return img.cast(VIPS_FORMAT_UCHAR);
}

// An 8-bit image from explicit samples (row-major, interleaved bands).
VImage from_samples(int w, int h, int bands, std::vector<unsigned char> samples) {
    // The "steal" constructor takes ownership and later releases the block with g_free, so it must
    // get GLib memory and not the vector's own storage. The sample count has to be w * h * bands.
    void* copy = g_memdup2(samples.data(), samples.size());
    return VImage::new_from_memory_steal(copy, samples.size(), w, h, bands, VIPS_FORMAT_UCHAR);
}

bool is_jpeg(const std::string& b) { return b.size() > 3 && b.compare(0, 3, "\xFF\xD8\xFF") == 0; }
bool is_png(const std::string& b) { return b.size() > 4 && b.compare(0, 4, "\x89PNG") == 0; }

struct LogCapture {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    // Initialised from `sink`, so `sink` must stay declared before it.
    std::shared_ptr<spdlog::logger> log = std::make_shared<spdlog::logger>("test.render", sink);
    LogCapture() {
        // Reduces each line to level and text, such as "info Chromium gestartet in ...", so
        // prefixes match without a time stamp or logger name.
        sink->set_pattern("%l %v");
        log->set_level(spdlog::level::trace);
    }
    bool has_prefix(const std::string& prefix) const {
        for (const auto& l : sink->last_formatted())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override { init_vips(); }
};

}  // namespace

TEST(CaptureGeometry, ViewportAndScaleFollowOutputSize) {
    struct Case {
        int w, h, vw, vh;
        double factor, ss;
    } cases[] = {
        {1920, 1080, 1920, 1080, 1.0, 1.0},
        {2560, 1440, 1920, 1080, 4.0 / 3.0, 1.0},
        {3840, 2160, 1920, 1080, 2.5, 1.25},
        {1080, 1920, 1080, 1920, 1.0, 1.0},
        {640, 360, 640, 360, 1.0, 1.0},
        {1, 1, 1, 1, 1.0, 1.0},
        // Long thin videos keep a viewport the map can fit a track into.
        {8192, 16, 4096, 8, 2.5, 1.25},
        {16, 8192, 8, 4096, 2.5, 1.25},
        {4000, 16, 2000, 8, 2.5, 1.25},
        {8192, 64, 1920, 15, 8192 / 1920.0 * 1.25, 1.25},
    };
    // Worked example: 3840x2160 gets a 1920x1080 viewport at factor 2.5, so the screenshot is 4800
    // wide, which is 3840 * 1.25. At 8192x16 a 1920 wide viewport would be only 3.75 high; the
    // expected viewport therefore grows to 4096x8.
    for (const auto& c : cases) {
        BrowserGeometry g = browser_geometry(c.w, c.h);
        EXPECT_EQ(g.viewport_width, c.vw) << c.w << "x" << c.h;
        EXPECT_EQ(g.viewport_height, c.vh) << c.w << "x" << c.h;
        EXPECT_NEAR(g.device_scale_factor(), c.factor, 1e-9) << c.w << "x" << c.h;
        EXPECT_EQ(g.ss, c.ss);
        // The screenshot is the output size, times ss.
        EXPECT_NEAR(g.viewport_width * g.device_scale_factor(), c.w * c.ss, 0.5);
    }
}

TEST(CaptureSettings, QualityAndFormatRules) {
    struct Q {
        std::optional<int> in;
        int want;
    } qs[] = {{std::nullopt, 92}, {0, 92}, {150, 100}, {-5, 1}, {1, 1}, {75, 75}};
    // Zero counts as "not set" and gives 92, while other values are clamped to 1..100: 150 becomes
    // 100 and -5 becomes 1.
    for (const auto& q : qs) EXPECT_EQ(_frame_jpeg_quality(q.in), q.want);

    struct F {
        const char* format;
        bool transparent;
        bool jpeg;
    } fs[] = {{"jpeg", false, true}, {"JPEG", false, true}, {"", false, true},
              {"png", false, false}, {"jpeg", true, false}, {"webp", false, false}};
    // JPEG has no alpha channel, so transparency overrides the format. An empty format means JPEG,
    // case is ignored, and an unknown name such as webp ends up as PNG.
    for (const auto& f : fs) {
        FrameGrabSettings s;
        s.frame_format = f.format;
        s.transparent = f.transparent;
        EXPECT_EQ(_frame_is_jpeg(s), f.jpeg) << f.format << " transparent=" << f.transparent;
    }
    // The interval is a tenth of the argument, but at least 1: 5 would otherwise come out below
    // one.
    EXPECT_EQ(preview_interval(30), 3);
    EXPECT_EQ(preview_interval(60), 6);
    EXPECT_EQ(preview_interval(5), 1);
}

TEST_F(CaptureTest, SupersampledJpegFrameReducesToOutputSize) {
    // 4800x2700 is 3840x2160 times the supersampling of 1.25, the screenshot size a 4K output
    // produces.
    std::string in = encode(flat(4800, 2700, 3, 90), ".jpg");
    std::string out = _downscale_frame(in, 3840, 2160, false, 92);
    ASSERT_TRUE(is_jpeg(out));
    VImage img = decode(out);
    EXPECT_EQ(img.width(), 3840);
    EXPECT_EQ(img.height(), 2160);
    EXPECT_NEAR(img.avg(), 90, 2);
}

TEST_F(CaptureTest, ReductionAveragesExactPixelAreas) {
    // Five columns to four: each output column covers 1.25 input columns.
    // A triangle or Lanczos kernel would give other values.
    VImage stripes = from_samples(5, 1, 1, {0, 255, 0, 255, 0});
    // Quality 0 selects PNG for an opaque frame. Being lossless, it lets the samples below be
    // compared exactly.
    VImage out = decode(_downscale_frame(encode(stripes, ".png"), 4, 1, false, 0));
    ASSERT_EQ(out.width(), 4);
    // Column 0 covers input 0 and a quarter of input 1: 255 * 0.25 / 1.25 = 51. Column 1 covers
    // three quarters of input 1 and half of input 2: 255 * 0.75 / 1.25 = 153. The other two mirror
    // these.
    std::vector<int> want = {51, 153, 153, 51};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out.getpoint(x, 0)[0], want[x]) << "column " << x;

    // An integer factor is a plain box mean.
    VImage block = from_samples(2, 2, 1, {0, 100, 200, 100});
    EXPECT_EQ(decode(_downscale_frame(encode(block, ".png"), 1, 1, false, 0)).getpoint(0, 0)[0], 100);
}

TEST_F(CaptureTest, TransparentReductionKeepsAlphaAndEdgeColour) {
    // An opaque red pixel beside a fully transparent black one: averaged
    // premultiplied, the result is half-transparent red, not dark red.
    VImage edge = from_samples(2, 1, 4, {255, 0, 0, 255, 0, 0, 0, 0});
    std::string out = _downscale_frame(encode(edge, ".png"), 1, 1, true, 92);
    ASSERT_TRUE(is_png(out));
    VImage img = decode(out);
    ASSERT_EQ(img.bands(), 4);
    auto px = img.getpoint(0, 0);
    EXPECT_EQ(px[0], 255);
    // The mean alpha is 127.5, so rounding either way is accepted. Red is 127.5 premultiplied, and
    // dividing by the half alpha brings it back to 255.
    EXPECT_NEAR(px[3], 128, 1);
}

TEST_F(CaptureTest, OutputFormatFollowsFlags) {
    std::string png = encode(flat(8, 6, 4, 200), ".png");
    struct Case {
        bool transparent;
        int quality;
        bool want_jpeg;
        int bands;
    } cases[] = {{false, 80, true, 3}, {false, 0, false, 4}, {true, 80, false, 4}};
    // The source already has the output size, so only the encoding choice is under test: JPEG
    // drops the fourth band, while quality 0 or transparency gives PNG with the band kept, even
    // when a quality of 80 is passed.
    for (const auto& c : cases) {
        std::string out = _downscale_frame(png, 8, 6, c.transparent, c.quality);
        EXPECT_EQ(is_jpeg(out), c.want_jpeg);
        EXPECT_EQ(is_png(out), !c.want_jpeg);
        VImage img = decode(out);
        EXPECT_EQ(img.width(), 8);
        EXPECT_EQ(img.bands(), c.bands);
    }
    EXPECT_THROW(_downscale_frame("not an image", 8, 6, false, 92), lt::Error);
}

TEST_F(CaptureTest, BlackRatio) {
    VImage half = flat(400, 200, 3, 255);
    half = half.insert(flat(200, 200, 3, 0), 0, 0);
    struct Case {
        const char* name;
        std::string bytes;
        double want;
    } cases[] = {
        {"all black", encode(flat(640, 360, 3, 0), ".png"), 1.0},
        {"all white", encode(flat(640, 360, 3, 255), ".png"), 0.0},
        {"left half black", encode(half, ".png"), 0.5},
        {"just below the level", encode(flat(50, 50, 1, 11), ".png"), 1.0},
        {"at the level", encode(flat(50, 50, 1, 12), ".png"), 0.0},
        {"black jpeg", encode(flat(4800, 2700, 3, 0), ".jpg"), 1.0},
        {"undecodable", std::string("\xFF\xD8\xFFgarbage", 10), 0.0},
        {"empty", std::string(), 0.0},
    };
    // The limit is exclusive: a sample of 11 is black, 12 is not. Bytes that cannot be decoded
    // count as "not black" and do not throw, unlike in _downscale_frame.
    for (const auto& c : cases) EXPECT_NEAR(_frame_black_ratio(c.bytes), c.want, 0.02) << c.name;
}

TEST_F(CaptureTest, FreshBytesInAReusedBufferAreDecodedAgain) {
    // Renderers reuse their frame buffer; a decode cached by address would
    // report the previous frame.
    std::string black = encode(flat(64, 64, 3, 0), ".png[compression=0]");
    std::string white = encode(flat(64, 64, 3, 255), ".png[compression=0]");
    // Without compression the size depends on the dimensions and not on the content. Equal sizes
    // let the memcpy below replace the picture while address and length stay the same.
    ASSERT_EQ(black.size(), white.size());
    std::string buf = black;
    EXPECT_NEAR(_frame_black_ratio(buf), 1.0, 1e-9);
    std::memcpy(buf.data(), white.data(), white.size());
    EXPECT_NEAR(_frame_black_ratio(buf), 0.0, 1e-9);
}

TEST_F(CaptureTest, PreviewSizesAndEncoding) {
    struct Case {
        VImage src;
        int w, h;
    } cases[] = {
        {flat(4800, 2700, 3, 120), 1280, 720},
        {flat(640, 360, 3, 120), 640, 360},
        {flat(1080, 1920, 4, 120), 720, 1280},
        {flat(300, 200, 1, 120), 300, 200},
    };
    for (const auto& c : cases) {
        std::string got;
        // The long side is capped at 1280 and smaller pictures are not enlarged: 1080x1920 becomes
        // 720x1280, 300x200 stays. `got` is read right after the call, so the callback must have
        // run before push_preview returns.
        push_preview(encode(c.src, ".png"), [&](const std::string& b64) { got = b64; });
        std::string jpeg = lt::base64_decode(got);
        ASSERT_TRUE(is_jpeg(jpeg)) << c.src.width() << "x" << c.src.height();
        VImage img = decode(jpeg);
        EXPECT_EQ(img.width(), c.w);
        EXPECT_EQ(img.height(), c.h);
        EXPECT_EQ(img.bands(), 3);
    }
}

TEST_F(CaptureTest, PreviewFailureIsLoggedAndSwallowed) {
    LogCapture cap;
    bool called = false;
    EXPECT_NO_THROW(push_preview("garbage", [&](const std::string&) { called = true; }, cap.log));
    EXPECT_FALSE(called);
    EXPECT_TRUE(cap.has_prefix("debug preview encode failed: "));
    EXPECT_NO_THROW(push_preview(encode(flat(8, 8, 3, 0), ".png"), nullptr, cap.log));
}

TEST_F(CaptureTest, LaunchFailureIsLoggedAndRethrown) {
    LogCapture cap;
    lt::platform::BrowserOptions opts;
    // This program starts but exits at once with a failure status, so the launch fails after the
    // process was created and not because the file is absent.
    opts.executable = "/bin/false";
    EXPECT_THROW(launch_browser(cap.log, opts), lt::platform::BrowserError);
    auto lines = cap.sink->last_formatted();
    // Exactly two lines: the failure itself, then one that names the browser package. The logger
    // runs at trace level, so an additional message would break the count.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("error Playwright/Chromium-Start fehlgeschlagen: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("error ", 0), 0u);
    EXPECT_NE(lines[1].find("chromium-headless-shell"), std::string::npos);
}

// One real browser for the grab paths: a 4K render must hand on frames of
// exactly the output size after supersampling, and a PNG render at 1080p
// must come through untouched.
TEST_F(CaptureTest, GrabFramesFromRealPage) {
    if (!lt::platform::check_browser().browser_present) GTEST_SKIP() << "no headless browser";
    LogCapture cap;
    auto browser = launch_browser(cap.log);
    EXPECT_TRUE(cap.has_prefix("info Chromium gestartet in "));
    const std::string html = "<html><body style='margin:0;background:rgb(0,128,255)'></body></html>";

    lt::platform::Page page4k = open_render_page(*browser, 3840, 2160, html, cap.log);
    // The logged DSF is the plain output ratio, 3840 / 1920 = 2.00, with the supersampling listed
    // separately. The page itself is rendered at their product, 2.5.
    EXPECT_TRUE(cap.has_prefix(
        "info Playwright viewport=1920x1080 CSS · DSF=2.00 · SSAA=1.25 · output=3840x2160 device px"));
    FrameGrabSettings s4k;
    s4k.width = 3840;
    s4k.height = 2160;
    std::string frame = _grab_frame(page4k, s4k);
    ASSERT_TRUE(is_jpeg(frame));
    VImage img = decode(frame);
    EXPECT_EQ(img.width(), 3840);
    EXPECT_EQ(img.height(), 2160);
    auto px = img.getpoint(100, 100);
    // The tolerance of 6 absorbs the JPEG colour loss.
    EXPECT_NEAR(px[0], 0, 6);
    EXPECT_NEAR(px[1], 128, 6);
    EXPECT_NEAR(px[2], 255, 6);
    EXPECT_LT(_frame_black_ratio(frame), 0.01);

    lt::platform::Page page_hd = open_render_page(*browser, 1920, 1080, html, cap.log);
    FrameGrabSettings png;
    png.frame_format = "png";
    std::string shot = _grab_frame(page_hd, png);
    ASSERT_TRUE(is_png(shot));
    VImage hd = decode(shot);
    EXPECT_EQ(hd.width(), 1920);
    EXPECT_EQ(hd.height(), 1080);

    // Transparent frames are PNG with the empty page left clear.
    lt::platform::Page page_tr = open_render_page(
        *browser, 320, 180, "<html><body style='margin:0'></body></html>", cap.log, true);
    // Transparency is requested twice: the page was opened with the flag set, and the grab
    // settings carry it as well.
    FrameGrabSettings tr;
    tr.width = 320;
    tr.height = 180;
    tr.transparent = true;
    VImage clear = decode(_grab_frame(page_tr, tr));
    ASSERT_EQ(clear.bands(), 4);
    EXPECT_EQ(clear.getpoint(10, 10)[3], 0);
}
