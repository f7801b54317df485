/*
 * Builds the text that goes to Slurm and reads the text that comes back; nothing here starts a
 * process. A script from job_script is submitted with the arguments from sbatch_command, whose
 * --parsable answer parse_job_id turns into an id. That id then selects the matching lines in
 * parse_task_states, and the two state predicates classify the words it returns. The functions
 * share no state.
 */
#include "core/batch/slurm.h"

#include <fmt/format.h>

#include <sstream>

#include "base/text.h"

namespace lt::batch {

std::string shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // A single quote can't be escaped inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string job_script(const std::vector<std::string>& argv, bool array_task, const std::string& job_name,
                       const std::filesystem::path& log) {
    std::string s = "#!/bin/sh\n";
    s += "#SBATCH --job-name=" + job_name + "\n";
    // A directive is not expanded by a shell, so the path goes as it is;
    // Slurm fills %A and %a.
    s += "#SBATCH --output=" + log.string() + "\n";
    // exec replaces the shell, so the program receives the signals sent to that process and its
    // exit code is the script's.
    s += "exec";
    for (const auto& a : argv) s += " " + shell_quote(a);
    if (array_task) s += " \"$SLURM_ARRAY_TASK_ID\"";
    return s + "\n";
}

std::vector<std::string> sbatch_command(const SubmitOptions& o, const std::filesystem::path& script) {
    std::vector<std::string> argv = {o.sbatch, "--parsable"};
    if (o.array_size > 0) {
        // Array indices start at 0 and the end is inclusive: size 10 with max_running 3 gives
        // --array=0-9%3.
        std::string a = fmt::format("--array=0-{}", o.array_size - 1);
        if (o.max_running > 0) a += fmt::format("%{}", o.max_running);
        argv.push_back(a);
    }
    if (!o.partition.empty()) argv.push_back("--partition=" + o.partition);
    if (!o.dependency.empty()) argv.push_back("--dependency=" + o.dependency);
    if (o.kill_on_invalid_dep) argv.push_back("--kill-on-invalid-dep=yes");
    argv.push_back(script.string());
    return argv;
}

std::optional<std::string> parse_job_id(const std::string& out) {
    std::string line = trim(out);
    const size_t nl = line.rfind('\n');
    // Only the last line counts, so notices printed before the id don't matter.
    if (nl != std::string::npos) line = trim(line.substr(nl + 1));
    const size_t semi = line.find(';');
    if (semi != std::string::npos) line = line.substr(0, semi);
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return line;
}

std::map<int, std::string> parse_task_states(const std::string& out, const std::string& job_id) {
    std::map<int, std::string> states;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        const size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        const std::string id = trim(line.substr(0, bar));
        std::string state = trim(line.substr(bar + 1));
        // Cut at the next bar and then at the first blank: "CANCELLED by 0|0:15" becomes
        // CANCELLED.
        if (const size_t b2 = state.find('|'); b2 != std::string::npos) state = state.substr(0, b2);
        if (const size_t sp = state.find(' '); sp != std::string::npos) state = state.substr(0, sp);
        state = trim(state);
        for (auto& c : state) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The underscore belongs to the prefix, so job 12 doesn't match 123_4.
        const std::string prefix = job_id + "_";
        if (id.rfind(prefix, 0) != 0) continue;
        std::string idx = id.substr(prefix.size());
        if (idx.find('.') != std::string::npos) continue;  // a job step
        if (!idx.empty() && idx.front() == '[') {
            // Takes what is inside the brackets, without the limit: [3-5,8%2] leaves 3-5,8, which
            // sets 3, 4, 5 and 8.
            idx = idx.substr(1, idx.find(']') == std::string::npos ? std::string::npos : idx.find(']') - 1);
            if (const size_t pct = idx.find('%'); pct != std::string::npos) idx = idx.substr(0, pct);
            std::istringstream ranges(idx);
            std::string range;
            while (std::getline(ranges, range, ',')) {
                const size_t dash = range.find('-');
                try {
                    const int a = std::stoi(range.substr(0, dash));
                    const int b = dash == std::string::npos ? a : std::stoi(range.substr(dash + 1));
                    // At most 100000 indices per range, which bounds the loop on a malformed
                    // answer.
                    for (int i = a; i <= b && i - a < 100000; ++i) states[i] = state;
                } catch (const std::exception&) {
                }
            }
            continue;
        }
        if (idx.empty() || idx.find_first_not_of("0123456789") != std::string::npos) continue;
        states[std::stoi(idx)] = state;
    }
    return states;
}

// COMPLETED is in neither list, so a state that hasn't failed isn't necessarily still running.
bool state_failed(const std::string& s) {
    return s == "FAILED" || s == "CANCELLED" || s == "TIMEOUT" || s == "NODE_FAIL" || s == "OUT_OF_MEMORY" ||
           s == "PREEMPTED" || s == "BOOT_FAIL" || s == "DEADLINE";
}

bool state_running(const std::string& s) {
    return s == "RUNNING" || s == "PENDING" || s == "CONFIGURING" || s == "COMPLETING" || s == "REQUEUED" ||
           s == "SUSPENDED" || s == "RESIZING";
}

}  // namespace lt::batch
