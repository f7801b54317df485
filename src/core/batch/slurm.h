#pragma once
// The Slurm side of a batch: the job scripts, the sbatch command lines and
// what squeue and sacct answer. sbatch runs only on the submitting machine;
// the nodes run `lumotrek` on the shared folder.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lt::batch {

// A word for /bin/sh: single-quoted, so nothing in it is expanded.
std::string shell_quote(const std::string& word);

// A batch script that runs `argv` (the program first), with "$SLURM_ARRAY_TASK_ID"
// appended unquoted-as-one-word when `array_task` is set. `log` is Slurm's
// output file pattern.
std::string job_script(const std::vector<std::string>& argv, bool array_task, const std::string& job_name,
                       const std::filesystem::path& log);

struct SubmitOptions {
    std::string sbatch = "sbatch";
    std::string partition;   // empty: the cluster's default
    int max_running = 0;     // 0: no limit
    std::string dependency;  // "afterok:12_0:12_1" …
    bool kill_on_invalid_dep = false;
    int array_size = 0;      // 0: no array
};

// sbatch's arguments for `script`; --parsable, so the answer is the job id.
std::vector<std::string> sbatch_command(const SubmitOptions& o, const std::filesystem::path& script);

// The job id of sbatch --parsable output ("123" or "123;cluster"); nullopt
// when there is none.
std::optional<std::string> parse_job_id(const std::string& out);

// Task states of an array job from `sacct -n -P -X -j ID --format=JobID,State,ExitCode`
// or `squeue -h -r -j ID -o %i|%T` output: array index → state (upper
// case, "CANCELLED by 0" is "CANCELLED"). Lines of other jobs and of job
// steps are left out; a pending range "12_[3-5%2]" counts for each index.
std::map<int, std::string> parse_task_states(const std::string& out, const std::string& job_id);

// Whether a Slurm state means the task ended without finishing its work.
bool state_failed(const std::string& state);
bool state_running(const std::string& state);

}  // namespace lt::batch
