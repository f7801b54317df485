#pragma once
// State of one kind of long job (route video, tour map, elevation video): the
// record the interface polls, guarded by its own lock, and the worker thread.
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/util/json.h"

namespace lt::app {

struct JobSlot {
    JobSlot();
    ~JobSlot();
    JobSlot(const JobSlot&) = delete;
    JobSlot& operator=(const JobSlot&) = delete;

    // A consistent copy of the record.
    Json snapshot() const;
    // Changes the record under the lock.
    void update(const std::function<void(Json&)>& change);
    // Replaces the record as a whole.
    void replace(Json record);
    bool running() const;

    mutable std::mutex mu;
    Json record;
    std::thread worker;
};

}  // namespace lt::app
