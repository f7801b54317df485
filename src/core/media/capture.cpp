/*
 * Takes a render from browser launch to encoded frames. browser_geometry splits the output size
 * into a CSS viewport and a pixel density, and open_render_page creates the page with them.
 * _grab_frame then captures the page and, when supersampling is on, passes the picture to
 * _downscale_frame, which averages it down to the output size. The black test and the previews
 * work on encoded frame bytes alone and need no page. No state is kept between calls, so the grab
 * settings must name the same size the page was opened with.
 */
#include "core/media/capture.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/media/render_scale.h"
#include "platform/imaging/imaging.h"
#include "base/logger.h"
#include "base/error.h"
#include "base/text.h"
#include "base/token.h"

namespace lt::media {

namespace {

constexpr int DEFAULT_JPEG_QUALITY = 92;
constexpr int BLACK_THUMB = 192;
// Compared with "less than": a grey value of 11 is dark, 12 is not.
constexpr int BLACK_LEVEL = 12;
constexpr int PREVIEW_MAX = 1280;
constexpr int PREVIEW_QUALITY = 72;
// Frames go straight into the encoder; a light deflate keeps 4K PNGs cheap.
constexpr int FRAME_PNG_COMPRESSION = 1;

std::shared_ptr<spdlog::logger> render_log(std::shared_ptr<spdlog::logger> log) {
    return log ? log : logger::get_logger("animator.render");
}

// Area-averaging weights: output sample i covers the input interval
// [i·scale, (i+1)·scale); each input sample counts by its overlap.
struct Taps {
    // first[i] and count[i] give the run of input samples under output sample i. The weights of
    // all runs lie end to end, so readers walk them with one running pointer and must visit the
    // outputs in order.
    std::vector<int> first;
    std::vector<int> count;
    std::vector<float> weight;  // count[i] entries per output sample, in order
};

// Shrinking 3 samples to 2 gives a scale of 1.5: output 0 takes sample 0 at 0.667 and sample 1 at
// 0.333, output 1 takes sample 1 at 0.333 and sample 2 at 0.667. Each run's weights sum to 1, so
// brightness is kept. `out` must be above zero, as it is the divisor.
Taps area_taps(int in, int out) {
    Taps t;
    double scale = static_cast<double>(in) / out;
    t.first.resize(out);
    t.count.resize(out);
    for (int i = 0; i < out; ++i) {
        double a = i * scale, b = (i + 1) * scale;
        int lo = static_cast<int>(std::floor(a));
        // The small subtraction stops rounding noise from adding a sample: an end of 4.0000000001
        // would otherwise round up to 5. The minimum keeps the run inside the input.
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

// Both passes for B interleaved 8-bit bands; with alpha (B = 2 or 4) the
// colour is averaged premultiplied so transparent neighbours do not darken
// the edges of what is drawn.
template <int B>
void area_resample_pixels(const unsigned char* in, int in_w, int in_h, unsigned char* out, int out_w, int out_h) {
    // C counts the colour bands only; alpha, when present, is the last band.
    constexpr bool alpha = B == 2 || B == 4;
    constexpr int C = alpha ? B - 1 : B;
    const Taps tx = area_taps(in_w, out_w), ty = area_taps(in_h, out_h);
    // Result of the horizontal pass: already out_w wide but still in_h rows high. It stays in
    // floats so that rounding happens once, at the very end.
    std::vector<float> mid(static_cast<size_t>(out_w) * in_h * B);
    for (int y = 0; y < in_h; ++y) {
        const unsigned char* row = in + static_cast<size_t>(y) * in_w * B;
        float* dst = mid.data() + static_cast<size_t>(y) * out_w * B;
        // The horizontal weights are the same for every row, so the pointer starts over here.
        const float* w = tx.weight.data();
        for (int x = 0; x < out_w; ++x, dst += B) {
            float px[B] = {};
            const unsigned char* s = row + static_cast<size_t>(tx.first[x]) * B;
            for (int k = 0; k < tx.count[x]; ++k, ++w, s += B) {
                // With alpha, each colour counts by coverage times opacity, and the alpha band
                // sums the same factors.
                float a = alpha ? s[B - 1] * *w : *w;
                for (int c = 0; c < C; ++c) px[c] += s[c] * a;
                if (alpha) px[B - 1] += a;
            }
            // Colours are stored still multiplied by alpha; dividing before the vertical pass
            // would give transparent rows a full say in the colour.
            for (int c = 0; c < B; ++c) dst[c] = px[c];
        }
    }
    const size_t row_len = static_cast<size_t>(out_w) * B;
    std::vector<float> acc(row_len);
    const float* w = ty.weight.data();
    for (int y = 0; y < out_h; ++y) {
        std::fill(acc.begin(), acc.end(), 0.f);
        // Adds whole weighted rows, so memory is read in order rather than column by column.
        for (int k = 0; k < ty.count[y]; ++k, ++w) {
            const float* src = mid.data() + static_cast<size_t>(ty.first[y] + k) * row_len;
            const float wk = *w;
            for (size_t i = 0; i < row_len; ++i) acc[i] += src[i] * wk;
        }
        unsigned char* dst = out + static_cast<size_t>(y) * row_len;
        for (int x = 0; x < out_w; ++x) {
            float* p = acc.data() + static_cast<size_t>(x) * B;
            if (alpha) {
                // Divides the opacity back out. An opaque pixel of value 200 beside a transparent
                // black one, at equal weights, sums to 25500 with alpha 127.5 and gives 200 again,
                // where a plain mean would give 100. Zero alpha yields zero colour instead of a
                // division by zero.
                float a = p[B - 1];
                float inv = a > 0 ? 1.f / a : 0.f;
                for (int c = 0; c < C; ++c) p[c] *= inv;
            }
            for (int c = 0; c < B; ++c) {
                // Float sums can land slightly outside 0..255, and the cast needs a value in
                // range. Adding 0.5 then rounds to nearest, and 255.5 still truncates to 255.
                float v = std::clamp(p[c], 0.f, 255.f);
                dst[static_cast<size_t>(x) * B + c] = static_cast<unsigned char>(v + 0.5f);
            }
        }
    }
}

// The supersampling resolve: a box filter over exact pixel areas (cheaper
// than Lanczos, and the natural inverse of rendering at a higher density).
imaging::Pixels area_resample(imaging::Pixels img, int out_w, int out_h) {
    // Must come before the switch, whose default case treats the image as four bands.
    if (img.bands > 4) throw Error(Msg("render.image_unreadable", {{"reason", "more than 4 bands"}}));
    imaging::Pixels res;
    res.width = out_w;
    res.height = out_h;
    res.bands = img.bands;
    res.colour = img.colour;
    // size() depends on width, height and bands, so these are set before the buffer is allocated.
    res.data = std::shared_ptr<unsigned char[]>(new unsigned char[res.size()]);
    const unsigned char* in = img.data.get();
    unsigned char* out = res.data.get();
    switch (img.bands) {
        case 1: area_resample_pixels<1>(in, img.width, img.height, out, out_w, out_h); break;
        case 2: area_resample_pixels<2>(in, img.width, img.height, out, out_w, out_h); break;
        case 3: area_resample_pixels<3>(in, img.width, img.height, out, out_w, out_h); break;
        default: area_resample_pixels<4>(in, img.width, img.height, out, out_w, out_h); break;
    }
    return res;
}

}  // namespace

BrowserGeometry browser_geometry(int width, int height) {
    BrowserGeometry g;
    g.dsf = _render_dsf(width, height);
    g.ss = _render_ss(width, height);
    // Only dsf divides the output size; ss is left out, so supersampling adds pixels without
    // changing the page layout. With dsf 2 and ss 1.5, a width of 3840 gives 1920 CSS pixels and a
    // grab 5760 pixels wide.
    g.viewport_width = std::max(1, static_cast<int>(std::lround(width / g.dsf)));
    g.viewport_height = std::max(1, static_cast<int>(std::lround(height / g.dsf)));
    return g;
}

int _frame_jpeg_quality(std::optional<int> quality) {
    if (!quality || *quality == 0) return DEFAULT_JPEG_QUALITY;
    // Out-of-range values are pulled in: -5 becomes 1 and 150 becomes 100.
    return std::clamp(*quality, 1, 100);
}

bool _frame_is_jpeg(const FrameGrabSettings& s) {
    std::string fmt = to_lower(trim(s.frame_format));
    // Transparency overrides the format because JPEG has no alpha channel. An unknown format name
    // falls to PNG.
    return !s.transparent && (fmt.empty() || fmt == "jpeg");
}

std::unique_ptr<platform::Browser> launch_browser(std::shared_ptr<spdlog::logger> log,
                                                  const platform::BrowserOptions& opts) {
    // Resolved before the launch so that the success and failure paths both have a logger.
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
        throw;
    }
}

// The message filter holds its own copy of `secret`, since the returned options outlive the
// reference passed in.
platform::PageOptions render_page_options(int width, int height, std::shared_ptr<spdlog::logger> log,
                                          const std::string& secret) {
    log = render_log(std::move(log));
    BrowserGeometry g = browser_geometry(width, height);
    log->info("Playwright viewport={}x{} CSS · DSF={:.2f} · SSAA={:.2f} · output={}x{} device px", g.viewport_width,
              g.viewport_height, g.dsf, g.ss, width, height);
    platform::PageOptions o;
    o.width = g.viewport_width;
    o.height = g.viewport_height;
    o.device_scale_factor = g.device_scale_factor();
    o.log = log;
    // The page's messages may quote style and tile URLs with the token.
    o.message_filter = [secret](const std::string& text) { return redact_secrets(text, secret); };
    return o;
}

platform::Page open_render_page(platform::Browser& browser, int width, int height, const std::string& html,
                                std::shared_ptr<spdlog::logger> log, bool transparent, platform::Millis timeout) {
    platform::PageOptions o = render_page_options(width, height, std::move(log));
    o.timeout = timeout;
    platform::Page page = browser.new_page(o);
    // Set before the content loads, so the page does not first paint on an opaque background.
    if (transparent) page.set_transparent_background(true, timeout);
    page.set_content(html, timeout);
    return page;
}

std::string _grab_frame(platform::Page& page, const FrameGrabSettings& s) {
    bool jpeg = _frame_is_jpeg(s);
    int quality = _frame_jpeg_quality(s.jpeg_quality);
    // Applied at each grab, so the background follows these settings however the page was opened.
    page.set_transparent_background(s.transparent);
    platform::ScreenshotOptions shot;
    shot.format = jpeg ? platform::ImageFormat::jpeg : platform::ImageFormat::png;
    shot.quality = quality;
    std::string bytes = page.begin_frame_control() ? page.begin_frame(&shot).image : page.screenshot(shot);
    // An empty picture must return here, because _downscale_frame would throw on it. Without
    // supersampling the browser's own encoding is handed on untouched.
    if (bytes.empty() || _render_ss(s.width, s.height) <= 1.0) return bytes;
    // Supersampled: the grab stays JPEG even at 4K (a PNG grab costs many
    // times more); the second JPEG pass vanishes in the reduction.
    return _downscale_frame(bytes, s.width, s.height, s.transparent, jpeg ? quality : 0);
}

std::string _downscale_frame(const std::string& bytes, int width, int height, bool transparent, int jpeg_quality) {
    imaging::Pixels img = imaging::decode(bytes);
    // A picture already at the target size skips the averaging but is still encoded anew below.
    if (img.width != width || img.height != height) img = area_resample(std::move(img), width, height);
    // Tested before the quality, so a transparent frame keeps its alpha even when a JPEG quality
    // is given.
    if (transparent) return imaging::encode_png(img, FRAME_PNG_COMPRESSION);
    if (jpeg_quality > 0) return imaging::encode_jpeg(img, std::min(jpeg_quality, 100));
    return imaging::encode_png(img, FRAME_PNG_COMPRESSION);
}

double _frame_black_ratio(const std::string& bytes) {
    try {
        // Shrinking while decoding keeps the test cheap at 4K.
        const imaging::Pixels img = imaging::grey(imaging::thumbnail(bytes, BLACK_THUMB));
        if (img.empty()) return 0.0;
        const unsigned char* p = img.data.get();
        const size_t n = img.size();
        const size_t dark = static_cast<size_t>(std::count_if(p, p + n, [](unsigned char v) { return v < BLACK_LEVEL; }));
        return static_cast<double>(dark) / static_cast<double>(n);
    } catch (...) {
        // An unreadable frame gives the same 0 as one without dark pixels; callers cannot tell the
        // two apart.
        return 0.0;
    }
}

std::string _preview_jpeg(const std::string& bytes) {
    return imaging::encode_jpeg(imaging::thumbnail(bytes, PREVIEW_MAX), PREVIEW_QUALITY);
}

void push_preview(const std::string& bytes, const PreviewCallback& callback, std::shared_ptr<spdlog::logger> log) {
    // Without a listener the frame is not even decoded.
    if (!callback) return;
    try {
        // The callback runs inside the try as well, so a standard exception from it is logged and
        // does not stop the render.
        callback(base64_encode(_preview_jpeg(bytes)));
    } catch (const std::exception& e) {
        render_log(std::move(log))->debug("preview encode failed: {}", e.what());
    }
}

// Integer division: 60 fps gives 6 and 25 fps gives 2. Rates below 10 would give 0, so the minimum
// of 1 keeps the interval usable as a divisor.
int preview_interval(int fps) { return std::max(1, fps / 10); }

}  // namespace lt::media
