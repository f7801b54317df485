/*
 * Gets the frames of a render out of a headless browser and turns them into encoded image bytes. A
 * caller launches the browser, opens a page whose viewport follows from the output size, and then
 * grabs frames from it; a supersampled grab is decoded, averaged down to the output size and
 * encoded again. Other helpers work on a finished frame, to measure how black it is or to make a
 * small preview. Image work runs through libvips, which is started by the first decode.
 */
#include "core/animator/capture.h"

#include <glib.h>
#include <spdlog/spdlog.h>
#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/animator/render_scale.h"
#include "core/logger/logger.h"
#include "core/util/error.h"
#include "core/util/text.h"

namespace lt::animator {

namespace {

constexpr int DEFAULT_JPEG_QUALITY = 92;
constexpr int BLACK_THUMB = 192;
// Grey values below this, on a scale of 0 to 255, count as black.
constexpr int BLACK_LEVEL = 12;
constexpr int PREVIEW_MAX = 1280;
constexpr int PREVIEW_QUALITY = 72;
// Frames go straight into the encoder; a light deflate keeps 4K PNGs cheap.
constexpr int FRAME_PNG_COMPRESSION = 1;

std::shared_ptr<spdlog::logger> render_log(std::shared_ptr<spdlog::logger> log) {
    return log ? log : logger::get_logger("animator.render");
}

// Threads may arrive here together and libvips is still started once. If the start throws, the
// flag stays unset and the next call tries again. The encoders don't call this themselves, as
// their images come from decode.
void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("lumotrek")) throw Error("libvips lässt sich nicht starten");
    });
}

// Decodes encoded image bytes. Pixels are read into memory at once so the
// result never refers to `bytes` (nor to a cached decode of another buffer
// that happened to sit at the same address).
vips::VImage decode(const std::string& bytes) {
    ensure_vips();
    if (bytes.empty()) throw Error("Leeres Bild");
    try {
        vips::VImage img = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
        return img.copy_memory();
    } catch (const vips::VError& e) {
        throw Error(std::string("Bild nicht lesbar: ") + trim(e.what()));
    }
}

std::string encode(const vips::VImage& img, const char* suffix, vips::VOption* opts) {
    void* buf = nullptr;
    size_t size = 0;
    try {
        img.write_to_buffer(suffix, &buf, &size, opts);
    } catch (const vips::VError& e) {
        throw Error(std::string("Bild nicht kodierbar: ") + trim(e.what()));
    }
    // The buffer belongs to this function after a successful write, so it is copied into the
    // string and then released with the matching GLib call.
    std::string out(static_cast<const char*>(buf), size);
    g_free(buf);
    return out;
}

std::string encode_png(const vips::VImage& img) {
    return encode(img, ".png", vips::VImage::option()->set("compression", FRAME_PNG_COMPRESSION));
}

std::string encode_jpeg(const vips::VImage& img, int quality, bool optimize) {
    return encode(img, ".jpg",
                  vips::VImage::option()->set("Q", quality)->set("optimize_coding", optimize)->set("strip", true));
}

// RGB without alpha, like dropping the alpha channel of a transparent grab.
vips::VImage to_rgb(vips::VImage img) {
    // Alpha has to go first: a grey image with alpha then has one band left and is expanded to
    // three by the colour conversion. Whatever still has more than three bands is cut to the first
    // three.
    if (img.has_alpha()) img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
    if (img.bands() < 3) img = img.colourspace(VIPS_INTERPRETATION_sRGB);
    if (img.bands() > 3) img = img.extract_band(0, vips::VImage::option()->set("n", 3));
    return img;
}

// Area-averaging weights: output sample i covers the input interval
// [i·scale, (i+1)·scale); each input sample counts by its overlap.
struct Taps {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weight;  // count[i] entries per output sample, in order
};

