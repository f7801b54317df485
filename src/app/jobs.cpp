/*
 * Runs one job at a time on a worker thread and gives pollers a consistent view of it. start()
 * replaces the state and launches run_worker(), which hands the callbacks to the job's work and
 * records one of three endings: done, cancelled or failed. Cancelling sets a flag in the state
 * that the work reads through is_cancelled. Two mutexes divide the duties: mu_ covers state and
 * clock, thread_mu_ the worker thread, and where both are needed thread_mu_ comes first. The rest
 * converts loosely typed request members and settles the output path.
 */
#include "app/jobs.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/logger.h"
#include "base/error.h"
#include "base/message_json.h"
#include "base/text.h"
#include "base/token.h"
#include "platform/browser/provision.h"

namespace fs = std::filesystem;

namespace lt::app {

JobState new_job_record(const std::string& output) {
    JobState s;
    s.running = true;
    s.status = "Starte …";
    s.output = output;
    s.log_path = logger::log_path().string();
    // Set to an empty text rather than left unset, so the member is in the answer from the first
    // poll on; start() takes it out again for jobs without previews.
    s.preview_b64 = "";
    s.cancel_requested = false;
    s.cancelled = false;
    return s;
}

Json to_json(const JobState& s) {
    Json out{{"running", s.running}, {"progress", s.progress}, {"status", s.status}, {"output", s.output},
             {"error", s.error}};
    if (s.error_message) add_message_id(out, *s.error_message);
    // Progress texts arrive as German text from the renderers; the page
    // shows them in its language by their id.
    if (auto status = match_message(s.status)) add_message_id(out, *status, "status");
    if (s.log_path) out["log_path"] = *s.log_path;
    if (s.preview_b64) out["preview_b64"] = *s.preview_b64;
    if (s.cancel_requested) out["cancel_requested"] = *s.cancel_requested;
    if (s.cancelled) out["cancelled"] = *s.cancelled;
    if (s.elapsed_s) {
        out["elapsed_s"] = *s.elapsed_s;
        // Once a job has times, all three members are present; a value not known yet is null
        // rather than missing.
        out["remaining_s"] = s.remaining_s ? Json(*s.remaining_s) : Json(nullptr);
        out["frame_s"] = s.frame_s ? Json(*s.frame_s) : Json(nullptr);
    }
    return out;
}

// --- progress log ---

ProgressLog::ProgressLog(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}

bool ProgressLog::note(double fraction, const std::string& text) {
    // A small tolerance so that steps of exactly 0.1 in binary arithmetic
    // (0.3 - 0.2) still count as a move of 0.1.
    bool due = !any_ || text != last_text_ || std::fabs(fraction - last_fraction_) >= 0.1 - 1e-9;
    // The comparison is with the last logged report, not the last received one, so small steps add
    // up: with the same text, 0.00 is logged, 0.04 and 0.08 are not, and 0.12 is.
    if (!due) return false;
    any_ = true;
    last_fraction_ = fraction;
    last_text_ = text;
    if (log_) log_->info("  [{:5.1f}%] {}", fraction * 100.0, text);
    return true;
}

// --- slot ---

JobSlot::JobSlot() = default;

JobSlot::~JobSlot() {
    // The worker holds a pointer to this slot: it must be gone first. A
    // cancel request makes a renderer stop at its next frame.
    update([](JobState& s) {
        if (s.running) s.cancel_requested = true;
    });
    join();
}

JobState JobSlot::state() const {
    std::lock_guard lock(mu_);
    JobState s = state_;
    // The times are worked out on each read instead of being stored, so they move on between two
    // progress reports. After the end the frozen value takes over. A slot that never ran a job has
    // neither and leaves the times empty.
    if (s.running || final_elapsed_s_) {
        const auto now = FrameClock::Clock::now();
        s.elapsed_s = s.running ? clock_.elapsed_s(now) : *final_elapsed_s_;
        s.remaining_s = s.running ? clock_.remaining_s(now) : std::optional<double>(0.0);
        s.frame_s = clock_.frame_s();
    }
    return s;
}

Json JobSlot::snapshot() const { return to_json(state()); }

// The mutex isn't recursive: a change that calls state(), running() or update() would deadlock.
// Changes should stay short, since pollers wait for them.
void JobSlot::update(const std::function<void(JobState&)>& change) {
    std::lock_guard lock(mu_);
    change(state_);
}

bool JobSlot::running() const {
    std::lock_guard lock(mu_);
    return state_.running;
}

void JobSlot::join() {
    // Waits under thread_mu_ and not under mu_, because the worker needs mu_ to write its final
    // state and could never finish otherwise.
    std::lock_guard tl(thread_mu_);
    if (worker_.joinable()) worker_.join();
}

bool JobSlot::stop(std::chrono::steady_clock::time_point deadline) {
    update([](JobState& s) {
        if (s.running) s.cancel_requested = true;
    });
    // A thread can't be joined with a time limit, hence the polling. When the deadline passes, the
    // worker goes on and the cancel request stays set.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    join();
    return true;
}

void JobSlot::abandon() {
    // Nothing is joined here, so a worker still busy keeps using the slot; the destructor waits
    // for it.
    update([](JobState& s) {
        s.running = false;
        s.cancel_requested = true;
    });
}

bool JobSlot::start(JobState r, JobSpec spec) {
    if (!spec.with_preview) r.preview_b64.reset();
    // Held until the new thread is stored, so that join() can't meet the slot between the old
    // worker and the new one.
    std::lock_guard tl(thread_mu_);
    {
        std::lock_guard lock(mu_);
        if (state_.running) return false;
        state_ = std::move(r);
        // A fresh clock takes its start time now, under the same lock that sets running, so a
        // poller can't combine the new state with the old job's times.
        clock_ = FrameClock();
        final_elapsed_s_.reset();
    }
    // The previous worker has written its final state; it only has its
    // return left, so this join is immediate.
    if (worker_.joinable()) worker_.join();
    // The name is copied out before spec is moved into the lambda below. The lambda is mutable
    // because it moves its captured spec on into run_worker().
    std::string name = spec.thread_name.empty() ? spec.log_name : spec.thread_name;
    worker_ = logger::start_thread(name, [this, spec = std::move(spec)]() mutable { run_worker(std::move(spec)); });
    return true;
}

Json JobSlot::cancel(const std::string& log_name, const std::string& log_line) {
    {
        std::lock_guard lock(mu_);
        if (!state_.running) return Json{{"ok", false}, {"error", "Kein Render läuft"}};
        state_.cancel_requested = true;
    }
    // Logged after the lock is released, so that writing the log doesn't hold up the worker or a
    // poller. The answer says that the request was made, not that the job has ended.
    logger::get_logger(log_name)->info("{}", log_line);
    return Json{{"ok", true}};
}

namespace {

// The output file as a job found it, so that a failed or cancelled job can
// take away what it wrote (an empty or cut-off file) and nothing else.
struct OutputBefore {
    fs::path path;
    bool existed = false;
    fs::file_time_type written{};

