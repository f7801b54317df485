/*
 * Keeps the process-wide dialog runner and last drop record, through which the window shell serves
 * the bridge. Each has its own mutex, so dialog calls and drops do not wait for each other.
 */
#include "app/desktop.h"

#include <mutex>
#include <utility>

namespace lt::app {

namespace {

std::mutex dialog_lock;
DialogRunner dialog_runner;

// The drop-state lock and the record it guards.
std::mutex drop_lock;
std::vector<DropEntry> drop_record;

}  // namespace

void set_dialog_runner(DialogRunner runner) {
    std::lock_guard<std::mutex> g(dialog_lock);
    dialog_runner = std::move(runner);
}

std::vector<std::string> run_dialog(const DialogRequest& request) {
    DialogRunner runner;
    {
        std::lock_guard<std::mutex> g(dialog_lock);
        // Copied so the lock is free while the dialog is open; otherwise set_dialog_runner would
        // block until it closed.
        runner = dialog_runner;
    }
    if (!runner) return {};
    return runner(request);
}

void record_drop(std::vector<DropEntry> entries) {
    std::lock_guard<std::mutex> g(drop_lock);
    drop_record = std::move(entries);
}

std::vector<DropEntry> take_drop_entries() {
    std::lock_guard<std::mutex> g(drop_lock);
    std::vector<DropEntry> out;
    out.swap(drop_record);
    return out;
}

}  // namespace lt::app
