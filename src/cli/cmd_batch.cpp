// `lumotrek batch MANIFEST`: many renders from one manifest, on this
// machine (a pool of job processes) or as one Slurm array job.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/json_store.h"
#include "base/text.h"
#include "app/batch_runner.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/job_options.h"
#include "base/messages.h"
#include "core/batch/pool.h"
#include "core/batch/slurm.h"
#include "platform/process/process.h"

namespace lt::cli {

namespace fs = std::filesystem;
using batch::Result;
using app::BatchSetup;
using app::check_writable;
using app::clear_task_results;
using app::collect_results;
using app::join_row;
using app::load_batch;
using app::run_task;

namespace {

using Clock = std::chrono::steady_clock;

// Optional fields left empty mean the option was not given; for jobs, 0 means the same, and
// cmd_batch then takes batch::default_jobs(). status, task, join_row and finish each select a mode
// of their own. They are tested in that order in cmd_batch, and only when none is set does the
// engine decide how to render.
struct BatchOptions {
    std::string manifest;
    std::optional<std::string> out, preset, status, engine, partition;
    int jobs = 0, max_running = 0;
    bool force = false, help = false, finish = false;
    std::optional<int> task, join_row;
};

// Accepts the text only if stoi consumed all of it: "12x" yields 12 with used == 2 against a size
// of 3, so it is refused. Text that is no number or overflows int makes stoi throw; the empty
// handler lets that fall through to the same UsageError as a value below low.
int whole_option(const std::string& name, const std::string& v, int low) {
    try {
        size_t used = 0;
        const int n = std::stoi(v, &used);
        if (used == v.size() && n >= low) return n;
    } catch (const std::exception&) {
    }
    throw UsageError(Msg("batch.option_whole_from", {{"option", name}, {"low", std::to_string(low)}, {"text", v}}));
}

// Walks the arguments once; a repeated option overwrites the earlier value, while a second
// manifest is an error. A lone "-" is shorter than the unknown-option test requires, so it is
// taken as a manifest name.
BatchOptions parse_batch_options(const Args& args) {
    BatchOptions o;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::optional<std::string> inline_value;
        // Only long options are split, and at the first '=', so "--output=a=b" gives the value
        // "a=b". A short "-o=dir" stays whole and ends up as an unknown option.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
        }
        // Advances i when the value is the next argument, so a branch must call it just once. The
        // next argument is taken as it stands, even if it begins with '-'.
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw UsageError(Msg("cli.option_needs_value", {{"option", a}}));
            return args[++i];
        };
        if (a == "-h" || a == "--help") o.help = true;
        else if (a == "-o" || a == "--output") o.out = value();
        else if (a == "--jobs") o.jobs = whole_option(a, value(), 1);
        else if (a == "--preset") o.preset = value();
        else if (a == "--force") o.force = true;
        else if (a == "--engine") {
            o.engine = value();
            if (*o.engine != "local" && *o.engine != "slurm") throw UsageError(Msg("batch.engine_values"));
        } else if (a == "--partition") o.partition = value();
        else if (a == "--max-running") o.max_running = whole_option(a, value(), 1);
        else if (a == "--status") o.status = value();
        // The forms the Slurm tasks run.
        else if (a == "--task") o.task = whole_option(a, value(), 0);
        else if (a == "--join-row") o.join_row = whole_option(a, value(), 1);
        else if (a == "--finish") o.finish = true;
        else if (a.size() > 1 && a[0] == '-') throw UsageError(Msg("cli.unknown_option", {{"option", a}}));
        else if (o.manifest.empty()) o.manifest = a;
        else throw UsageError(Msg("batch.one_manifest", {{"text", a}}));
    }
    // Help and status work without a manifest, as cmd_batch answers both before it loads one.
    if (!o.help && !o.status && o.manifest.empty()) throw UsageError(Msg("batch.manifest_arg_missing"));
    return o;
}

// The counts of a running or finished batch.
struct Counts {
    int done = 0, skipped = 0, failed = 0, running = 0, waiting = 0;
};

