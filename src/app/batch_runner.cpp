/*
 * Runs a manifest of render jobs by starting this same program once per task and gathers the
 * outcome of every row. load_batch reads the manifest and plans the tasks, run_task executes one
 * in a child process, join_row puts the parts of a split video together, and collect_results
 * builds one result per row. The steps pass results through files in the output folder's work
 * directory, so they need not share a process. Old results must be cleared before the tasks run,
 * and a row can be joined only after its parts. Hash records let unchanged outputs be skipped.
 */
#include "app/batch_runner.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>

#include "app/paths.h"
#include "app/settings.h"
#include "base/json_store.h"
#include "base/text.h"
#include "core/animator/config.h"
#include "core/animator/render_parts.h"
#include "base/messages.h"
#include "core/batch/pool.h"
#include "core/media/encoder.h"
#include "platform/process/process.h"

namespace lt::app {

namespace fs = std::filesystem;
using batch::Result;

namespace {

using Clock = std::chrono::steady_clock;

// Cuts exception texts to one line for the result; text without a line break is kept whole.
std::string first_line(const std::string& text) {
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Request members of the job commands that are no module setting.
const char* const REQUEST_KEYS[] = {"width",  "height", "fps",   "duration_s", "hold_s", "intro_s",
                                    "duration", "hold", "intro", "codec",      "crf",    "transparent_background"};

// Decides for resolve_settings whether a key is accepted. Request members such as "crf" count in
// every section, then the section's stored defaults, and for "animator" and "tourmap" also the
// keys of a full configuration.
bool known_key(const std::string& section, const std::string& key) {
    for (const char* k : REQUEST_KEYS)
        if (key == k) return true;
    const Json& defaults = DEFAULT_SETTINGS();
    if (defaults.contains(section) && defaults[section].is_object() && defaults[section].contains(key)) return true;
    if (section == "animator" || section == "tourmap") {
        // The default configuration is serialised once, since this runs for many keys; only its
        // key names matter here.
        static const Json request = animator::config_to_json(animator::AnimatorConfig{});
        if (request.contains(key)) return true;
    }
    return false;
}

// The error line of a job command ("Fehler: ..." or, in an English locale,
// "Error: ..."), or what its end says.
std::string failure_text(const std::string& err, int code) {
    // The last error line wins, since a later one overwrites an earlier one. A line starting with
    // "lumotrek " is only a fallback: the first is kept until an error line replaces it.
    std::string found;
    size_t at = 0;
    while (at < err.size()) {
        size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        std::string line = trim(err.substr(at, end - at));
        // Progress output may rewrite its line with carriage returns. Only what follows the last
        // one counts: " 42.0% Frame 10\rFehler: x" yields "Fehler: x".
        if (const size_t cr = line.rfind('\r'); cr != std::string::npos) line = trim(line.substr(cr + 1));
        // 8 and 7 are the lengths of the two prefixes, including the space.
        if (line.rfind("Fehler: ", 0) == 0) found = line.substr(8);
        else if (line.rfind("Error: ", 0) == 0) found = line.substr(7);
        else if (line.rfind("lumotrek ", 0) == 0 && found.empty()) found = line;
        at = end + 1;
    }
    if (!found.empty()) return found;
    // Codes above 128 follow the shell convention of 128 plus the signal number, so 137 is
    // reported as signal 9.
    if (code > 128) return Msg("batch.killed_by_signal", {{"signal", std::to_string(code - 128)}}).de();
    return Msg("batch.job_exit", {{"code", std::to_string(code)}}).de();
}

// The last percentage of the plain progress lines ("  42.0% Frame …").
void follow_progress(const std::string& chunk, std::atomic<double>* fraction) {
    // Searches from the end, so the newest percentage in a chunk counts: "41.5% ... 42.0% ..."
    // finds the last sign, walks back over "42.0" and stores 0.42. A chunk without a number before
    // the sign leaves the old value in place.
    if (!fraction) return;
    const size_t pct = chunk.rfind('%');
    if (pct == std::string::npos) return;
    size_t start = pct;
    while (start > 0 && (std::isdigit(static_cast<unsigned char>(chunk[start - 1])) || chunk[start - 1] == '.')) --start;
    if (start == pct) return;
    // A lone "." passes the scan above but is no number; the previous progress then stays.
    try {
        *fraction = std::stod(chunk.substr(start, pct - start)) / 100.0;
    } catch (const std::exception&) {
    }
}

// A relative output lands below the output folder. An absolute one replaces the folder, as path
// joining does.
fs::path output_of(const BatchSetup& b, const batch::JobRow& row) { return b.out_dir / row.output; }

// The program version is part of the input, so a new version does not take outputs of an older one
// for current.
std::string hash_of(const batch::JobRow& row) { return batch::job_hash(row, APP_VERSION); }

// Part -1 stands for the whole row. The status is left empty, and join_row and collect_results
// read an empty status as "not decided yet".
Result base_result(const batch::JobRow& row, int part) {
    Result r;
    r.row = row.number;
    r.part = part;
    r.job = row.output;
    return r;
}

// A missing, unreadable or malformed file gives no result. Parsing runs without exceptions and
// then returns a discarded value, which is not an object.
std::optional<Result> read_result(const fs::path& file) {
    try {
        Json j = Json::parse(read_file(file), nullptr, false);
        if (j.is_object()) return batch::result_from_json(j);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

// Creates the folder if needed and writes a real file, since permission bits alone do not show a
// full or read-only disk. Throws ManifestError when that fails.
void check_writable(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The process id keeps two runs on one machine from sharing a probe file.
    const fs::path probe = dir / fmt::format(".lumotrek-write-test.{}", ::getpid());
    bool ok = !ec && fs::is_directory(dir, ec);
    if (ok) {
        try {
            write_file_atomic(probe, "");
        } catch (const std::exception&) {
            ok = false;
        }
        // Runs after a failed write too, and its own error is ignored because `ok` already holds
        // the verdict.
        fs::remove(probe, ec);
    }
    if (!ok) throw batch::ManifestError(Msg("batch.output_dir_not_writable", {{"path", dir.string()}}));
}

// Prepares everything a run needs without rendering. An unreadable preset throws, so a batch does
// not start with settings missing.
BatchSetup load_batch(const fs::path& manifest, const std::optional<fs::path>& out_dir,
                      const std::optional<fs::path>& preset, bool force) {
    BatchSetup b;
    b.manifest = batch::read_manifest(manifest);
    // Without an explicit folder the outputs go beside the manifest.
    b.out_dir = out_dir ? fs::absolute(*out_dir).lexically_normal() : b.manifest.path.parent_path();
    b.force = force;
    Json preset_doc = Json::object();
    if (preset) {
        b.preset = fs::absolute(*preset).lexically_normal();
        // Starts as discarded, so a file that cannot be read, one that cannot be parsed and one
        // that is no object all meet the same check below.
        Json doc = Json::value_t::discarded;
        try {
            doc = Json::parse(read_file(*b.preset), nullptr, false);
        } catch (const std::exception&) {
        }
        if (!doc.is_object())
            throw batch::ManifestError(Msg("batch.project_unreadable", {{"path", b.preset->string()}}));
        preset_doc = doc;
    }
    // Must come before plan_tasks, which plans from the manifest with its settings filled in.
    batch::resolve_settings(b.manifest, preset_doc, known_key);
    b.tasks = batch::plan_tasks(b.manifest);
    std::error_code ec;
    b.program = fs::read_symlink("/proc/self/exe", ec);
    return b;
}

// The reference points into b.manifest and is valid only while its rows stay unchanged. An unknown
// number throws.
const batch::JobRow& row_of(const BatchSetup& b, int number) {
    for (const auto& r : b.manifest.rows)
        if (r.number == number) return r;
    throw batch::ManifestError(Msg("batch.no_such_row", {{"row", std::to_string(number)}}));
}

// Builds the arguments without the program name, which run_task puts in front. Videos and overlays
// both use "render", the overlay with "--transparent" added; any other kind is itself the command
// name.
std::vector<std::string> task_command(const BatchSetup& b, const batch::Task& t) {
    const batch::JobRow& row = row_of(b, t.row);
    std::vector<std::string> args;
    const bool video = row.kind == "video" || row.kind == "overlay";
    args.push_back(video ? "render" : row.kind);
    args.push_back(row.track);
    if (row.kind == "overlay") args.push_back("--transparent");
    for (auto it = row.set.begin(); it != row.set.end(); ++it) {
        if (it.key() == "name") continue;  // the output's name, no setting
        args.push_back("--set");
        // Values are written as JSON, so a number becomes fps=30 while a string keeps its quotes,
        // as in style="satellite".
        args.push_back(it.key() + "=" + it.value().dump());
    }
    // Parts count from 0, so the first of four is passed as 0/4; messages to the user add 1. A
    // part goes to its own file and not to the row's output.
    if (t.parts > 1) {
        args.insert(args.end(), {"--frames", fmt::format("{}/{}", t.part, t.parts), "--part-out",
                                 batch::part_path(b.out_dir, row, t.part).string()});
    } else {
        args.insert(args.end(), {"-o", output_of(b, row).string()});
    }
    return args;
}

// Runs one task to its end and reports failure in the result. `fraction` and `child` may be null;
// otherwise they are updated while the child runs, so that another thread can show progress or
// send a signal.
Result run_task(const BatchSetup& b, const batch::Task& t, std::atomic<double>* fraction, std::atomic<int>* child) {
    const batch::JobRow& row = row_of(b, t.row);
    Result r = base_result(row, t.parts > 1 ? t.part : -1);
    const auto t0 = Clock::now();
    const std::string hash = hash_of(row);
    const fs::path output = output_of(b, row);
    const fs::path target = t.parts > 1 ? batch::part_path(b.out_dir, row, t.part) : output;
    // A part's hash includes its position and the number of parts. Part 1 of 4 ends in ":1/4", so
    // it is not reused when the row is later split into 3.
    const std::string target_hash = t.parts > 1 ? fmt::format("{}:{}/{}", hash, t.part, t.parts) : hash;
    // Every outcome passes through here to get its time and its result file, which join_row and
    // collect_results read. If the file cannot be written, the caller still gets the result.
    auto finish = [&](Result res) {
        res.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        try {
            batch::write_task_result(b.out_dir, t.index, res);
        } catch (const std::exception&) {
        }
        return res;
    };
    // A part is also skipped when the finished video is current, because join_row deletes the part
    // files after joining. Without that test each new run would render all parts again.
    if (!b.force && (batch::output_matches(output, hash) || (t.parts > 1 && batch::output_matches(target, target_hash)))) {
        r.status = "skipped";
        r.output = target.string();
        return finish(r);
    }
    try {
        fs::create_directories(target.parent_path());
        platform::SpawnOptions so;
        so.argv = {b.program.string()};
        const auto args = task_command(b, t);
        so.argv.insert(so.argv.end(), args.begin(), args.end());
        so.pipe_stdout = true;
        so.pipe_stderr = true;
        platform::Process p = platform::Process::spawn(so);
        // Published as soon as the child exists, so that a cancel can reach it.
        if (child) *child = p.pid();
        std::string out, err;
        // Until both streams end: the job command prints its error last.
        while (p.stdout_fd() >= 0 || p.stderr_fd() >= 0) {
            std::string chunk;
            // Both streams are drained although only stderr is evaluated; a full stdout pipe would
            // block the child.
            p.read_available(&out, &chunk, std::chrono::milliseconds(500));
            if (chunk.empty()) continue;
            follow_progress(chunk, fraction);
            err += chunk;
            // Keeps the last 100000 bytes once the text passes 200000. The error line stands at
            // the end, so dropping the beginning does not lose it.
            if (err.size() > 200000) err.erase(0, err.size() - 100000);
            if (out.size() > 100000) out.clear();
        }
        const int code = p.wait();
        // Cleared once the child has ended, because the system may give its id to another process,
        // which a later cancel would then hit.
        if (child) *child = 0;
        std::error_code ec;
        // Exit code 0 alone is not enough, the file must exist as well. The hash is recorded only
        // here, so a failed render adds no record that would let the next run skip it.
        if (code == 0 && fs::is_regular_file(target, ec)) {
            batch::record_hash(target, target_hash);
            r.status = "done";
            r.output = target.string();
        } else {
            r.status = "failed";
            r.error = failure_text(err, code);
        }
    } catch (const std::exception& e) {
        if (child) *child = 0;
        r.status = "failed";
        r.error = first_line(e.what());
    }
    // Set after a failure too, since the task is over either way.
    if (fraction) *fraction = 1.0;
    return finish(r);
}

// Lies in the folder that clear_task_results empties, so a row result does not outlive its run.
fs::path row_result_path(const fs::path& out_dir, int row) {
    return batch::work_dir(out_dir) / "tasks" / fmt::format("row-{}.json", row);
}

// Needs the result files of all the row's parts. The first part that failed or left no result
// fails the whole row, and nothing is joined.
Result join_row(const BatchSetup& b, int number) {
    const batch::JobRow& row = row_of(b, number);
    Result r = base_result(row, -1);
    const auto t0 = Clock::now();
    std::vector<fs::path> parts;
    bool all_skipped = true;
    double seconds = 0;
    // The parts are joined in the order they have in b.tasks, so the plan has to list a row's
    // parts in playing order.
    for (const auto& t : b.tasks) {
        if (t.row != number) continue;
        auto part = batch::read_task_result(b.out_dir, t.index);
        if (!part) {
            r.status = "failed";
            r.error = Msg("batch.part_failed", {{"part", std::to_string(t.part + 1)}, {"parts", std::to_string(t.parts)}, {"reason", Msg("batch.task_no_result").de()}}).de();
            break;
        }
        // Adds up computing time, not elapsed time: parts of 40 s and 50 s plus a join of 3 s give
        // 93 s, even if the parts ran side by side.
        seconds += part->seconds;
        if (part->status == "failed") {
            r.status = "failed";
            r.error = Msg("batch.part_failed", {{"part", std::to_string(t.part + 1)}, {"parts", std::to_string(t.parts)}, {"reason", part->error}}).de();
            break;
        }
        all_skipped = all_skipped && part->status == "skipped";
        parts.push_back(batch::part_path(b.out_dir, row, t.part));
    }
    const fs::path output = output_of(b, row);
    const std::string hash = hash_of(row);
    if (r.status.empty()) {
        // Skipped parts alone do not prove that the video exists: each part file may be current
        // while the video is missing. In that case the parts are joined again.
        if (all_skipped && !b.force && batch::output_matches(output, hash)) {
            r.status = "skipped";
            r.output = output.string();
        } else {
            try {
                animator::join_parts(media::find_ffmpeg(), parts, output);
                // Recorded before the parts are deleted, because from then on a later run relies
                // on the finished video alone.
                batch::record_hash(output, hash);
                r.status = "done";
                r.output = output.string();
                // The parts are in the video now.
                std::error_code ec;
                // Reached only after a successful join. When joining fails the parts stay, and the
                // next run can skip rendering them.
                for (const auto& p : parts) {
                    fs::remove(p, ec);
                    fs::remove(batch::hash_record_path(p), ec);
                }
            } catch (const std::exception& e) {
                r.status = "failed";
                r.error = first_line(e.what());
            }
        }
    }
    r.seconds = seconds + std::chrono::duration<double>(Clock::now() - t0).count();
    // A failed write is ignored here; the caller still has the result in hand.
    try {
        fs::create_directories(row_result_path(b.out_dir, number).parent_path());
        write_file_atomic(row_result_path(b.out_dir, number), dump_store_json(batch::result_to_json(r)));
    } catch (const std::exception&) {
    }
    return r;
}

// Returns exactly one result per manifest row, in manifest order, so a row without any trace still
// shows up as failed. `cancelled` only selects the text for missing results.
std::vector<Result> collect_results(const BatchSetup& b, bool cancelled) {
    const char* no_result = cancelled ? "batch.task_cancelled" : "batch.task_no_result";
    std::vector<Result> out;
    for (const auto& row : b.manifest.rows) {
        Result r = base_result(row, -1);
        // A row the manifest already marked as faulty keeps that error, and no task results are
        // looked up for it.
        if (!row.error.empty()) {
            r.status = "failed";
            r.error = row.error;
            out.push_back(r);
            continue;
        }
        std::optional<Result> got;
        if (row.parts > 1) {
            got = read_result(row_result_path(b.out_dir, row.number));
            if (!got) {
                // The join never ran: a part failed, or the scheduler ended one.
                for (const auto& t : b.tasks) {
                    if (t.row != row.number) continue;
                    auto part = batch::read_task_result(b.out_dir, t.index);
                    // The first part that is missing or failed gives the reason for the row.
                    if (!part || part->status == "failed") {
                        r.status = "failed";
                        r.error = Msg("batch.part_failed", {{"part", std::to_string(t.part + 1)}, {"parts", std::to_string(t.parts)}, {"reason", part ? part->error : Msg(no_result).de()}}).de();
                        break;
                    }
                }
            }
        } else {
            for (const auto& t : b.tasks)
                if (t.row == row.number) got = batch::read_task_result(b.out_dir, t.index);
        }
        if (got) {
            // A row's result stands for the whole output, whatever part number the file held.
            got->part = -1;
            out.push_back(*got);
        } else {
            // Still undecided, for example when all parts are done but the join did not run.
            if (r.status.empty()) {
                r.status = "failed";
                r.error = Msg(no_result).de();
            }
            out.push_back(r);
        }
    }
    return out;
}

// Must run before the first task of a batch; otherwise collect_results could take files of an
// earlier run for results of this one. The empty folder is created again at once.
void clear_task_results(const fs::path& out_dir) {
    std::error_code ec;
    fs::remove_all(batch::work_dir(out_dir) / "tasks", ec);
    fs::create_directories(batch::work_dir(out_dir) / "tasks", ec);
}

// Runs the whole batch in this process: clears old results, works through the tasks in a pool,
// joins split rows, then collects and writes the report. `tick` and `stop` may be empty.
std::vector<Result> run_batch_here(const BatchSetup& b, int jobs, const std::function<void(const BatchProgress&)>& tick,
                                   const std::function<bool()>& stop) {
    clear_task_results(b.out_dir);
    const int n = static_cast<int>(b.tasks.size());
    // Shared between the pool's workers and on_tick. Workers hold pointers to the elements, so the
    // vectors get their final size here and must not be resized.
    std::vector<std::atomic<double>> fraction(n);
    std::vector<std::atomic<int>> state(n);  // 0 waiting, 1 running, 2 done, 3 failed
    std::vector<std::atomic<int>> child(n);
    for (int i = 0; i < n; ++i) {
        fraction[i] = 0;
        state[i] = 0;
        child[i] = 0;
    }
    bool cancel_sent = false;
    auto stopped = [&] { return stop && stop(); };
    auto on_tick = [&] {
        // The flag makes the signal go out once, although the tick repeats while `stop` stays
        // true.
        if (stopped() && !cancel_sent) {
            cancel_sent = true;
            // The job commands cancel cleanly on SIGINT.
            for (int i = 0; i < n; ++i)
                if (int pid = child[i]; pid > 0) platform::send_group_signal(pid, SIGINT);
        }
        BatchProgress p;
        p.tasks = n;
        for (int i = 0; i < n; ++i) {
            // Read once per task, so a task that changes state meanwhile is counted in one group
            // only.
            const int s = state[i];
            // A running task is capped at 0.99, so the total reaches the number of tasks only when
            // all have ended. With two done, one running at 0.5 and one waiting, work is 2.5 of 4.
            if (s == 1) ++p.running, p.work += std::min(0.99, fraction[i].load());
            else if (s == 2) ++p.done, p.work += 1;
            else if (s == 3) ++p.failed, p.work += 1;
            else ++p.waiting;
        }
        if (tick) tick(p);
    };
    batch::run_pool(
        jobs, n,
        [&](int i) {
            state[i] = 1;
            const Result r = run_task(b, b.tasks[i], &fraction[i], &child[i]);
            // Skipped tasks count as done.
            state[i] = r.status == "failed" ? 3 : 2;
        },
        on_tick, std::chrono::milliseconds(250), stopped);
    // Starts after the pool has returned, when the workers have written their part results. After
    // a cancel it still runs, and a row with a missing part is then recorded as failed.
    for (const auto& row : b.manifest.rows)
        if (row.error.empty() && row.parts > 1) join_row(b, row.number);
    std::vector<Result> results = collect_results(b, stopped());
    batch::write_report(b.out_dir, results);
    return results;
}

}  // namespace lt::app
