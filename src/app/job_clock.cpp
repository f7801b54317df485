/*
 * Turns progress texts into a rate and a time still to go. note() keeps the first and the latest
 * count of a run with their times, frame_s() gets the rate from these two points, and
 * remaining_s() builds on it. The class has no lock of its own: JobSlot calls it under its mutex.
 */
#include "app/job_clock.h"

#include <algorithm>
#include <cstdio>

namespace lt::app {

std::optional<std::pair<int, int>> frame_counts(const std::string& status) {
    int done = 0, total = 0;
    char tail = 0;
    // "%c" after the numbers refuses "Frame 3 / 10x" but not the end.
    const int n = std::sscanf(status.c_str(), "Frame %d / %d%c", &done, &total, &tail);
    if (n < 2 || (n == 3 && tail != ' ') || total <= 0 || done < 0 || done > total) return std::nullopt;
    return std::pair{done, total};
}

void FrameClock::note(const std::string& status, Clock::time_point now) {
    const auto counts = frame_counts(status);
    if (!counts) return;
    const auto [done, total] = *counts;
    // A new count run (a second pass, another total) starts measuring anew.
    if (total != total_ || done < last_) {
        total_ = total;
        first_at_.reset();
        last_at_.reset();
        first_ = last_ = 0;
    }
    // A count of 0 sets no start time, so the wait for the first frame stays out of the rate.
    if (done == 0) return;
    if (!first_at_) {
        first_at_ = now;
        first_ = done;
    }
    last_at_ = now;
    last_ = done;
}

double FrameClock::elapsed_s(Clock::time_point now) const {
    return std::chrono::duration<double>(now - start_).count();
}

std::optional<double> FrameClock::frame_s() const {
    if (!first_at_ || !last_at_ || last_ < ETA_AFTER_FRAMES || last_ <= first_) return std::nullopt;
    const double span = std::chrono::duration<double>(*last_at_ - *first_at_).count();
    // Frame 1 at 5 s and frame 11 at 25 s give 20 / 10 = 2 s per frame.
    return span / (last_ - first_);
}

std::optional<double> FrameClock::remaining_s(Clock::time_point now) const {
    const auto per_frame = frame_s();
    if (!per_frame) return std::nullopt;
    const double since_last = std::chrono::duration<double>(now - *last_at_).count();
    // With 40 frames left at 2 s each, 15 s after the last report, this gives 65 s.
    return std::max(0.0, (total_ - last_) * *per_frame - since_last);
}

}  // namespace lt::app
