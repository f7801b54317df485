#pragma once
// Long jobs behind the bridge (route video, tour map, elevation video): the
// state record the interface polls, the callbacks a renderer gets, the worker
// thread, and the request rules every job start shares (value conversion,
// output file naming, the browser check).
//
// One JobSlot per job kind; a kind runs at most one job at a time. The state
// is written field by field by the worker and by cancel(), and read whole by
// state() and snapshot(), always under the slot's lock.
#include <atomic>
#include <exception>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/job_clock.h"
#include "core/media/job.h"
#include "base/json.h"
#include "base/messages.h"

namespace spdlog {
class logger;
}

namespace lt::app {

// What a renderer gets from its job (preview empty for jobs without
// previews). All three are safe to call from any thread at any time; none
// of them throws.
using JobCallbacks = media::RenderCallbacks;

// The job's own work: runs on the worker thread and returns the path it
// wrote. Throwing lt::media::RenderCancelled ends the job as cancelled;
// any other exception ends it as failed. Either way the record's output file
// is removed when the job made or rewrote it: no empty or cut-off file stays.
using JobWork = std::function<std::string(const JobCallbacks&)>;

struct JobSpec {
    std::string log_name;   // channel of the progress lines and final lines, e.g. "heightanim.render"
    std::string thread_name;
    bool with_preview = true;  // false: callbacks.preview stays empty (still tour map)
    // First word of the final log lines: "{label} OK in …", "{label}
    // abgebrochen vom User nach …", "{label} fehlgeschlagen nach …".
    std::string outcome_label = "Render";
    JobWork work;
};

// The state of a job kind's current or last job. The members a start adds
// are empty on a slot that never ran a job; the record the status methods
// answer with carries exactly the members that are set.
struct JobState {
    bool running = false;
    double progress = 0.0;
    std::string status;
    std::string output;
    std::string error;  // message and trace of a failure
    // The failure's message id and values (error_id, error_args), when it
    // was raised by id.
    std::optional<Msg> error_message;
    std::optional<std::string> log_path;
    std::optional<std::string> preview_b64;  // jobs with previews only
    std::optional<bool> cancel_requested;
    std::optional<bool> cancelled;
    // The job's times, set by JobSlot::state() once a job ran: seconds since
    // the start (frozen at the end), seconds still to go (none until the
    // frame rate is known, and for jobs without frames) and the measured
    // seconds per frame.
    std::optional<double> elapsed_s;
    std::optional<double> remaining_s;
    std::optional<double> frame_s;
};

// The record as the status methods answer with it.
Json to_json(const JobState& state);

// The state a start puts in place: running, progress 0.0, "Starte …",
// the output path, the log path, empty preview, no cancel.
JobState new_job_record(const std::string& output);

// Logs "  [{pct}%] {text}" on `log` when the text differs from the last
// logged one or the fraction moved by 0.1 or more since then; the first call
// always logs. Returns whether it logged.
class ProgressLog {
public:
    explicit ProgressLog(std::shared_ptr<spdlog::logger> log);
    bool note(double fraction, const std::string& text);

private:
    std::shared_ptr<spdlog::logger> log_;
    bool any_ = false;
    double last_fraction_ = 0.0;
    std::string last_text_;
};

class JobSlot {
public:
    JobSlot();
    // Asks a running job to stop and waits for its worker.
    ~JobSlot();
    JobSlot(const JobSlot&) = delete;
    JobSlot& operator=(const JobSlot&) = delete;

    // A consistent copy of the state, with the job's times.
    JobState state() const;
    // The same as the status methods answer with it.
    Json snapshot() const;
    bool running() const;

    // Replaces the state with `record` and starts the worker, unless a job
    // is running (then false and nothing changes). Check and replacement
    // happen under one lock, so two starts racing cannot both win. A job
    // without previews (spec.with_preview false) carries no preview member.
    bool start(JobState record, JobSpec spec);

    // {ok: true} after setting cancel_requested and logging `log_line` on
    // `log_name`; {ok: false, error: "Kein Render läuft"} when idle.
    Json cancel(const std::string& log_name, const std::string& log_line);

    // Waits for the current worker, if any (tests, the command line).
    void join();

    // Asks a running job to stop and waits for it until `deadline`. True
    // when no job runs any more (then the worker is joined).
    bool stop(std::chrono::steady_clock::time_point deadline);

    // Closing the window: the state says the job is over and asked to
    // stop, whether or not its worker has ended yet.
    void abandon();

private:
    void run_worker(JobSpec spec);
    void update(const std::function<void(JobState&)>& change);

    mutable std::mutex mu_;  // guards state_, clock_ and final_elapsed_s_
    JobState state_;
    FrameClock clock_;
    std::optional<double> final_elapsed_s_;

    std::mutex thread_mu_;
    std::thread worker_;
};

// --- request rules shared by the job starts ---

// Truth value of a request member: false for null, false, 0, "", [] and {}.
bool truthy(const Json& v);
// The member as a whole number (numbers truncated, booleans 0/1, numeric
// text parsed); `def` when missing, null or not convertible.
long long request_int(const Json& req, const std::string& key, long long def);
double request_number(const Json& req, const std::string& key, double def);
bool request_bool(const Json& req, const std::string& key, bool def);
// Text members; other kinds give `def`.
std::string request_string(const Json& req, const std::string& key, const std::string& def = "");

// True when `name`'s extension (from its last dot; a leading dot alone is no
// extension), compared in lower case, is `ext` (".mp4", ".mov", ".png").
bool has_extension(const std::filesystem::path& name, const std::string& ext);

// The output file of a job: the request's `output_name`, or else the track's
// file name without extension plus `name_suffix` ("", "_height"), with the
// target extension put in place of any other; in the request's
// `output_path` when set (also given the target extension; an existing
// folder there takes the file under that name), else in `renders_dir`.
std::filesystem::path job_output_path(const Json& req, const std::filesystem::path& gpx_path,
                                      const std::string& name_suffix, const std::string& target_ext,
                                      const std::filesystem::path& renders_dir);

// The browser check before a render: nullopt when a browser is there, else
// {ok: false, error_code: "playwright_browser_missing", error, browsers_path}.
std::optional<Json> browser_missing_refusal();

// Inside a catch block: rethrows the failure with the token (and every
// access_token value) in its message redacted, so it reaches neither the job
// record nor the log; rethrows it unchanged when there is nothing to hide.
[[noreturn]] void rethrow_redacted(const std::exception& e, const std::string& token);

// A line of 60 "─" that opens a render's log header.
std::string log_rule();

}  // namespace lt::app
