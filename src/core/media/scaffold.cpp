/*
 * Runs a render's body and releases what it holds when it ends, fails or is cancelled. A lane is
 * registered first and then gets its browser, page and pump; the encoder follows when the renderer
 * starts it. Two shared flags carry a stop: cancelled_ is the job's own cancel and stays set,
 * while stopping_ is raised by a failing lane so that its siblings end too. Waits and browser
 * calls ask cancel_requested(), which turns either flag into an exception or an interrupted call,
 * and run() turns that into the matching take-down.
 */
#include "core/media/scaffold.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>

#include "base/logger.h"
#include "core/media/capture.h"

namespace lt::media {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How often waits look at the cancel test.
constexpr Millis CANCEL_POLL{50};
// A begin-frame page without damage answers at once; this keeps the pump
// near a display's pace instead of spinning.
constexpr Millis PUMP_PAUSE{16};

// The lane run_lanes runs on this thread: a lane opened here takes its
// number, whatever order the threads open their browsers in.
thread_local int t_lane_number = -1;

// Restores -1 even when the lane's work throws, so a lane opened later on this thread is numbered
// by opening order again.
struct LaneNumber {
    explicit LaneNumber(int i) { t_lane_number = i; }
    ~LaneNumber() { t_lane_number = -1; }
};

}  // namespace

// ---------------------------------------------------------------- lane

RenderLane::~RenderLane() { release(false); }

void RenderLane::start_pump() {
    // A pump that ended itself after an error still counts as joinable, so it starts again only
    // after stop_pump().
    if (!begin_frames() || pump_.joinable()) return;
    pump_stop_ = false;
    pump_ = logger::start_thread("render.pump", [this] { pump_loop(); });
}

void RenderLane::stop_pump() {
    // The flag is read between begin frames, so the join waits for the call in progress.
    pump_stop_ = true;
    if (pump_.joinable()) pump_.join();
}

void RenderLane::pump_loop() {
    while (!pump_stop_) {
        platform::BeginFrameResult r;
        try {
            r = page_->begin_frame();
        } catch (const std::exception& e) {
            // The page's own calls report what went wrong with the browser.
            log_->debug("begin frame: {}", e.what());
            // An exception leaving a thread's function would end the whole process, so the pump
            // just stops.
            return;
        }
        if (!r.has_damage) std::this_thread::sleep_for(PUMP_PAUSE);
    }
}

FramePipe& RenderLane::start_encoder(std::vector<std::string> command, const fs::path& output,
                                     FramePipeOptions options) {
    // Zero counts as "not set" and takes the lane's value, which open_lane copied from the
    // scaffold's options.
    if (options.nice == 0) options.nice = encoder_nice_;
    pipe_ = std::make_unique<FramePipe>(std::move(command), output, std::move(options));
    return *pipe_;
}

// The pump uses page_, so it is joined before the page is reset, and the browser closes last.
// After take_down the destructor calls this a second time, so each step has to bear repeating.
void RenderLane::release(bool cancelled) noexcept {
    stop_pump();
    if (pipe_) {
        if (cancelled) pipe_->abort();
        else pipe_->abandon();
    }
    page_.reset();
    if (browser_) {
        try {
            browser_->close();
        } catch (...) {
        }
    }
}

// ---------------------------------------------------------------- scaffold

RenderScaffold::RenderScaffold(const RenderCallbacks& callbacks, ScaffoldOptions options)
    : callbacks_(callbacks),
      options_(std::move(options)),
      log_(options_.log ? options_.log : logger::get_logger(options_.log_name)),
      render_thread_(std::this_thread::get_id()),
      previews_(callbacks_.preview, log_) {}

RenderScaffold::~RenderScaffold() { take_down(cancelled_); }

