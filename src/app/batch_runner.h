#pragma once
// Running the rows of a batch: one task (a row, or one part of a video) as
// a `lumotrek` child process, the joins of parts, and the report from what
// the tasks left. The local engine and the Slurm tasks share all of it.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/batch/jobs.h"
#include "core/batch/manifest.h"

namespace lt::app {

struct BatchSetup {
    batch::Manifest manifest;
    std::filesystem::path out_dir;    // absolute
    std::optional<std::filesystem::path> preset;
    bool force = false;
    std::vector<batch::Task> tasks;
    std::filesystem::path program;   // this program (the tasks run it again)
};

// Reads the manifest and the preset and checks the rows' settings; throws
// ManifestError (with the message for the user) when the batch cannot start.
BatchSetup load_batch(const std::filesystem::path& manifest, const std::optional<std::filesystem::path>& out_dir,
                      const std::optional<std::filesystem::path>& preset, bool force);

// Throws ManifestError unless `dir` can be made and written.
void check_writable(const std::filesystem::path& dir);

const batch::JobRow& row_of(const BatchSetup& b, int number);

// The child's arguments (after the program) for a task.
std::vector<std::string> task_command(const BatchSetup& b, const batch::Task& t);

// Runs task `t` to its end and writes its result file. `fraction` follows
// the child's progress (0 … 1) while it runs; `child` holds its process id
// (0 when none runs), so that Ctrl-C can reach it.
batch::Result run_task(const BatchSetup& b, const batch::Task& t, std::atomic<double>* fraction = nullptr,
                       std::atomic<int>* child = nullptr);

// Joins the parts of a row once all of them are done (or notes why not) and
// writes the row's result file.
batch::Result join_row(const BatchSetup& b, int row);

// Every row's result, from the result files (a row that cannot run: its
// error; a task without a result: the scheduler's doing, or a cancel that
// came before it started when `cancelled`).
std::vector<batch::Result> collect_results(const BatchSetup& b, bool cancelled = false);

// The result file of a row made of parts.
std::filesystem::path row_result_path(const std::filesystem::path& out_dir, int row);

// Starts from nothing: results of an earlier run must not stand for this one.
void clear_task_results(const std::filesystem::path& out_dir);

// Where a batch running on this machine stands: tasks by state and the work
// done in tasks (a running task counts with its fraction).
struct BatchProgress {
    int tasks = 0, done = 0, failed = 0, running = 0, waiting = 0;
    double work = 0;
};

// Runs every task of `b` on this machine, `jobs` at once, joins the rows
// made of parts and writes the report; the rows' results. `tick` runs on
// the calling thread about four times a second. Once `stop` answers true no
// further task starts and the running ones are asked to cancel (their
// results say so).
std::vector<batch::Result> run_batch_here(const BatchSetup& b, int jobs,
                                          const std::function<void(const BatchProgress&)>& tick,
                                          const std::function<bool()>& stop = {});

}  // namespace lt::app