    explicit OutputBefore(const std::string& output) : path(output) {
        std::error_code ec;
        // An empty path, a missing file or something other than a regular file counts as not there
        // before; remove_written() applies the same test again before it deletes.
        if (path.empty() || !fs::is_regular_file(path, ec)) return;
        existed = true;
        written = fs::last_write_time(path, ec);
    }

    // Removes the output when this job made or rewrote it.
    void remove_written(spdlog::logger& log) const {
        std::error_code ec;
        if (path.empty() || !fs::is_regular_file(path, ec)) return;
        // The same write time means the job failed before it touched the older file, which
        // therefore stays.
        if (existed && fs::last_write_time(path, ec) == written) return;
        if (fs::remove(path, ec)) log.info("Unvollständige Ausgabe entfernt: {}", path.string());
    }
};

}  // namespace

void JobSlot::run_worker(JobSpec spec) {
    auto log = logger::get_logger(spec.log_name);
    // Taken before the work starts, as the comparison needs the file's state from before the first
    // write.
    const OutputBefore output_before(state().output);
    auto started = std::chrono::steady_clock::now();
    auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };

    ProgressLog plog(log);
    JobCallbacks cb;
    cb.progress = [this, &plog](double fraction, const std::string& text) {
        try {
            update([&](JobState& s) {
                s.progress = fraction;
                s.status = text;
                // Goes inside the update because mu_ guards the clock as well as the state.
                clock_.note(text);
            });
            plog.note(fraction, text);
        } catch (...) {
            // A progress report must never stop a render.
        }
    };
    if (spec.with_preview) {
        cb.preview = [this](const std::string& b64) { update([&](JobState& s) { s.preview_b64 = b64; }); };
    }
    // Takes the lock itself and not through update(), as it has to return a value. An unset
    // request counts as no cancel.
    cb.is_cancelled = [this] {
        std::lock_guard lock(mu_);
        return state_.cancel_requested.value_or(false);
    };

    try {
        std::string out = spec.work(cb);
        update([&](JobState& s) {
            // Work that returns an empty path leaves the one from the start in the record.
            if (!out.empty()) s.output = out;
            s.progress = 1.0;
            s.status = "Fertig.";
            // All final fields change under one lock together with running, so a poller that sees
            // the job ended also sees its result and its frozen time.
            s.running = false;
            final_elapsed_s_ = clock_.elapsed_s();
        });
        log->info("{} OK in {:.1f}s → {}", spec.outcome_label, seconds(), out);
    } catch (const media::RenderCancelled&) {
        // Removal comes before the update that ends the job: once running is false, start()
        // accepts a new job, which may write to the same path.
        output_before.remove_written(*log);
        update([this](JobState& s) {
            s.cancelled = true;
            s.status = "Abgebrochen";
            s.error = "";
            s.error_message.reset();
            s.running = false;
            final_elapsed_s_ = clock_.elapsed_s();
        });
        log->info("{} abgebrochen vom User nach {:.1f}s", spec.outcome_label, seconds());
    } catch (...) {
        std::string message = message_of_current();
        std::string trace = trace_of_current();
        std::optional<Msg> id = msg_of_current();
        output_before.remove_written(*log);
        update([&](JobState& s) {
            // The record carries message and trace in one text, split by a newline, while the log
            // gets them as separate entries.
            s.error = message + "\n" + trace;
            s.error_message = id;
            s.status = "Fehler";
            s.running = false;
            final_elapsed_s_ = clock_.elapsed_s();
        });
        log->error("{} fehlgeschlagen nach {:.1f}s: {}", spec.outcome_label, seconds(), message);
        log->error("{}", trace);
    }
}

