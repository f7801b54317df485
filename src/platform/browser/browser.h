#pragma once
// A thin driver for Chromium's headless shell over its DevTools pipe
// (--remote-debugging-pipe). Every protocol method name and message shape is
// private to browser.cpp; callers see browsers, pages, script values and
// encoded screenshots only.
//
// Ownership: a Browser owns the child process, the reader thread and a
// temporary folder (profile and loaded page files). Destroying it (or
// close()) ends the browser and removes the folder on every path. A Page may
// outlive its Browser; its calls then fail with BrowserError.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace spdlog {
class logger;
}

namespace lt::platform {

// Launch failures, protocol errors, a browser that died or a call that ran
// out of time.
LT_DECLARE_ERROR(BrowserError);

// A script evaluated in the page threw; the message is the exception's text.
class PageScriptError : public BrowserError {
public:
    explicit PageScriptError(const std::string& message,
                             std::source_location where = std::source_location::current())
        : BrowserError(message, where) {}
    explicit PageScriptError(const ::lt::Msg& message, std::source_location where = std::source_location::current())
        : BrowserError(message, where) {}
};

// A call that got no answer within its time limit.
class BrowserTimeout : public BrowserError {
public:
    explicit BrowserTimeout(const std::string& message,
                            std::source_location where = std::source_location::current())
        : BrowserError(message, where) {}
    explicit BrowserTimeout(const ::lt::Msg& message, std::source_location where = std::source_location::current())
        : BrowserError(message, where) {}
};

// A wait given up because the page's interrupt test answered yes (see
// PageOptions::interrupt).
class CallInterrupted : public BrowserError {
public:
    explicit CallInterrupted(const std::string& message,
                             std::source_location where = std::source_location::current())
        : BrowserError(message, where) {}
    explicit CallInterrupted(const ::lt::Msg& message, std::source_location where = std::source_location::current())
        : BrowserError(message, where) {}
};

using Millis = std::chrono::milliseconds;
// Asked while a call waits; yes gives the call up.
using Interrupt = std::function<bool()>;
inline constexpr Millis DEFAULT_CALL_TIMEOUT{30000};

struct BrowserOptions {
    // Empty: the executable that find_browser_executable() reports.
    std::filesystem::path executable;
    // Added after the standard switches.
    std::vector<std::string> extra_args;
    // Lets page scripts fetch other file:// URLs (script and img tags work
    // without it). Off unless a page really needs to read local files.
    bool allow_file_access_from_files = false;
    // Time for the browser to start and answer its first message.
    Millis launch_timeout{30000};
    // The page draws only when told to (Page::begin_frame), and a drawn
    // frame can come back as the screenshot of that very frame. Only the
    // headless shell has it; for other browsers the switch is ignored (see
    // Browser::begin_frame_control).
    bool begin_frame_control = false;
    // Worker threads of the software rasteriser (SwiftShader) in the
    // browser's GPU process. 0: its own choice, one per CPU of the machine,
    // however few of them the process may use; idle workers that wait for
    // work by spinning then burn the cores the draw needs.
    int rasteriser_threads = 0;
};

struct PageOptions {
    int width = 800;                 // CSS viewport
    int height = 600;
    double device_scale_factor = 1.0;
    // Console messages ("page.console [{type}] {text}", info) and uncaught
    // page errors ("page.pageerror: {error}", error). Null: not logged.
    std::shared_ptr<spdlog::logger> log;
    // Applied to each logged message first (e.g. to hide secrets in URLs).
    std::function<std::string(const std::string&)> message_filter;
    Millis timeout = DEFAULT_CALL_TIMEOUT;
    // Asked about every 50 ms while any call of this page waits for the
    // browser (also a page load); a yes ends the call with CallInterrupted.
    // Called on the waiting thread.
    Interrupt interrupt;
};

enum class ImageFormat { jpeg, png };

struct ScreenshotOptions {
    ImageFormat format = ImageFormat::jpeg;
    int quality = 92;  // JPEG only, 1..100
    Millis timeout = DEFAULT_CALL_TIMEOUT;
};

// What one begin frame gave back.
struct BeginFrameResult {
    bool has_damage = false;  // something was drawn
    std::string image;        // the frame's encoded image, when one was asked for and drawn
};

namespace detail {
class Connection;
}

class Page {
public:
    Page(Page&&) noexcept;
    Page& operator=(Page&&) noexcept;
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    ~Page();  // closes the page's target; never throws

    // Loads `html` as the page's document (written to a file in the
    // browser's temporary folder so it may load other file:// resources) and
    // waits until its load event.
    void set_content(const std::string& html, Millis timeout = DEFAULT_CALL_TIMEOUT);
    // Navigates to `url` and waits until its load event.
    void navigate(const std::string& url, Millis timeout = DEFAULT_CALL_TIMEOUT);

