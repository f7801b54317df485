#pragma once
// What a batch runs: the tasks of the manifest's rows (a video in K parts
// is K tasks and a join), each row's settings and job hash, the result a
// task leaves, and the report.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/batch/manifest.h"

namespace lt::batch {

// One unit of work: a whole row, or part `part` (0-based) of `parts`.
struct Task {
    int index = 0;  // position in the task list (the Slurm array index)
    int row = 0;    // JobRow::number
    int part = 0;
    int parts = 1;
};

// The tasks of the rows that can run, in row order.
std::vector<Task> plan_tasks(const Manifest& m);

// The module settings of a file the interface saved (a project or a
// preset): the `section` object of the document (also under "settings"), or
// the document itself when it names no module. Throws ManifestError when
// the file cannot be read or is not a JSON object.
Json project_settings(const std::filesystem::path& file, const std::string& section);

// Tells whether `key` is a setting of `section`.
using KnownKey = std::function<bool(const std::string& section, const std::string& key)>;

// Fills each runnable row's settings: the preset's, then the manifest's
// shared ones (plain members where the row's module knows them, and members
// under the module's name), then the row's project, then the row's own.
// A row setting its module does not know, or a project that cannot be
// read, becomes the row's error. Throws ManifestError for a shared setting
// no module knows.
void resolve_settings(Manifest& m, const Json& preset_doc, const KnownKey& known);

// The job hash of a row: its kind, parts, settings and the track's bytes,
// and `version` (another program version may draw differently). 40 hex digits.
std::string job_hash(const JobRow& row, const std::string& version);

// Where a batch keeps its own files (task results, logs, parts) inside
// the output folder.
std::filesystem::path work_dir(const std::filesystem::path& out_dir);
// The record beside an output that holds its job hash.
std::filesystem::path hash_record_path(const std::filesystem::path& output);
// True when `output` exists and its record holds `hash`.
bool output_matches(const std::filesystem::path& output, const std::string& hash);
// Writes the record (after the output is complete).
void record_hash(const std::filesystem::path& output, const std::string& hash);

// The file a part task renders.
std::filesystem::path part_path(const std::filesystem::path& out_dir, const JobRow& row, int part);

// How a task or a row ended.
struct Result {
    int row = 0;
    int part = -1;  // -1: the whole row
    std::string job;     // the row's output name
    std::string status;  // "done", "skipped" (output up to date) or "failed"
    std::string output;  // absolute path ("" when failed)
    double seconds = 0;
    std::string error;
};

Json result_to_json(const Result& r);
Result result_from_json(const Json& j);

// The result file of a task; written atomically, read back as nullopt when
// missing or damaged.
std::filesystem::path task_result_path(const std::filesystem::path& out_dir, int task);
void write_task_result(const std::filesystem::path& out_dir, int task, const Result& r);
std::optional<Result> read_task_result(const std::filesystem::path& out_dir, int task);

// batch-report.json and batch-report.csv in `out_dir`, one entry per row
// in row order: job, status, output, seconds, error (plus row).
void write_report(const std::filesystem::path& out_dir, const std::vector<Result>& rows);
// The CSV text of the report.
std::string report_csv(const std::vector<Result>& rows);

// Counts of a report's rows.
struct Tally {
    int done = 0, skipped = 0, failed = 0, running = 0, waiting = 0;
};

}  // namespace lt::batch