// Shrinking 3 samples to 2 gives a scale of 1.5. Output 0 takes sample 0 with weight 2/3 and
// sample 1 with 1/3; output 1 takes sample 1 with 1/3 and sample 2 with 2/3. The weights of one
// output add up to 1 apart from rounding, so brightness is kept. Both sizes must be positive.
Taps area_taps(int in, int out) {
    Taps t;
    double scale = static_cast<double>(in) / out;
    t.first.resize(out);
    t.count.resize(out);
    for (int i = 0; i < out; ++i) {
        double a = i * scale, b = (i + 1) * scale;
        int lo = static_cast<int>(std::floor(a));
        // The small margin absorbs rounding errors: an end of 3.0000000001 would otherwise round
        // up to 4 and pull in a sample with practically no weight. The limit keeps the last
        // interval inside the input.
        int hi = std::min(in, static_cast<int>(std::ceil(b - 1e-9)));
        t.first[i] = lo;
        t.count[i] = hi - lo;
        for (int k = lo; k < hi; ++k) {
            double w = std::min(b, k + 1.0) - std::max(a, static_cast<double>(k));
            t.weight.push_back(static_cast<float>(w / scale));
        }
    }
    return t;
}

// The supersampling resolve: a box filter over exact pixel areas. Alpha is
// averaged premultiplied so transparent neighbours do not darken edges.
vips::VImage area_resample(vips::VImage img, int out_w, int out_h) {
    // The loops below step through the pixels one byte per band, so any other sample format must
    // be converted first.
    if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
    const int in_w = img.width(), in_h = img.height(), bands = img.bands();
    const bool alpha = img.has_alpha();
    size_t size = 0;
    auto* raw = static_cast<unsigned char*>(img.write_to_memory(&size));
    std::unique_ptr<unsigned char, decltype(&g_free)> in(raw, &g_free);

    // The box filter splits into a horizontal and a vertical pass, so the work per pixel grows
    // with the sum of the two tap counts and not with their product.
    Taps tx = area_taps(in_w, out_w), ty = area_taps(in_h, out_h);
    // Horizontal pass into floats (premultiplied when there is alpha).
    std::vector<float> mid(static_cast<size_t>(out_w) * in_h * bands);
    std::vector<float> px(bands);
    for (int y = 0; y < in_h; ++y) {
        const unsigned char* row = in.get() + static_cast<size_t>(y) * in_w * bands;
        float* dst = mid.data() + static_cast<size_t>(y) * out_w * bands;
        // Restarts with each row because all rows share the horizontal weights. The vertical index
        // further down runs on through all output rows instead.
        size_t wi = 0;
        for (int x = 0; x < out_w; ++x) {
            std::fill(px.begin(), px.end(), 0.f);
            for (int k = 0; k < tx.count[x]; ++k, ++wi) {
                const unsigned char* s = row + static_cast<size_t>(tx.first[x] + k) * bands;
                float w = tx.weight[wi];
                if (alpha) {
                    // Colours are weighted by alpha in its 0 to 255 range, and the vertical pass
                    // divides by the averaged alpha. An opaque white pixel averaged equally with a
                    // transparent black one gives 32512.5 over 127.5, which is 255, so the edge
                    // stays white and only its alpha is halved.
                    float a = s[bands - 1] * w;
                    for (int c = 0; c < bands - 1; ++c) px[c] += s[c] * a;
                    px[bands - 1] += a;
                } else {
                    for (int c = 0; c < bands; ++c) px[c] += s[c] * w;
                }
            }
            std::copy(px.begin(), px.end(), dst + static_cast<size_t>(x) * bands);
        }
    }
    // Vertical pass into bytes.
    const size_t out_size = static_cast<size_t>(out_w) * out_h * bands;
    // Must come from the GLib allocator because the image built from it below takes ownership and
    // frees it that way.
    auto* out = static_cast<unsigned char*>(g_malloc(out_size));
    std::vector<float> acc(static_cast<size_t>(out_w) * bands);
    size_t wi = 0;
    for (int y = 0; y < out_h; ++y) {
        std::fill(acc.begin(), acc.end(), 0.f);
        for (int k = 0; k < ty.count[y]; ++k, ++wi) {
            const float* src = mid.data() + static_cast<size_t>(ty.first[y] + k) * out_w * bands;
            float w = ty.weight[wi];
            for (size_t i = 0; i < acc.size(); ++i) acc[i] += src[i] * w;
        }
        unsigned char* dst = out + static_cast<size_t>(y) * out_w * bands;
        for (int x = 0; x < out_w; ++x) {
            float* p = acc.data() + static_cast<size_t>(x) * bands;
            if (alpha) {
                float a = p[bands - 1];
                // Where the averaged alpha is 0 there is no colour to recover, and the test avoids
                // dividing zero by zero.
                for (int c = 0; c < bands - 1; ++c) p[c] = a > 0 ? p[c] / a : 0.f;
            }
            for (int c = 0; c < bands; ++c)
                dst[static_cast<size_t>(x) * bands + c] =
                    static_cast<unsigned char>(std::clamp(std::lround(p[c]), 0L, 255L));
        }
    }
    vips::VImage res = vips::VImage::new_from_memory_steal(out, out_size, out_w, out_h, bands, VIPS_FORMAT_UCHAR);
    // A raw buffer says nothing about its colour space, so that is carried over from the input for
    // the steps that follow.
    return res.copy(vips::VImage::option()->set("interpretation", img.interpretation()));
}

}  // namespace