// Also runs twice when run() fails and the destructor follows; the second pass finds no lanes and
// no files.
void RenderScaffold::take_down(bool cancelled) noexcept {
    previews_.stop();
    std::vector<std::unique_ptr<RenderLane>> lanes;
    {
        std::lock_guard lock(lanes_mu_);
        // Swapped out under the lock, so the slow releases run without holding up a thread that
        // needs lanes_mu_.
        lanes.swap(lanes_);
    }
    for (auto& lane : lanes) lane->release(cancelled);
    lanes.clear();
    for (const auto& p : temp_files_) {
        // With an error code a file that is already gone, or was never written, does not throw in
        // this noexcept function.
        std::error_code ec;
        fs::remove(p, ec);
    }
    temp_files_.clear();
}

std::string RenderScaffold::run(const std::function<std::string()>& body) {
    try {
        // The inner try is needed because an exception thrown in a handler is not caught by the
        // other handlers of the same try; this way the converted RenderCancelled reaches the one
        // below.
        try {
            return body();
        } catch (const platform::CallInterrupted&) {
            // Only the cancel test interrupts calls; the lanes' stop flag
            // goes with a failure that run_lanes rethrows instead.
            throw RenderCancelled();
        }
    } catch (const RenderCancelled&) {
        // Also set when the body threw RenderCancelled on its own account, so the destructor and
        // other threads see the cancel.
        cancelled_ = true;
        log_->warn("{}", options_.cancel_log_line);
        take_down(true);
        throw;
    } catch (...) {
        take_down(false);
        throw;
    }
}

void RenderScaffold::progress(double fraction, const std::string& text) {
    if (!callbacks_.progress) return;
    try {
        callbacks_.progress(fraction, text);
    } catch (const std::exception& e) {
        log_->debug("progress callback failed: {}", e.what());
    } catch (...) {
    }
}

bool RenderScaffold::cancel_requested() {
    if (cancelled_ || stopping_) return true;
    // The job's callback is only ever called on the thread that built the scaffold, so it need not
    // be thread-safe; other threads rely on the flags.
    if (std::this_thread::get_id() != render_thread_ || !callbacks_.is_cancelled) return false;
    bool yes = false;
    try {
        yes = callbacks_.is_cancelled();
    } catch (...) {
        // A cancel test that fails cannot ask for a stop.
    }
    if (yes) cancelled_ = true;
    return yes;
}

void RenderScaffold::check_cancel() {
    if (cancel_requested()) throw RenderCancelled();
}

void RenderScaffold::sleep(Millis d) {
    const auto until = Clock::now() + d;
    for (;;) {
        check_cancel();
        const auto now = Clock::now();
        if (now >= until) return;
        // Sleeps in slices: 120 ms becomes about 50, 50 and 20, with a cancel check before each
        // and one at the end.
        std::this_thread::sleep_for(std::min<Clock::duration>(CANCEL_POLL, until - now));
    }
}

// The probe runs at least once, even with a limit of zero. With interval 200 and limit 500 it runs
// at about 0, 200, 400 and 501 ms.
bool RenderScaffold::poll(const std::function<bool()>& probe, Millis interval, Millis limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        check_cancel();
        if (probe()) return true;
        const auto now = Clock::now();
        if (now >= until) return false;
        // The cast drops fractions, so 0.4 ms left would become a zero sleep and a busy loop; the
        // extra millisecond carries the last wait past the limit.
        sleep(std::min<Millis>(interval, std::chrono::duration_cast<Millis>(until - now) + 1ms));
    }
}

