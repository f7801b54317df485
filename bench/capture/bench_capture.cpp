// Frame-capture speed on the real headless browser: screenshots per second
// at the common output sizes, and the cost of the supersampling reduction.
// Prints one line per measurement; exits 1 when a floor is missed.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/media/capture.h"

using namespace lt::media;
using Clock = std::chrono::steady_clock;

namespace {

// The script sizes the canvas in device pixels, so supersampled grabs carry real detail. Each
// step() call adds one to f, which turns the hue by 1 degree and shifts the 200 squares 13 pixels
// right (wrapping at the canvas width), so successive grabs have different content.
const char* PAGE =
    "<html><body style='margin:0;background:linear-gradient(45deg,#235,#6a3,#fc2)'>"
    "<canvas id=c style='width:100vw;height:100vh'></canvas><script>"
    "const c=document.getElementById('c');c.width=innerWidth*devicePixelRatio;"
    "c.height=innerHeight*devicePixelRatio;const g=c.getContext('2d');let f=0;"
    "window.step=()=>{f++;for(let i=0;i<200;i++){g.fillStyle=`hsl(${(i*7+f)%360},60%,50%)`;"
    "g.fillRect((i*97+f*13)%c.width,(i*61)%c.height,40,40);}return f;};</script></body></html>";

// Opens its own page at the requested size and returns grabs per second of wall time. The timed
// loop includes the step() call before each grab, so the rate covers repainting as well as
// capturing.
double grabs_per_second(lt::platform::Browser& b, int w, int h, const std::string& format, int frames) {
    lt::platform::Page page = open_render_page(b, w, h, PAGE);
    FrameGrabSettings s;
    s.width = w;
    s.height = h;
    s.frame_format = format;
    page.evaluate("step()");
    _grab_frame(page, s);  // warm-up
    auto t0 = Clock::now();
    for (int i = 0; i < frames; ++i) {
        page.evaluate("step()");
        _grab_frame(page, s);
    }
    return frames / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
    auto browser = launch_browser();
    bool ok = true;
    struct Case {
        int w, h;
        const char* format;
        int frames;
        double floor;  // frames per second
    } cases[] = {
        {1280, 720, "jpeg", 30, 3.0},
        {1920, 1080, "jpeg", 30, 2.0},
        {1920, 1080, "png", 20, 1.0},
        {3840, 2160, "jpeg", 10, 0.3},
    };
    for (const auto& c : cases) {
        // Measured before the && below, so a case under its floor still leaves the later cases to
        // run and print.
        double fps = grabs_per_second(*browser, c.w, c.h, c.format, c.frames);
        std::printf("grab %dx%d %s: %.2f frames/s (floor %.2f)\n", c.w, c.h, c.format, fps, c.floor);
        ok = ok && fps >= c.floor;
    }

    // The reduction alone, on a 4K supersampled JPEG grab.
    lt::platform::Page page = open_render_page(*browser, 3840, 2160, PAGE);
    page.evaluate("step()");
    lt::platform::ScreenshotOptions shot;
    shot.quality = 92;
    std::string big = page.screenshot(shot);
    const int n = 10;
    auto t0 = Clock::now();
    // Works on one grab taken beforehand, so neither rendering nor capture is in the time. The
    // 4800x2700 in the printed line is fixed text, not read from the image; it corresponds to a
    // page scale of 1.25 (3840 * 1.25 = 4800).
    for (int i = 0; i < n; ++i) _downscale_frame(big, 3840, 2160, false, 92);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
    std::printf("downscale 4800x2700 -> 3840x2160 jpeg: %.1f ms/frame (ceiling 1500)\n", ms);
    ok = ok && ms <= 1500;

    t0 = Clock::now();
    // Reported for information: this figure has no limit and does not touch ok.
    for (int i = 0; i < n; ++i) _frame_black_ratio(big);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
    std::printf("black ratio of a 4800x2700 jpeg: %.1f ms\n", ms);
    return ok ? 0 : 1;
}