// Done and failed are shown even at zero, the others only when nonzero: 3 done and 2 running gives
// the done, failed (0) and running counts.
std::string counts_text(const Counts& c) {
    auto count = [](const char* id, int n) { return say(id, {{"n", std::to_string(n)}}); };
    std::string s = count("batch.count_done", c.done);
    if (c.skipped) s += ", " + count("batch.count_skipped", c.skipped);
    s += ", " + count("batch.count_failed", c.failed);
    if (c.running) s += ", " + count("batch.count_running", c.running);
    if (c.waiting) s += ", " + count("batch.count_waiting", c.waiting);
    return s;
}

// Any status other than "done" or "skipped" counts as failed, so an unexpected one still makes
// run_local return nonzero.
Counts count_results(const std::vector<Result>& results) {
    Counts c;
    for (const auto& r : results) {
        if (r.status == "done") ++c.done;
        else if (r.status == "skipped") ++c.skipped;
        else ++c.failed;
    }
    return c;
}

void print_failures(const std::vector<Result>& results) {
    for (const auto& r : results)
        if (r.status == "failed")
            std::cerr << say("batch.row_failed", {{"row", std::to_string(r.row)}, {"job", r.job}, {"reason", localized(r.error)}})
                      << "\n";
}

// Returns 130 after an interrupt, 1 if a row failed, otherwise 0. The watch has to outlive the
// run: the tick, the stop callback and the final return all ask it.
int run_local(const BatchSetup& b, int jobs) {
    InterruptWatch watch;
    const bool tty = isatty(STDERR_FILENO);
    std::string last_line;
    const auto t0 = Clock::now();
    // The tick runs many times after an interrupt; this flag keeps the cancel message to one.
    bool cancel_noted = false;
    auto tick = [&](const app::BatchProgress& p) {
        if (watch.interrupted() && !cancel_noted) {
            cancel_noted = true;
            if (tty) std::fprintf(stderr, "\n");
            std::fprintf(stderr, "%s\n", say("cli.cancel_requested").c_str());
        }
        const int n = p.tasks;
        Counts c;
        c.done = p.done;
        c.failed = p.failed;
        c.running = p.running;
        c.waiting = p.waiting;
        const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
        // The estimate scales the elapsed time by the work left over the work done: 60 s for 2 of
        // 8 tasks gives 60 * 6 / 2 = 180 s. The lower bound of 0.05 keeps the division away from
        // zero and suppresses wild early guesses; at p.work == n nothing remains to be estimated.
        const std::string times =
            p.work > 0.05 && p.work < n
                ? say("cli.times_remaining",
                      {{"elapsed", clock_text(elapsed)}, {"remaining", clock_text(elapsed * (n - p.work) / p.work)}})
                : say("cli.times_elapsed", {{"elapsed", clock_text(elapsed)}});
        const std::string text = say("batch.tasks_counts", {{"finished", std::to_string(c.done + c.failed)},
                                                            {"tasks", std::to_string(n)}, {"counts", counts_text(c)}});
        // An empty batch shows as complete instead of dividing by zero.
        draw_progress(tty, n ? p.work / n : 1.0, text, last_line, times);
    };
    const std::vector<Result> results = app::run_batch_here(b, jobs, tick, [&] { return watch.interrupted(); });
    if (tty) std::fprintf(stderr, "\n");
    // Counted anew from the results, because the progress counts above never fill in skipped.
    const Counts c = count_results(results);
    std::cerr << say("batch.summary", {{"counts", counts_text(c)}, {"path", (b.out_dir / "batch-report.json").string()}})
              << "\n";
    print_failures(results);
    // Tested before the failures, so an interrupted run reports 130 (128 plus SIGINT's 2) even
    // when rows have failed.
    if (watch.interrupted()) return 130;
    return c.failed ? 1 : 0;
}

// The arguments every task of this batch repeats.
std::vector<std::string> batch_argv(const BatchSetup& b) {
    // Each Slurm job starts this program afresh and calls load_batch again, and --task is an index
    // into the task list built there. Whatever cmd_batch hands to load_batch (manifest, output
    // directory, preset, force) therefore has to be repeated here.
    std::vector<std::string> argv = {b.program.string(), "batch", b.manifest.path.string(), "-o", b.out_dir.string()};
    if (b.preset) argv.insert(argv.end(), {"--preset", b.preset->string()});
    if (b.force) argv.push_back("--force");
    return argv;
}

