#pragma once
// Sub-commands of the `lumotrek` program. Each takes the arguments after its
// own name and returns the process exit code.
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/api.h"

namespace lt::cli {

using Args = std::vector<std::string>;

int cmd_call(lt::app::Api& api, const Args& args);
// `lumotrek ui [--browser [--port N] [--no-open]]`.
int cmd_ui(lt::app::Api& api, const Args& args);
// `lumotrek call --help` and `lumotrek call --list`: answered without the
// support folder (nothing is created). nullopt when `args` asks for neither.
std::optional<int> call_without_startup(const Args& args);

// A job command's table entry (render, heightanim, tourmap, ...); its
// usage, options and help are in the command table (cli/help.h).
struct JobCommand {
    const char* name;
    std::function<int(lt::app::Api&, const Args&)> run;
};

// True when `args` asks for help: -h or --help before any "--".
bool wants_help(const Args& args);
// Job commands registered by the cmd_*.cpp files.
const std::vector<JobCommand>& job_commands();

// Runs a job through the bridge: calls `start_method` with `request`, then
// polls `status_method` until the job ends, drawing a progress bar on a
// terminal (plain lines otherwise). Ctrl-C calls `cancel_method` and waits
// for the job to stop. Prints the output path on success. Returns 0 on
// success, 1 on failure, 130 when cancelled.
// `notice`, when not empty, is printed once the job has started (so that
// no notice comes before a refusal of the start).
int run_job(lt::app::Api& api, const std::string& start_method, const lt::Json& request,
            const std::string& status_method, const std::string& cancel_method, const std::string& notice = "");

// The first line of a failure's text: the message without its trace.
std::string first_line(const std::string& text);

// The command line's language (LC_ALL, LC_MESSAGES, LANG; German for "de…",
// English otherwise), read once. Help texts stay English.
Lang lang();
// A catalogue message in that language.
std::string say(const std::string& id, MsgArgs args = {});
// The reason of a failed answer or job record (`error`, by its `error_id`
// when it has one) in that language.
std::string reason_text(const Json& answer);
// The failure's message in that language, first line.
std::string reason_text(const std::exception& e);
// A German text from an answer (a warning, an error of a list) in that
// language when the catalogue knows it; unchanged otherwise.
std::string localized(const std::string& german);
// An answer's warnings (`warnings` by id, else the German `warning`) in that
// language; "" without any.
std::string warning_text(const lt::Json& answer);

// One progress line on standard error: a redrawn bar on a terminal, else a
// plain line whenever the text changes. `times` (job_times_text) follows the
// text; on its own it makes no new plain line.
void draw_progress(bool tty, double fraction, const std::string& status, std::string& last_line,
                   const std::string& times = "");

// "0:41" or "1:02:05" for a number of seconds (rounded).
std::string clock_text(double seconds);
// "0:41 vergangen, noch ca. 6:20" from a job record's elapsed_s and
// remaining_s (the remaining part only while the job runs and once it is
// known); "" without elapsed_s.
std::string job_times_text(const Json& status);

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
