/*
 * Runs what closing the window requires: registered steps, stopping the bridge object's jobs, and
 * a delayed process exit on a thread of its own. Steps and job stops go through guarded_step, so
 * an exception is logged and the next one still runs. The step list and the exit thread have
 * separate mutexes.
 */
#include "app/shutdown.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/api.h"
#include "base/logger.h"
#include "base/error.h"

namespace lt::app {

namespace {

std::mutex g_steps_mu;
std::vector<std::pair<std::string, std::function<void()>>> g_steps;

std::mutex g_exit_mu;
std::thread g_exit_thread;

// Each step alone, so that one failure does not skip the others.
void guarded_step(const char* what, const std::function<void()>& step) {
    try {
        step();
    } catch (...) {
        try {
            logger::get_logger("app")->warn("{} fehlgeschlagen: {}", what, message_of_current());
        } catch (...) {
        }
    }
}

}  // namespace

void add_shutdown_step(std::string name, std::function<void()> step) {
    std::lock_guard lock(g_steps_mu);
    g_steps.emplace_back(std::move(name), std::move(step));
}

void run_shutdown_steps() {
    std::vector<std::pair<std::string, std::function<void()>>> steps;
    {
        std::lock_guard lock(g_steps_mu);
        // Taking the list out under the lock lets the steps run without it. A step may therefore
        // call add_shutdown_step without a deadlock; what it adds waits for the next run.
        steps.swap(g_steps);
    }
    for (auto& [name, step] : steps) guarded_step(name.c_str(), step);
}

void stop_background_workers(Api& api) {
    guarded_step("Thumbnail-Worker stoppen", [&] { api.geotagger.abandon_pass(); });
    guarded_step("Schreib-Job stoppen", [&] { api.geotagger.write_job().abandon(); });
    for (JobSlot* slot : {&api.render_job, &api.tourmap_job, &api.height_job, &api.overlay_job, &api.batch_job})
        guarded_step("Render-Job stoppen", [&] { slot->abandon(); });
}

void start_forced_exit(std::chrono::milliseconds delay) {
    std::lock_guard lock(g_exit_mu);
    // A second call changes nothing, so the first delay stands.
    if (g_exit_thread.joinable()) return;
    g_exit_thread = std::thread([delay] {
        int code = 0;
        try {
            std::this_thread::sleep_for(delay);
            logger::get_logger("app")->info("Force-Exit nach Window-Close");
            spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
            spdlog::shutdown();
        } catch (...) {
            code = 1;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // At once: worker threads may still be busy, and destructors of
        // process-wide state must not run under them.
        ::_exit(code);
    });
}

void wait_for_forced_exit() {
    std::thread* t = nullptr;
    {
        std::lock_guard lock(g_exit_mu);
        if (g_exit_thread.joinable()) t = &g_exit_thread;
    }
    // Joined after the lock is released, so a call to start_forced_exit meanwhile does not block.
    if (t) t->join();
}

}  // namespace lt::app