// Submits one script; the job id, or nullopt with the message printed.
std::optional<std::string> submit(const std::string& sbatch, const fs::path& script, const std::string& text,
                                  batch::SubmitOptions so) {
    write_file_atomic(script, text);
    fs::permissions(script, fs::perms::owner_all, fs::perm_options::add);
    so.sbatch = sbatch;
    const auto r = platform::run_capture(batch::sbatch_command(so, script), std::chrono::seconds(120));
    // Output is parsed only after exit code 0. A successful exit without a recognisable id is also
    // treated as a refusal, since later jobs need the id for their dependencies.
    auto id = r.code == 0 ? batch::parse_job_id(r.out) : std::nullopt;
    if (!id)
        std::cerr << say("cli.error", {{"reason", Msg("batch.sbatch_refused",
                                                      {{"code", std::to_string(r.code)},
                                                       {"reason", first_line(trim(r.err.empty() ? r.out : r.err))}})}})
                  << "\n";
    return id;
}

// Submits a chain of jobs: one array with an element per task, one join job for each valid row of
// several parts, and a last job that writes the report. The order is fixed by the ids, as each
// submission names the jobs it waits for. Returns 2 without sbatch, 1 when a submission is
// refused, and 0 once all are queued.
int run_slurm(const BatchSetup& b, const BatchOptions& o) {
    const auto sbatch = platform::find_on_path("sbatch");
    if (!sbatch) {
        std::cerr << say("cli.error", {{"reason", Msg("batch.sbatch_missing")}}) << "\n";
        return 2;
    }
    // Must come before the first submission: show_status finds results by task index, so leftovers
    // of an earlier run would count for this one, and clearing later could remove new ones.
    clear_task_results(b.out_dir);
    const fs::path work = batch::work_dir(b.out_dir);
    const fs::path logs = work / "logs";
    // Slurm opens the log files itself and does not create missing directories.
    fs::create_directories(logs);
    Json record = {{"engine", "slurm"}, {"manifest", b.manifest.path.string()}, {"tasks", b.tasks.size()}};
    std::vector<std::string> waits;
    // With no tasks there is no array and no join; the report job is then submitted alone, without
    // a dependency.
    if (!b.tasks.empty()) {
        std::vector<std::string> argv = batch_argv(b);
        // The option stays last and without a value, because the number differs for each array
        // element; this is the script for which job_script gets true.
        argv.push_back("--task");
        batch::SubmitOptions so;
        so.array_size = static_cast<int>(b.tasks.size());
        so.max_running = o.max_running;
        so.partition = o.partition.value_or("");
        auto id = submit(sbatch->string(), work / "task.sh",
                         batch::job_script(argv, true, "lumotrek-batch", logs / "task-%A_%a.log"), so);
        if (!id) return 1;
        record["array_job"] = *id;
        waits.push_back(*id);
        Json joins = Json::object();
        for (const auto& row : b.manifest.rows) {
            // Rows with an error have nothing to join, and a row of one part needs no joining.
            if (!row.error.empty() || row.parts < 2) continue;
            // Builds a dependency on just this row's array elements: with array job 812 and tasks
            // 3 and 4 it reads "afterok:812_3:812_4". A failed render still exits with 0 in
            // cmd_batch, so afterok holds for it and breaks only when the task itself ends badly.
            std::string dep = "afterok";
            for (const auto& t : b.tasks)
                if (t.row == row.number) dep += fmt::format(":{}_{}", *id, t.index);
            std::vector<std::string> jargv = batch_argv(b);
            jargv.insert(jargv.end(), {"--join-row", std::to_string(row.number)});
            batch::SubmitOptions js;
            js.partition = so.partition;
            js.dependency = dep;
            // If a task crashes, its afterok can never be met. Without this flag the join could
            // stay pending for good, and the report job, which waits for the join, with it.
            js.kill_on_invalid_dep = true;
            auto jid = submit(sbatch->string(), work / fmt::format("join-{}.sh", row.number),
                              batch::job_script(jargv, false, "lumotrek-join", logs / "join-%j.log"), js);
            if (!jid) return 1;
            joins[std::to_string(row.number)] = *jid;
            waits.push_back(*jid);
        }
        record["join_jobs"] = joins;
    }
    std::vector<std::string> fargv = batch_argv(b);
    fargv.push_back("--finish");
    batch::SubmitOptions fs_;
    fs_.partition = o.partition.value_or("");
    if (!waits.empty()) {
        // Unlike the joins, the report runs however the earlier jobs ended, so that a batch with
        // crashed tasks still gets one.
        fs_.dependency = "afterany";
        for (const auto& w : waits) fs_.dependency += ":" + w;
    }
    auto fid = submit(sbatch->string(), work / "finish.sh",
                      batch::job_script(fargv, false, "lumotrek-report", logs / "finish-%j.log"), fs_);
    if (!fid) return 1;
    record["report_job"] = *fid;
    // Written only after every submission was accepted. show_status takes this record as the sign
    // of a Slurm batch and reads "tasks" and "array_job" back from it.
    write_file_atomic(work / "slurm.json", dump_store_json(record));
    // Without an array job, the id of the report job is shown instead.
    std::cout << say("batch.slurm_submitted", {{"job", record.value("array_job", *fid)},
                                               {"tasks", std::to_string(b.tasks.size())},
                                               {"path", (b.out_dir / "batch-report.json").string()}})
              << std::endl;
    return 0;
}

