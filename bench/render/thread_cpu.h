#pragma once
// Where the CPU of a render goes: samples the threads of this process and
// of every process below it (browsers with their GPU and renderer
// processes, ffmpeg, node) from /proc while a render runs, and sums their
// CPU time by process kind and thread group.
#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class ThreadCpuSampler {
public:
    ThreadCpuSampler();
    ~ThreadCpuSampler();
    ThreadCpuSampler(const ThreadCpuSampler&) = delete;
    ThreadCpuSampler& operator=(const ThreadCpuSampler&) = delete;

    // Forgets what was seen so far; the next figures count from here.
    void reset();
    // CPU seconds by "process kind / thread group" since reset(), plus the
    // largest number of threads each process kind had at one time.
    std::map<std::string, double> groups();
    std::map<std::string, int> peak_threads();

private:
    void poll();
    struct Seen {
        std::string group;
        unsigned long long base = 0;  // ticks when first seen after reset
        unsigned long long last = 0;
        bool fresh = false;  // started after reset: counts from zero
    };
    std::mutex mu_;
    std::map<std::pair<pid_t, pid_t>, Seen> threads_;
    std::map<std::string, int> peak_;
    bool after_reset_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The table lines ("render.cost.<label> <group> <ms> ms/frame"), sorted by
// cost, for `frames` frames; groups below 1 ms per frame are summed up.
std::vector<std::string> cost_table(const std::string& label, const std::map<std::string, double>& groups,
                                    int frames);
