#pragma once
// Sharing the work of reading and measuring a long track between the two
// cores. Internal to the track area.
#include <cstddef>
#include <exception>
#include <thread>

#include "base/logger.h"

namespace lt::gpx {

// Below these a second thread costs more than it saves.
inline constexpr size_t kParallelBytes = size_t{4} << 20;
inline constexpr size_t kParallelPoints = 50'000;

// Runs `here` on this thread and `there` on the other core at the same
// time when `parallel`, else one after the other; rethrows what either threw.
template <class Here, class There>
void run_both(bool parallel, Here&& here, There&& there) {
    if (!parallel) {
        here();
        there();
        return;
    }
    std::exception_ptr error;
    std::thread other = logger::start_thread("gpx-work", [&] {
        try {
            there();
        } catch (...) {
            error = std::current_exception();
        }
    });
    try {
        here();
    } catch (...) {
        other.join();
        throw;
    }
    other.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace lt::gpx
