/*
 * Worker threads draw item indices from one shared atomic counter while the calling thread waits
 * on a condition variable, waking to run the tick until the last worker has signed off.
 */
#include "core/batch/pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cores.h"

namespace lt::batch {

void run_pool(int workers, int count, const std::function<void(int)>& work, const std::function<void()>& tick,
              std::chrono::milliseconds every, const std::function<bool()>& stop) {
    std::atomic<int> next{0};
    std::mutex mu;
    std::condition_variable cv;
    // At least one thread even for count 0: it draws index 0, finds it past the end and leaves.
    int running = std::max(1, std::min(workers, count));
    std::vector<std::thread> threads;
    for (int w = 0; w < running; ++w) {
        threads.emplace_back([&] {
            for (;;) {
                if (stop && stop()) break;
                const int i = next++;
                if (i >= count) break;
                try {
                    work(i);
                } catch (...) {
                }
            }
            std::lock_guard lock(mu);
            --running;
            cv.notify_all();
        });
    }
    {
        std::unique_lock lock(mu);
        while (running > 0) {
            cv.wait_for(lock, every, [&] { return running == 0; });
            // Unlocked around the tick, so a slow one doesn't hold up workers that are signing
            // off.
            lock.unlock();
            if (tick) tick();
            lock.lock();
        }
    }
    for (auto& t : threads) t.join();
    if (tick) tick();
}

int default_jobs() { return std::max(1, usable_cores() / 2); }

}  // namespace lt::batch
