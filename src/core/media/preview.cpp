#include "core/media/preview.h"

#include <sys/resource.h>
#include <unistd.h>

#include "base/logger.h"
#include "core/media/capture.h"

namespace lt::media {

namespace {
// Below the capture loop and the encoder: a preview may come late, a frame
// should not.
constexpr int PREVIEW_NICE = 10;
}  // namespace

PreviewWorker::PreviewWorker(PreviewCallback callback, std::shared_ptr<spdlog::logger> log,
                             std::chrono::milliseconds period)
    : callback_(std::move(callback)), log_(std::move(log)), period_(period) {
    if (callback_) thread_ = logger::start_thread("render.preview", [this] { loop(); });
}

PreviewWorker::~PreviewWorker() { stop(); }

void PreviewWorker::offer(std::string frame) {
    if (!callback_) return;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        pending_ = std::move(frame);
        has_pending_ = true;
    }
    wake_.notify_one();
}

void PreviewWorker::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void PreviewWorker::loop() {
    // Linux priorities belong to threads, so this lowers only this one.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), PREVIEW_NICE);
    for (;;) {
        std::string frame;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [this] { return has_pending_ || stopping_; });
            if (!has_pending_) return;
            frame.swap(pending_);
            has_pending_ = false;
        }
        const auto made = std::chrono::steady_clock::now();
        push_preview(frame, callback_, log_);
        // Frames offered meanwhile replace each other; the newest is made
        // once the period is over, or at once when the render ends.
        std::unique_lock lock(mu_);
        wake_.wait_until(lock, made + period_, [this] { return stopping_; });
    }
}

}  // namespace lt::media