// Divides the output size by the device scale factor, so a factor of 2 turns 1920 by 1080 into a
// viewport of 960 by 540. Rounding a tiny output could reach 0, hence the minimum of 1.
BrowserGeometry browser_geometry(int width, int height) {
    BrowserGeometry g;
    g.dsf = _render_dsf(width, height);
    g.ss = _render_ss(width, height);
    g.viewport_width = std::max(1, static_cast<int>(std::lround(width / g.dsf)));
    g.viewport_height = std::max(1, static_cast<int>(std::lround(height / g.dsf)));
    return g;
}

// A missing quality and 0 both mean the default; other values are limited, so -5 becomes 1 and 250
// becomes 100.
int _frame_jpeg_quality(std::optional<int> quality) {
    if (!quality || *quality == 0) return DEFAULT_JPEG_QUALITY;
    return std::clamp(*quality, 1, 100);
}

// JPEG has no alpha channel, so transparency overrides the requested format. An empty format
// counts as JPEG, and case and surrounding blanks don't matter.
bool _frame_is_jpeg(const FrameGrabSettings& s) {
    std::string fmt = to_lower(trim(s.frame_format));
    return !s.transparent && (fmt.empty() || fmt == "jpeg");
}

std::unique_ptr<platform::Browser> launch_browser(std::shared_ptr<spdlog::logger> log,
                                                  const platform::BrowserOptions& opts) {
    log = render_log(std::move(log));
    auto t0 = std::chrono::steady_clock::now();
    try {
        auto browser = std::make_unique<platform::Browser>(opts);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        log->info("Chromium gestartet in {:.1f}s", took.count());
        return browser;
    } catch (const std::exception& e) {
        log->error("Playwright/Chromium-Start fehlgeschlagen: {}", e.what());
        log->error("Der Headless-Browser fehlt oder startet nicht. Bitte in den Einstellungen den "
                   "Headless-Browser installieren (Linux: Paket chromium-headless-shell).");
        // Passes the original exception on with its type intact; the log lines above only add
        // advice for the user.
        throw;
    }
}

platform::Page open_render_page(platform::Browser& browser, int width, int height, const std::string& html,
                                std::shared_ptr<spdlog::logger> log, bool transparent, platform::Millis timeout) {
    log = render_log(std::move(log));
    BrowserGeometry g = browser_geometry(width, height);
    log->info("Playwright viewport={}x{} CSS · DSF={:.2f} · SSAA={:.2f} · output={}x{} device px", g.viewport_width,
              g.viewport_height, g.dsf, g.ss, width, height);
    platform::PageOptions o;
    o.width = g.viewport_width;
    o.height = g.viewport_height;
    o.device_scale_factor = g.device_scale_factor();
    o.log = log;
    o.timeout = timeout;
    platform::Page page = browser.new_page(o);
    if (transparent) page.set_transparent_background(true, timeout);
    page.set_content(html, timeout);
    return page;
}

