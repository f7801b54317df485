#pragma once
// Elapsed and remaining time of a render job, from the frame counts its
// progress texts report ("Frame 20 / 510"). The remaining time comes from
// the frame rate measured since the first frame, once ten frames are done:
// the first frame waits for the map's tiles and would make any earlier
// estimate far too long.
#include <chrono>
#include <optional>
#include <string>

namespace lt::app {

// Frames a job must have finished before it tells a remaining time.
inline constexpr int ETA_AFTER_FRAMES = 10;

// (done, total) of a progress text "Frame {done} / {total}", else nullopt.
std::optional<std::pair<int, int>> frame_counts(const std::string& status);

class FrameClock {
public:
    using Clock = std::chrono::steady_clock;

    explicit FrameClock(Clock::time_point start = Clock::now()) : start_(start) {}

    // Takes one progress text; texts without frame counts change nothing.
    void note(const std::string& status, Clock::time_point now = Clock::now());
    double elapsed_s(Clock::time_point now = Clock::now()) const;
    // Seconds still to go at `now`: the frames left at the measured rate,
    // less the time since the last frame report (never below 0). Nullopt
    // before ETA_AFTER_FRAMES frames.
    std::optional<double> remaining_s(Clock::time_point now = Clock::now()) const;
    // Seconds per frame measured since the first frame; nullopt as above.
    std::optional<double> frame_s() const;

private:
    Clock::time_point start_;
    std::optional<Clock::time_point> first_at_, last_at_;
    int first_ = 0, last_ = 0, total_ = 0;
};

}  // namespace lt::app
