#pragma once
// Previews of a running render, made on a thread of their own below the
// render's priority: decoding, reducing and re-encoding a 1080p frame costs
// about a tenth of its capture, and the capture is what limits a render.
// Only the newest offered frame waits; one the thread had no time for is
// skipped, so a slow preview never holds up a frame. Previews come no more
// often than the window shows them: it fetches the newest one every 400 ms
// (resources/ui/frame/job.js), so any made in between are never seen.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/media/job.h"

namespace spdlog {
class logger;
}

namespace lt::media {

inline constexpr std::chrono::milliseconds PREVIEW_PERIOD{400};

class PreviewWorker {
public:
    // No thread without a callback; offer() then does nothing. A preview
    // follows the one before after `period` at the soonest.
    PreviewWorker(PreviewCallback callback, std::shared_ptr<spdlog::logger> log,
                  std::chrono::milliseconds period = PREVIEW_PERIOD);
    ~PreviewWorker();  // stop()
    PreviewWorker(const PreviewWorker&) = delete;
    PreviewWorker& operator=(const PreviewWorker&) = delete;

    bool wanted() const { return static_cast<bool>(callback_); }
    // Hands over an encoded frame (JPEG or PNG bytes); replaces a frame that
    // is still waiting.
    void offer(std::string frame);
    // Makes the waiting preview at once, if any, and ends the thread. The
    // callback is not called after stop() returns.
    void stop();

private:
    void loop();

    PreviewCallback callback_;
    std::shared_ptr<spdlog::logger> log_;
    std::chrono::milliseconds period_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::string pending_;
    bool has_pending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace lt::media