// Slurm's word on the tasks of `job`: squeue for those still queued or
// running, sacct (when accounting is there) for the ended ones.
std::map<int, std::string> slurm_states(const std::string& job) {
    // squeue is read second and overwrites sacct's entries, so the live state wins for a task both
    // know. A missing or failing tool just adds nothing, and the map may stay empty.
    std::map<int, std::string> states;
    if (auto sacct = platform::find_on_path("sacct")) {
        auto r = platform::run_capture({sacct->string(), "-n", "-P", "-X", "-j", job, "--format=JobID,State,ExitCode"},
                                       std::chrono::seconds(30));
        if (r.code == 0) states = batch::parse_task_states(r.out, job);
    }
    if (auto squeue = platform::find_on_path("squeue")) {
        auto r = platform::run_capture({squeue->string(), "-h", "-r", "-j", job, "-o", "%i|%T"}, std::chrono::seconds(30));
        if (r.code == 0)
            for (const auto& [i, s] : batch::parse_task_states(r.out, job)) states[i] = s;
    }
    return states;
}

// Works from the output directory alone, without the manifest. Failed tasks do not change the exit
// code, which is 0 unless neither a Slurm record nor a readable report is found, when it is 2.
int show_status(const fs::path& dir_in) {
    const fs::path dir = fs::absolute(dir_in).lexically_normal();
    const fs::path work = batch::work_dir(dir);
    Json record = Json::object();
    try {
        // With exceptions off, malformed JSON gives a discarded value that is no object; a read
        // that throws leaves the empty object. Both lead to the local branch below.
        record = Json::parse(read_file(work / "slurm.json"), nullptr, false);
    } catch (const std::exception&) {
    }
    std::error_code ec;
    if (!record.is_object() || record.empty()) {
        // A local batch: its report alone.
        Json report = Json::object();
        try {
            report = Json::parse(read_file(dir / "batch-report.json"), nullptr, false);
        } catch (const std::exception&) {
            std::cerr << say("cli.error", {{"reason", Msg("batch.no_batch_in", {{"path", dir.string()}})}}) << "\n";
            return 2;
        }
        std::vector<Result> results;
        if (report.is_object() && report.contains("jobs"))
            for (const auto& j : report["jobs"]) results.push_back(batch::result_from_json(j));
        std::cout << counts_text(count_results(results)) << "\n";
        print_failures(results);
        return 0;
    }
    const int n = record.value("tasks", 0);
    const std::string job = record.value("array_job", std::string());
    const auto states = job.empty() ? std::map<int, std::string>{} : slurm_states(job);
    Counts c;
    std::vector<std::string> notes;
    for (int i = 0; i < n; ++i) {
        // A stored result outranks Slurm's state, which knows only how the process ended: a failed
        // render exits with 0 and would look like a success there.
        auto r = batch::read_task_result(dir, i);
        if (r) {
            if (r->status == "failed") {
                ++c.failed;
                notes.push_back(say("batch.task_failed_line",
                                    {{"task", std::to_string(i)}, {"job", r->job}, {"reason", localized(r->error)}}));
            } else if (r->status == "skipped") {
                ++c.skipped;
            } else {
                ++c.done;
            }
            continue;
        }
        auto s = states.find(i);
        const std::string st = s == states.end() ? "" : s->second;
        if (st == "RUNNING" || st == "COMPLETING" || st == "CONFIGURING") ++c.running;
        else if (batch::state_failed(st)) {
            // Slurm says the task ended badly and it left no result, so the state is the only
            // reason that can be shown.
            ++c.failed;
            notes.push_back(say("batch.task_state_line",
                                {{"task", std::to_string(i)}, {"reason", Msg("batch.task_no_result")}, {"state", st}}));
        } else ++c.waiting;
    }
    std::cout << say("batch.slurm_status", {{"job", job}, {"tasks", std::to_string(n)}, {"counts", counts_text(c)}}) << "\n";
    for (const auto& line : notes) std::cout << line << "\n";
    // The error_code overload keeps an unreadable path from throwing; it then counts as no report
    // yet.
    if (fs::exists(dir / "batch-report.json", ec))
        std::cout << say("batch.report_at", {{"path", (dir / "batch-report.json").string()}}) << "\n";
    else
        std::cout << say("batch.report_not_yet") << "\n";
    return 0;
}

}  // namespace

