#pragma once
// The browser side shared by every renderer: launching the headless
// browser, opening a page at the render geometry, grabbing frames at the
// output size, the supersampling reduction, the unpainted-frame test and
// the small previews the render jobs show.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/media/job.h"
#include "platform/browser/browser.h"

namespace spdlog {
class logger;
}

namespace lt::media {

// Browser geometry of a render of width × height output pixels. Line widths
// and overlays are CSS pixels, so a 4K render looks like the 1080p live view
// at a higher density.
struct BrowserGeometry {
    double dsf = 1.0;         // _render_dsf
    double ss = 1.0;          // _render_ss (supersampling)
    int viewport_width = 1;   // CSS pixels
    int viewport_height = 1;
    double device_scale_factor() const { return dsf * ss; }
};
BrowserGeometry browser_geometry(int width, int height);

// What a frame grab needs from the render configuration.
struct FrameGrabSettings {
    int width = 1920;
    int height = 1080;
    bool transparent = false;
    std::string frame_format = "jpeg";  // "jpeg" or "png"; empty means jpeg
    std::optional<int> jpeg_quality;    // none or 0 means 92
};

// clamp(q, 1, 100); none or 0 gives 92.
int _frame_jpeg_quality(std::optional<int> quality);
// JPEG when opaque and the format is jpeg; PNG otherwise.
bool _frame_is_jpeg(const FrameGrabSettings& s);

// Starts the headless browser, logging the time it took or, on failure,
// the error and a hint to install the browser (then rethrows).
// `log` null: "animator.render".
std::unique_ptr<platform::Browser> launch_browser(std::shared_ptr<spdlog::logger> log = nullptr,
                                                  const platform::BrowserOptions& opts = {});

// Page options of a width × height render at the render geometry (logging
// the geometry line), with the page's console and errors logged on `log`
// after `secret` and every access_token value are redacted.
platform::PageOptions render_page_options(int width, int height, std::shared_ptr<spdlog::logger> log = nullptr,
                                          const std::string& secret = {});

// Opens a page with render_page_options and loads `html`, waiting for its
// load event.
platform::Page open_render_page(platform::Browser& browser, int width, int height, const std::string& html,
                                std::shared_ptr<spdlog::logger> log = nullptr, bool transparent = false,
                                platform::Millis timeout = platform::Millis(60000));

// The current frame, encoded, exactly s.width × s.height pixels. A page
// under begin-frame control draws one frame for it and returns that frame's
// picture; empty when that frame drew nothing.
std::string _grab_frame(platform::Page& page, const FrameGrabSettings& s);

// Re-encodes `bytes` at width × height (area-averaging when the size
// differs): PNG with alpha when transparent, else JPEG at `jpeg_quality`
// when above 0, else PNG. Throws lt::Error when the bytes do not decode.
std::string _downscale_frame(const std::string& bytes, int width, int height, bool transparent, int jpeg_quality);

// Fraction 0..1 of near-black pixels (luminance below 12) on a thumbnail of
// at most 192 × 192; 0 for an empty or undecodable image.
double _frame_black_ratio(const std::string& bytes);

// JPEG preview of a frame: within 1280 × 1280, never enlarged, RGB,
// quality 72. Throws lt::Error when the frame does not decode.
std::string _preview_jpeg(const std::string& bytes);

// Hands the Base64 text of _preview_jpeg to `callback` (when there is one);
// failures are logged at debug level and ignored.
void push_preview(const std::string& bytes, const PreviewCallback& callback,
                  std::shared_ptr<spdlog::logger> log = nullptr);
// Frames between previews: about ten per second of video.
int preview_interval(int fps);

}  // namespace lt::media
