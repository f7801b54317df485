#pragma once
// Sub-commands of the `lumotrek` program. Each takes the arguments after its
// own name and returns the process exit code.
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "app/api.h"

namespace lt::cli {

using Args = std::vector<std::string>;

int cmd_call(lt::app::Api& api, const Args& args);
// `lumotrek ui [--browser [--port N] [--no-open]]`.
int cmd_ui(lt::app::Api& api, const Args& args);

// A job command's table entry (render, heightanim, tourmap, ...).
struct JobCommand {
    const char* name;
    const char* usage;
    std::function<int(lt::app::Api&, const Args&)> run;
};
// Job commands registered by the cmd_*.cpp files.
const std::vector<JobCommand>& job_commands();

// Runs a job through the bridge: calls `start_method` with `request`, then
// polls `status_method` until the job ends, drawing a progress bar on a
// terminal (plain lines otherwise). Ctrl-C calls `cancel_method` and waits
// for the job to stop. Prints the output path on success. Returns 0 on
// success, 1 on failure, 130 when cancelled.
int run_job(lt::app::Api& api, const std::string& start_method, const lt::Json& request,
            const std::string& status_method, const std::string& cancel_method);

// One progress line on standard error: a redrawn bar on a terminal, else a
// plain line whenever the text changes.
void draw_progress(bool tty, double fraction, const std::string& status, std::string& last_line);

// Catches Ctrl-C and SIGTERM while it lives, so a job can be cancelled
// cleanly; the previous handlers come back afterwards.
class InterruptWatch {
public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    bool interrupted() const;

private:
    struct sigaction old_int_ {}, old_term_ {};
};

}  // namespace lt::cli