// Usage and loading errors return 2. The internal modes --task, --join-row and --finish load the
// same batch as the submitting call and return 0 once their work is done, whatever the result
// says.
int cmd_batch(lt::app::Api&, const Args& args) {
    BatchOptions o;
    try {
        o = parse_batch_options(args);
    } catch (const UsageError& e) {
        std::cerr << "lumotrek batch: " << reason_text(e) << "\nusage: " << usage_of("batch") << "\n";
        return 2;
    }
    if (o.help) {
        std::cout << command_help("batch");
        return 0;
    }
    if (o.status) return show_status(*o.status);
    BatchSetup b;
    try {
        b = load_batch(o.manifest, o.out ? std::optional<fs::path>(*o.out) : std::nullopt,
                       o.preset ? std::optional<fs::path>(*o.preset) : std::nullopt, o.force);
        // Checked before any mode starts work, so an unwritable directory is reported at once and
        // not after a render.
        check_writable(b.out_dir);
    } catch (const std::exception& e) {
        std::cerr << say("cli.error", {{"reason", reason_text(e)}}) << "\n";
        return 2;
    }
    if (o.task) {
        // Only the upper bound is left to test, as the parser has already refused negative
        // numbers.
        if (*o.task >= static_cast<int>(b.tasks.size())) {
            std::cerr << say("cli.error", {{"reason", Msg("batch.no_such_task", {{"task", std::to_string(*o.task)},
                                                                                {"tasks", std::to_string(b.tasks.size())}})}})
                      << "\n";
            return 2;
        }
        // A failed render is a result (in the report), not a failed task:
        // the joins that wait for the task still run and say why.
        const Result r = run_task(b, b.tasks[*o.task]);
        std::cerr << r.job << ": " << r.status << (r.error.empty() ? "" : " — " + localized(r.error)) << "\n";
        return 0;
    }
    if (o.join_row) {
        const Result r = join_row(b, *o.join_row);
        std::cerr << r.job << ": " << r.status << (r.error.empty() ? "" : " — " + localized(r.error)) << "\n";
        return 0;
    }
    if (o.finish) {
        // The tasks ran in other processes, so their results are gathered again from the batch
        // before the report is written.
        const auto results = collect_results(b);
        batch::write_report(b.out_dir, results);
        std::cerr << say("batch.finished_counts", {{"counts", counts_text(count_results(results))}}) << "\n";
        return 0;
    }
    if (o.engine && *o.engine == "slurm") return run_slurm(b, o);
    return run_local(b, o.jobs > 0 ? o.jobs : batch::default_jobs());
}

}  // namespace lt::cli
