#pragma once
// What every renderer gets from the job that runs it, and the error with
// which it stops when the job is cancelled.
#include <functional>
#include <source_location>
#include <string>

#include "base/error.h"

namespace lt::media {

// Raised by a renderer when its job's cancel test answers yes. Jobs treat it
// as a clean stop, not as a failure.
inline constexpr const char* RENDER_CANCELLED_MESSAGE = "Vom User abgebrochen";
class RenderCancelled : public ::lt::Error {
public:
    explicit RenderCancelled(std::source_location where = std::source_location::current())
        : ::lt::Error(::lt::Msg("frame.cancelled_by_user"), where) {}
};

// Progress as a fraction 0..1 and a status text.
using ProgressCallback = std::function<void(double fraction, const std::string& text)>;
// A preview image as Base64 JPEG text.
using PreviewCallback = std::function<void(const std::string& jpeg_base64)>;
// Answers yes once the job should stop.
using CancelTest = std::function<bool()>;

// The three together, as a job hands them to its renderer. Any of them may
// be empty. The job's callbacks are safe to call from any thread.
struct RenderCallbacks {
    ProgressCallback progress;
    PreviewCallback preview;
    CancelTest is_cancelled;
};

}  // namespace lt::media
