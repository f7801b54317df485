#pragma once
// The scaffold every renderer runs in (route video, tour map, elevation
// video). It owns what a render holds for its duration and guarantees that
// every way out (success, failure, cancel) releases it:
//   - progress reports (a failing callback never stops a render);
//   - the cancel test, asked by every wait: sleeps, polls and each call
//     into the browser, so a cancel ends the render within a fraction of a
//     second whatever it is waiting for;
//   - one or more lanes, each a browser with its page and, once started,
//     its encoder at a lower CPU priority;
//   - previews, made on their own lower-priority thread;
//   - temporary files (segments of a split render).
// What differs between renderers (the page, the frame plan, how a frame is
// drawn) stays in the renderer.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/media/frame_pipe.h"
#include "core/media/job.h"
#include "core/media/preview.h"
#include "platform/browser/browser.h"

namespace spdlog {
class logger;
}

namespace lt::media {

using Millis = std::chrono::milliseconds;

// The page a lane opens.
struct PageSpec {
    std::string html;
    int width = 1920;  // output pixels
    int height = 1080;
    // Map pages render at the render geometry (device scale factor and
    // supersampling); other pages exactly at width × height, scale 1.
    bool render_geometry = true;
    bool transparent = false;
    // Ask for begin-frame control (falls back to a freely drawing page
    // where the browser lacks it).
    bool begin_frames = false;
    // The software rasteriser's worker threads (BrowserOptions); 0 leaves
    // it its own choice.
    int rasteriser_threads = 0;
    Millis load_timeout{60000};
};

class RenderScaffold;

// One browser with its page and, once started, its encoder.
class RenderLane {
public:
    ~RenderLane();
    RenderLane(const RenderLane&) = delete;
    RenderLane& operator=(const RenderLane&) = delete;

    // The lane's number in run_lanes (0 runs on the render thread), else
    // the order of opening.
    int index() const { return index_; }
    platform::Page& page() { return *page_; }
    platform::Browser& browser() { return *browser_; }
    // True when the page draws only on begin frames.
    bool begin_frames() const { return page_ && page_->begin_frame_control(); }

    // Begin frames without pictures, sent from a thread of their own, keep a
    // begin-frame page drawing while it loads, gets ready and prewarms.
    // Nothing for other pages.
    void start_pump();
    void stop_pump();

    // Starts the encoder (at a lower priority) on `output`.
    FramePipe& start_encoder(std::vector<std::string> command, const std::filesystem::path& output,
                             FramePipeOptions options = {});
    FramePipe& encoder() { return *pipe_; }
    bool has_encoder() const { return pipe_ != nullptr; }

    // Takes the lane down: stops the pump, ends the encoder (`cancelled`:
    // stopped and its output deleted; otherwise, unless it finished, left to
    // end on its own) and closes the browser. Never throws.
    void release(bool cancelled) noexcept;

private:
    friend class RenderScaffold;
    RenderLane(int index, std::shared_ptr<spdlog::logger> log) : index_(index), log_(std::move(log)) {}
    void pump_loop();

    int index_;
    std::shared_ptr<spdlog::logger> log_;
    int encoder_nice_ = 0;
    std::unique_ptr<platform::Browser> browser_;
    std::optional<platform::Page> page_;
    std::unique_ptr<FramePipe> pipe_;
    std::thread pump_;
    std::atomic<bool> pump_stop_{false};
};

struct ScaffoldOptions {
    std::string log_name = "animator.render";
    std::shared_ptr<spdlog::logger> log;  // overrides log_name
    // Logged when a cancel ends the render.
    std::string cancel_log_line = "Render abgebrochen — ffmpeg wird beendet und Output-Datei gelöscht.";
    // Redacted from the page's messages (the token the page carries).
    std::string secret;
    // Added to the encoders' nice value.
    int encoder_nice = 5;
};

class RenderScaffold {
public:
    RenderScaffold(const RenderCallbacks& callbacks, ScaffoldOptions options = {});
    // Previews stopped, every lane released (an unfinished encoder as after
    // a cancel when one was seen), temporary files removed.
    ~RenderScaffold();
    RenderScaffold(const RenderScaffold&) = delete;
    RenderScaffold& operator=(const RenderScaffold&) = delete;

    const std::shared_ptr<spdlog::logger>& log() const { return log_; }

    // Runs the render: an interrupted browser call becomes RenderCancelled;
    // on RenderCancelled the cancel line is logged and every lane is taken
    // down with its output deleted; on any other failure the encoders are
    // left to end on their own and the browsers closed. Rethrows.
    std::string run(const std::function<std::string()>& body);

    // Progress from the render's own thread; a failing callback is ignored.
    void progress(double fraction, const std::string& text);

    // True once the job asked to stop (or another lane failed). Asks the
    // job's cancel test on the render thread; other threads see what it
    // answered last.
    bool cancel_requested();
    // Throws RenderCancelled when cancel_requested().
    void check_cancel();
    // Waits `d`, looking at the cancel test about every 50 ms.
    void sleep(Millis d);
    // Asks `probe` every `interval` until it answers yes (true) or `limit`
    // has passed (false); cancel-aware.
    bool poll(const std::function<bool()>& probe, Millis interval, Millis limit);

    // Launches a browser and opens `spec`'s page in it, its calls
    // interruptible by the cancel test. Begin-frame pages start pumping.
    // May be called from lane threads.
    RenderLane& open_lane(const PageSpec& spec);

    // Hands a frame to the preview thread (a no-op without a preview
    // callback). Any thread.
    void offer_preview(std::string frame);
    bool previews_wanted() const { return previews_.wanted(); }
    // Makes the last preview and ends the preview thread.
    void stop_previews() { previews_.stop(); }

    // A file to remove when the scaffold ends (kept if released first).
    void temporary_file(const std::filesystem::path& path);

    // Runs work(i) for i = 0 … n-1 at once: 0 on this thread, the others on
    // threads of their own. While work(0) is done and others still run, this
    // thread keeps asking the cancel test and calls `idle` about every
    // 100 ms (for progress). When one fails, the others are stopped at
    // their next wait; the first real failure (before a cancel) is rethrown.
    void run_lanes(int n, const std::function<void(int)>& work, const std::function<void()>& idle = {});

private:
    void take_down(bool cancelled) noexcept;

    RenderCallbacks callbacks_;
    ScaffoldOptions options_;
    std::shared_ptr<spdlog::logger> log_;
    std::thread::id render_thread_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> stopping_{false};
    std::mutex lanes_mu_;
    std::vector<std::unique_ptr<RenderLane>> lanes_;
    std::vector<std::filesystem::path> temp_files_;
    PreviewWorker previews_;
};

}  // namespace lt::media
