#pragma once
// Runs work items on a fixed number of threads.
#include <chrono>
#include <functional>

namespace lt::batch {

// Calls `work(i)` for every i in 0 … count−1, at most `workers` at once,
// in order of i. `tick` runs on the calling thread about every `every`
// while items run, and once at the end. `stop`, when set and true, starts
// no further items (the running ones finish). An exception of `work` ends
// only its own item.
void run_pool(int workers, int count, const std::function<void(int)>& work, const std::function<void()>& tick,
              std::chrono::milliseconds every = std::chrono::milliseconds(250),
              const std::function<bool()>& stop = {});

// The default number of jobs at once: half the cores, at least one.
int default_jobs();

}  // namespace lt::batch