    // Evaluates `expression`, awaiting a promise result; returns the value
    // as JSON (undefined and unserializable numbers become null). A thrown
    // exception becomes PageScriptError.
    Json evaluate(const std::string& expression, Millis timeout = DEFAULT_CALL_TIMEOUT);
    // Calls the page function `function_expr` (e.g. "window.__camPrep" or
    // "(a) => a.x") with `argument`, awaiting a promise result.
    Json call(const std::string& function_expr, const Json& argument,
              Millis timeout = DEFAULT_CALL_TIMEOUT);

    // Encoded image bytes of the viewport at the page's device scale factor.
    std::string screenshot(const ScreenshotOptions& opts = {});
    // Pages of a browser with begin-frame control: runs one frame of the
    // page (animation callbacks, layout, paint, compositing) and, with
    // `shot`, returns that frame's image. Without damage there is no image.
    BeginFrameResult begin_frame(const ScreenshotOptions* shot = nullptr);
    // True when the page draws only on begin_frame().
    bool begin_frame_control() const { return begin_frames_; }
    // Replaces the interrupt test of PageOptions.
    void set_interrupt(Interrupt interrupt) { interrupt_ = std::move(interrupt); }
    // With `on`, pages that paint no background of their own come out
    // transparent in PNG screenshots.
    void set_transparent_background(bool on, Millis timeout = DEFAULT_CALL_TIMEOUT);
    void set_viewport(int width, int height, double device_scale_factor,
                      Millis timeout = DEFAULT_CALL_TIMEOUT);

    int width() const { return width_; }
    int height() const { return height_; }
    double device_scale_factor() const { return dsf_; }

private:
    friend class Browser;
    Page(std::shared_ptr<detail::Connection> conn, std::string target_id, std::string session_id);
    Json send(const std::string& method, Json params, Millis timeout);
    void release() noexcept;

    std::shared_ptr<detail::Connection> conn_;
    std::string target_id_;
    std::string session_id_;
    int width_ = 0, height_ = 0;
    double dsf_ = 1.0;
    std::optional<bool> transparent_;
    Interrupt interrupt_;
    bool begin_frames_ = false;
};

class Browser {
public:
    // Starts the browser and waits for its first answer; throws BrowserError.
    explicit Browser(const BrowserOptions& opts = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    Page new_page(const PageOptions& opts);

    // Asks the browser to quit, kills it when it has not ended within about
    // 3 s, and removes the temporary folder. Safe to call twice.
    void close();

    pid_t pid() const;
    // False once the browser process has ended or close() ran.
    bool alive() const;
    // The temporary folder holding the profile and the page files.
    std::filesystem::path temp_dir() const;
    const std::filesystem::path& executable() const { return executable_; }
    // Product text the browser reports ("HeadlessChrome/120.0...").
    const std::string& product() const { return product_; }
    // True when its pages draw only on Page::begin_frame(): asked for, and
    // the browser has it (checked at launch).
    bool begin_frame_control() const { return begin_frames_; }

private:
    std::shared_ptr<detail::Connection> conn_;
    std::filesystem::path executable_;
    std::string product_;
    bool begin_frames_ = false;
};

// Writes the software rasteriser's settings file (SwiftShader.ini) into
// `folder`, asking for `threads` worker threads. False when it cannot be
// written.
bool write_rasteriser_settings(const std::filesystem::path& folder, int threads);

// SwiftShader reads its settings file from the working folder at its start,
// and the browser's GL layer (ANGLE) moves the working folder to the
// browser's own folder just then. So the settings go into `folder`, made a
// stand-in for the browser's folder: the executable hard-linked (the
// browser finds its folder from its resolved path), everything beside it
// linked. Returns the stand-in executable, or an empty path when the folder
// cannot be made so (another file system, a browser the user may not link);
// nothing is left behind then.
std::filesystem::path rasteriser_shell(const std::filesystem::path& folder,
                                       const std::filesystem::path& executable, int threads);

// True when `executable` can run with begin-frame control (the headless
// shell; not a full Chromium binary).
bool supports_begin_frame_control(const std::filesystem::path& executable);

// Removes the browser temporary folders ("lt_browser_*") in `temp_dir` whose
// owner and browser processes have all ended, as a crash leaves them, and
// folders without owner record older than `unowned_age`. Folders of other
// users and of running processes stay. Returns how many were removed.
// Browser's constructor runs it once per process on the temporary folder.
size_t remove_stale_browser_folders(const std::filesystem::path& temp_dir,
                                    std::chrono::seconds unowned_age = std::chrono::seconds(3600));

// Removes the browser temporary folders in `temp_dir` that this process
// made, for a process that ends at once after killing its browsers (their
// workers get no chance to clean up). Returns how many were removed.
size_t remove_own_browser_folders(const std::filesystem::path& temp_dir);

// True for a full Chromium binary, which needs --headless=new; the
// headless shell is headless by nature.
bool needs_headless_switch(const std::filesystem::path& executable);

// The command line the driver starts: executable and switches (without the
// pipe, which is fixed). Exposed so tests can check what is passed.
std::vector<std::string> browser_command_line(const std::filesystem::path& executable,
                                              const std::filesystem::path& profile_dir,
                                              const BrowserOptions& opts);

}  // namespace lt::platform