// --- request rules ---

bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    // Text counts by its length alone, so "0" and "false" are both true.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

namespace {

std::optional<double> number_of(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) {
        double d = v.get<double>();
        if (std::isfinite(d)) return d;
        return std::nullopt;
    }
    if (v.is_string()) {
        std::string s = trim(v.get_ref<const std::string&>());
        if (s.empty()) return std::nullopt;
        char* end = nullptr;
        double d = std::strtod(s.c_str(), &end);
        // The whole trimmed text must be a number: " 12.5 " gives 12.5, while "12 km" leaves a
        // rest at end and gives nullopt.
        if (end && *end == '\0' && std::isfinite(d)) return d;
    }
    return std::nullopt;
}

const Json* member(const Json& req, const std::string& key) {
    if (!req.is_object()) return nullptr;
    auto it = req.find(key);
    // An explicit null counts as missing, so the callers fall back to their default. The pointer
    // refers into req and is good only while req lives unchanged.
    if (it == req.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

long long request_int(const Json& req, const std::string& key, long long def) {
    const Json* v = member(req, key);
    if (!v) return def;
    // Integers skip the detour through double, which can't hold every whole number above 2^53.
    if (v->is_number_integer()) return v->get<long long>();
    auto d = number_of(*v);
    // The limit lies just below 2^53 and well inside long long, so the cast below can't overflow.
    // Truncation goes towards zero: "-2.7" gives -2.
    if (!d || std::fabs(*d) > 9e15) return def;
    return static_cast<long long>(std::trunc(*d));
}

double request_number(const Json& req, const std::string& key, double def) {
    const Json* v = member(req, key);
    if (!v) return def;
    return number_of(*v).value_or(def);
}

bool request_bool(const Json& req, const std::string& key, bool def) {
    const Json* v = member(req, key);
    return v ? truthy(*v) : def;
}

std::string request_string(const Json& req, const std::string& key, const std::string& def) {
    const Json* v = member(req, key);
    if (!v || !v->is_string()) return def;
    return v->get<std::string>();
}

bool has_extension(const fs::path& name, const std::string& ext) {
    // path::extension() already treats a leading dot alone as no extension.
    return to_lower(name.filename().extension().string()) == to_lower(ext);
}

namespace {
fs::path with_extension(fs::path p, const std::string& ext) {
    // A name that already has the extension in another case stays as it is ("Ride.MP4");
    // "ride.mov" becomes "ride.mp4".
    if (!has_extension(p, ext)) p.replace_extension(ext);
    return p;
}
}  // namespace

fs::path job_output_path(const Json& req, const fs::path& gpx_path, const std::string& name_suffix,
                         const std::string& target_ext, const fs::path& renders_dir) {
    std::string name = request_string(req, "output_name");
    // The default name is joined as text, so dots in the track's name survive: "v1.2.gpx" gives
    // "v1.2.mp4", where replacing an extension would give "v1.mp4".
    fs::path file = name.empty() ? fs::path(gpx_path.stem().string() + name_suffix + target_ext)
                                 : with_extension(fs::path(name), target_ext);
    std::string path = request_string(req, "output_path");
    std::error_code ec;
    // An existing folder gets the file under its default name.
    if (!path.empty() && fs::is_directory(path, ec)) return fs::path(path) / file;
    if (!path.empty()) return with_extension(fs::path(path), target_ext);
    return renders_dir / file;
}

std::optional<Json> browser_missing_refusal() {
    platform::BrowserCheck check = platform::check_browser();
    // Both flags must hold; otherwise the check's own error is passed on, or the fixed text when
    // it gave none.
    if (check.ok && check.browser_present) return std::nullopt;
    std::string error = check.error.empty() ? "Playwright Chromium-Browser nicht installiert." : check.error;
    return Json{{"ok", false},
                {"error_code", "playwright_browser_missing"},
                {"error", error},
                {"browsers_path", check.browsers_path}};
}

void rethrow_redacted(const std::exception& e, const std::string& token) {
    const std::string raw = e.what();
    const std::string safe = redact_secrets(raw, token);
    // A redacted failure goes on as an Error and loses its original type. An unchanged one is
    // rethrown as it was, so handlers that select by type still match it.
    if (safe != raw) throw Error(safe);
    throw;
}

std::string log_rule() {
    std::string out;
    for (int i = 0; i < 60; ++i) out += "─";
    return out;
}

}  // namespace lt::app