RenderLane& RenderScaffold::open_lane(const PageSpec& spec) {
    RenderLane* lane;
    {
        std::lock_guard lock(lanes_mu_);
        const int index = t_lane_number >= 0 ? t_lane_number : static_cast<int>(lanes_.size());
        // Registered before the browser starts, so take_down also finds a lane whose opening
        // failed halfway. The pointer stays valid when the vector grows, as each lane lives on the
        // heap.
        lanes_.push_back(std::unique_ptr<RenderLane>(new RenderLane(index, log_)));
        lane = lanes_.back().get();
    }
    lane->encoder_nice_ = options_.encoder_nice;
    check_cancel();
    platform::BrowserOptions bo;
    bo.begin_frame_control = spec.begin_frames;
    bo.rasteriser_threads = spec.rasteriser_threads;
    lane->browser_ = launch_browser(log_, bo);
    if (spec.begin_frames && !lane->browser_->begin_frame_control())
        log_->info("Browser ohne Begin-Frame-Steuerung — Frames per Screenshot");

    platform::PageOptions po;
    if (spec.render_geometry) {
        po = render_page_options(spec.width, spec.height, log_, options_.secret);
    } else {
        po.width = spec.width;
        po.height = spec.height;
        po.device_scale_factor = 1.0;
        po.log = log_;
    }
    po.timeout = spec.load_timeout;
    // The page keeps a pointer to this scaffold, so it must not outlive it.
    po.interrupt = [this] { return cancel_requested(); };
    lane->page_.emplace(lane->browser_->new_page(po));
    if (spec.transparent) lane->page_->set_transparent_background(true, spec.load_timeout);
    // Pumping begins before the content is set, because a begin-frame page draws nothing while
    // loading unless frames are sent.
    lane->start_pump();
    lane->page_->set_content(spec.html, spec.load_timeout);
    return *lane;
}

void RenderScaffold::offer_preview(std::string frame) { previews_.offer(std::move(frame)); }

void RenderScaffold::temporary_file(const fs::path& path) { temp_files_.push_back(path); }

void RenderScaffold::run_lanes(int n, const std::function<void(int)>& work, const std::function<void()>& idle) {
    // A single lane runs directly: no lane number is set, idle is not called and exceptions pass
    // straight to the caller.
    if (n <= 1) {
        work(0);
        return;
    }
    std::mutex mu;
    std::exception_ptr failure;   // the first failure that is not a stop
    std::exception_ptr cancel;    // a cancel or a stop after another lane failed
    std::atomic<int> running{n - 1};
    // Sorts an exception by rethrowing it and keeps the first of each kind. A failure that arrives
    // once the job is cancelled is dropped, as the cancel decides the outcome.
    auto record = [&](std::exception_ptr e) {
        bool is_cancel = false;
        try {
            std::rethrow_exception(e);
        } catch (const RenderCancelled&) {
            is_cancel = true;
        } catch (const platform::CallInterrupted&) {
            is_cancel = true;
        } catch (...) {
        }
        std::lock_guard lock(mu);
        if (is_cancel) {
            if (!cancel) cancel = e;
        } else if (!failure && !cancelled_) {
            failure = e;
        }
        // The other lanes stop at their next wait.
        stopping_ = true;
    };
    std::vector<std::thread> threads;
    for (int i = 1; i < n; ++i) {
        threads.push_back(logger::start_thread("render.lane" + std::to_string(i), [&, i] {
            try {
                LaneNumber number(i);
                work(i);
            } catch (...) {
                record(std::current_exception());
            }
            // Counted down after a failure too, as the waiting loop relies on it reaching zero.
            --running;
        }));
    }
    try {
        {
            LaneNumber number(0);
            work(0);
        }
        // The other lanes still draw: keep the cancel test asked.
        while (running > 0) {
            // Leaves without an exception, so the cancel is picked up from cancelled_ after the
            // joins.
            if (cancel_requested()) break;
            if (idle) idle();
            std::this_thread::sleep_for(100ms);
        }
    } catch (...) {
        record(std::current_exception());
    }
    // The threads use this function's locals by reference, so none may outlive it.
    for (auto& t : threads) t.join();
    if (idle) idle();
    // A real failure wins over a cancel: if lane 2 fails and lane 1 is then interrupted, the
    // caller gets lane 2's error. The stop flag is cleared so that later waits are not taken for
    // cancelled.
    if (failure) {
        stopping_ = false;
        std::rethrow_exception(failure);
    }
    if (cancel || cancelled_) throw RenderCancelled();
    stopping_ = false;
}

}  // namespace lt::media
