#pragma once
// What closing the window stops. Areas with background work of their own
// (child-process daemons, passes outside the bridge object) register a
// shutdown step here instead of touching the window code.
#include <chrono>
#include <functional>
#include <string>

namespace lt::app {

class Api;

// Adds a step that closing runs (in the order added). Steps must not block
// for long: the process ends shortly after closing in any case.
void add_shutdown_step(std::string name, std::function<void()> step);
// Runs every registered step once, each guarded on its own: a failure is
// logged and the next step still runs. Later calls run only steps added since.
void run_shutdown_steps();

// Flags every background worker of the bridge object to stop: thumbnail
// pass, metadata write job, video render, tour map and elevation jobs.
void stop_background_workers(Api& api);

// Starts the thread that ends the process `delay` from now with exit code 0
// (1 if ending cleanly fails), whatever is still running. Once per process.
void start_forced_exit(std::chrono::milliseconds delay);
// Blocks until the forced exit ends the process; returns at once when none
// was started.
void wait_for_forced_exit();

}  // namespace lt::app
