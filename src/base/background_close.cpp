/*
 * Closes descriptors on one worker thread, so the caller need not wait for the close itself. add()
 * queues and blocks while 16 are waiting; run() closes them in the order they came and wakes
 * blocked callers. The counters handed_ and closed_ let wait_all() tell when the descriptors
 * queued before it are done.
 */
#include "base/background_close.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace lt {
namespace {

constexpr size_t kMaxWaiting = 16;

class Closer {
public:
    void add(int fd) {
        std::unique_lock lock(mu_);
        start_locked();
        room_.wait(lock, [&] { return waiting_.size() < kMaxWaiting; });
        waiting_.push_back(fd);
        ++handed_;
        work_.notify_one();
    }

    void wait_all() {
        std::unique_lock lock(mu_);
        // With 5 handed over and 3 closed the target is 5; descriptors queued later do not prolong
        // the wait.
        const unsigned long long target = handed_;
        room_.wait(lock, [&] { return closed_ >= target; });
    }

    ~Closer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            work_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    void start_locked() {
        if (thread_.joinable()) return;
        thread_ = std::thread([this] { run(); });
    }

    void run() {
        ::pthread_setname_np(::pthread_self(), "closer");
        std::unique_lock lock(mu_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty()) return;  // stopping, nothing left
            const int fd = waiting_.front();
            waiting_.pop_front();
            // Unlocked during the close, so add() can queue meanwhile.
            lock.unlock();
            ::close(fd);
            lock.lock();
            ++closed_;
            // Both add() and wait_all() sleep on room_; waking a single waiter could pick one
            // whose condition still fails.
            room_.notify_all();
        }
    }

    std::mutex mu_;  // guards everything below
    std::condition_variable work_, room_;
    std::deque<int> waiting_;
    unsigned long long handed_ = 0, closed_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

Closer& closer() {
    static Closer c;
    return c;
}

}  // namespace

void close_in_background(int fd) {
    if (fd >= 0) closer().add(fd);
}

void wait_for_background_closes() { closer().wait_all(); }

}  // namespace lt