std::string _grab_frame(platform::Page& page, const FrameGrabSettings& s) {
    bool jpeg = _frame_is_jpeg(s);
    int quality = _frame_jpeg_quality(s.jpeg_quality);
    // Set for each grab, so the result follows these settings and not whatever the page was opened
    // with.
    page.set_transparent_background(s.transparent);
    platform::ScreenshotOptions shot;
    shot.format = jpeg ? platform::ImageFormat::jpeg : platform::ImageFormat::png;
    shot.quality = quality;
    std::string bytes = page.screenshot(shot);
    // Without supersampling the browser's own bytes are the finished frame, which saves a decode
    // and a second encode.
    if (_render_ss(s.width, s.height) <= 1.0) return bytes;
    // Supersampled: the grab stays JPEG even at 4K (a PNG grab costs many
    // times more); the second JPEG pass vanishes in the reduction.
    return _downscale_frame(bytes, s.width, s.height, s.transparent, jpeg ? quality : 0);
}

// Transparency wins over the quality and gives PNG; otherwise a quality above 0 selects JPEG and 0
// selects PNG. An image that already has the target size skips the resampling but is still encoded
// again.
std::string _downscale_frame(const std::string& bytes, int width, int height, bool transparent, int jpeg_quality) {
    vips::VImage img = decode(bytes);
    if (img.width() != width || img.height() != height) img = area_resample(img, width, height);
    if (transparent) return encode_png(img);
    if (jpeg_quality > 0) return encode_jpeg(to_rgb(img), std::min(jpeg_quality, 100), false);
    return encode_png(img);
}

// Returns the share of near-black pixels from 0 to 1, about 0.5 for a frame with one black half.
// An empty or unreadable image gives 0, so callers can't tell a failed check from a bright frame.
double _frame_black_ratio(const std::string& bytes) {
    try {
        vips::VImage img = decode(bytes);
        if (img.width() <= 0 || img.height() <= 0) return 0.0;
        if (img.has_alpha()) img = img.extract_band(0, vips::VImage::option()->set("n", img.bands() - 1));
        img = img.colourspace(VIPS_INTERPRETATION_B_W);
        if (img.bands() > 1) img = img.extract_band(0);
        img = img.cast(VIPS_FORMAT_UCHAR);
        // Measures on a reduced copy that fits into 192 by 192, which bounds the work for large
        // frames. Smaller images are not enlarged.
        img = img.thumbnail_image(BLACK_THUMB,
                                  vips::VImage::option()->set("height", BLACK_THUMB)->set("size", VIPS_SIZE_DOWN));
        // 255 where near-black, 0 elsewhere: the mean is the fraction.
        vips::VImage dark = img < BLACK_LEVEL;
        return dark.avg() / 255.0;
    } catch (...) {
        return 0.0;
    }
}

std::string _preview_jpeg(const std::string& bytes) {
    // Stays outside the try block because decode already turns libvips errors into Error with its
    // own message.
    vips::VImage img = decode(bytes);
    try {
        // The longer side ends at 1280 at most and the proportions are kept: 3840 by 2160 becomes
        // 1280 by 720.
        img = img.thumbnail_image(PREVIEW_MAX,
                                  vips::VImage::option()->set("height", PREVIEW_MAX)->set("size", VIPS_SIZE_DOWN));
        return encode_jpeg(to_rgb(img), PREVIEW_QUALITY, false);
    } catch (const vips::VError& e) {
        throw Error(std::string("Vorschau nicht kodierbar: ") + trim(e.what()));
    }
}

// A preview must not stop the render, so standard exceptions from the encoding and from the
// callback itself end in a debug message. Without a callback nothing is decoded at all.
void push_preview(const std::string& bytes, const PreviewCallback& callback, std::shared_ptr<spdlog::logger> log) {
    if (!callback) return;
    try {
        callback(base64_encode(_preview_jpeg(bytes)));
    } catch (const std::exception& e) {
        render_log(std::move(log))->debug("preview encode failed: {}", e.what());
    }
}

// Number of frames from one preview to the next, for roughly ten per second of video: 30 fps gives
// 3 and 60 gives 6. Below 10 fps the division yields 0, so the minimum of 1 keeps the result
// usable as a divisor.
int preview_interval(int fps) { return std::max(1, fps / 10); }

}  // namespace lt::animator
