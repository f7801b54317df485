#include "app/jobs.h"

namespace lt::app {

JobSlot::JobSlot()
    : record(Json{{"running", false}, {"progress", 0.0}, {"status", ""}, {"output", ""}, {"error", ""}}) {}

JobSlot::~JobSlot() {
    // Workers are not waited for at exit: the process ends whatever runs.
    if (worker.joinable()) worker.detach();
}

Json JobSlot::snapshot() const {
    std::lock_guard lock(mu);
    return record;
}

void JobSlot::update(const std::function<void(Json&)>& change) {
    std::lock_guard lock(mu);
    change(record);
}

void JobSlot::replace(Json r) {
    std::lock_guard lock(mu);
    record = std::move(r);
}

bool JobSlot::running() const {
    std::lock_guard lock(mu);
    return record.value("running", false);
}

}  // namespace lt::app
