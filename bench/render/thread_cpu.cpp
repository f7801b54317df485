/*
 * Sums CPU ticks per thread from /proc for this process and its descendants, then turns the sums
 * into table lines. A background thread calls poll() every 100 ms, and groups() and reset() call
 * it too, so the thread map and the peaks are shared under one mutex. Each poll rebuilds the
 * process tree, names each process and thread, and updates a base and a latest tick count. Call
 * reset() just before the work to measure, then groups(), whose result cost_table() divides by the
 * frame count.
 */
#include "thread_cpu.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// A file that can't be opened, such as that of a process that has just exited, gives an empty
// string, which read_stat() turns into ok = false.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<long> numeric_entries(const std::string& dir) {
    std::vector<long> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        // Skips "." and ".." and names such as "self", leaving process or thread ids.
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        out.push_back(std::atol(e->d_name));
    }
    ::closedir(d);
    return out;
}

// "PID (COMM) STATE PPID ... utime stime": COMM may hold spaces.
struct Stat {
    std::string comm;
    pid_t ppid = 0;
    unsigned long long ticks = 0;
    bool ok = false;
};

Stat read_stat(const std::string& path) {
    Stat s;
    const std::string text = read_all(path);
    // The last ')' ends the name, since the name may hold one itself: "7 (a) b) S 1" gives "a) b".
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return s;
    s.comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // Fields from STATE on: state(0) ppid(1) ... utime(11) stime(12).
    if (f.size() < 13) return s;
    s.ppid = static_cast<pid_t>(std::atol(f[1].c_str()));
    s.ticks = std::stoull(f[11]) + std::stoull(f[12]);
    s.ok = true;
    return s;
}

// What a process is, from its command line.
std::string process_kind(pid_t pid, const std::string& comm) {
    if (pid == ::getpid()) return "ours";
    std::string cmd = read_all("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("ffmpeg") != std::string::npos && cmd.find("chromium") == std::string::npos) return "ffmpeg";
    // Children of the browser may run as /proc/self/exe.
    if (const size_t t = cmd.find("--type="); t != std::string::npos) {
        // "--type=" is 7 characters long, so "--type=renderer --x" gives "renderer". The NULs
        // between arguments were turned into spaces above, which is what ends the value here.
        std::string type = cmd.substr(t + 7, cmd.find(' ', t) - t - 7);
        if (type == "gpu-process") return "gpu";
        return type;
    }
    if (cmd.find("chromium") != std::string::npos || cmd.find("chrome") != std::string::npos) return "browser";
    if (comm == "node" || cmd.find("node ") == 0 || cmd.find("/node ") != std::string::npos) return "node";
    return comm;
}

// Threads of one kind share a name up to a running number
// ("ThreadPoolForeg", "CompositorTileW").
std::string thread_group(std::string comm) {
    // SwiftShader names its workers "Thread<NN>".
    if (comm.rfind("Thread<", 0) == 0) return "SwiftShader workers";
    // "Worker-12" becomes "Worker"; a name made up of digits alone ends empty and is shown as "?".
    while (!comm.empty() && (std::isdigit(static_cast<unsigned char>(comm.back())) || comm.back() == '-' ||
                             comm.back() == '_' || comm.back() == ' '))
        comm.pop_back();
    return comm.empty() ? "?" : comm;
}

}  // namespace

ThreadCpuSampler::ThreadCpuSampler() {
    thread_ = std::thread([this] {
        while (!stop_) {
            poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
}

ThreadCpuSampler::~ThreadCpuSampler() {
    // The flag must be set before the join, or the loop would never end. The join can wait out a
    // sleep of 100 ms.
    stop_ = true;
    thread_.join();
}

void ThreadCpuSampler::poll() {
    const pid_t self = ::getpid();
    const pid_t sampler = static_cast<pid_t>(::syscall(SYS_gettid));
    // The processes below this one.
    std::map<pid_t, Stat> procs;
    for (long p : numeric_entries("/proc")) {
        Stat s = read_stat("/proc/" + std::to_string(p) + "/stat");
        if (s.ok) procs[static_cast<pid_t>(p)] = s;
    }
    std::set<pid_t> ours;
    for (const auto& [pid, s] : procs) {
        pid_t at = pid;
        // Climbs the parents until it meets this process: with self 100, 300 -> 200 -> 100 counts
        // 300 as ours. The limit of 16 steps also ends a loop in the parent links, possible as the
        // stat files are read at different moments.
        for (int depth = 0; depth < 16 && at > 1; ++depth) {
            if (at == self) {
                ours.insert(pid);
                break;
            }
            auto it = procs.find(at);
            if (it == procs.end()) break;
            at = it->second.ppid;
        }
    }
    std::lock_guard lock(mu_);
    for (pid_t pid : ours) {
        const std::string kind = process_kind(pid, procs[pid].comm);
        int count = 0;
        for (long t : numeric_entries("/proc/" + std::to_string(pid) + "/task")) {
            const pid_t tid = static_cast<pid_t>(t);
            if (tid == sampler) continue;
            Stat s = read_stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t) + "/stat");
            if (!s.ok) continue;
            ++count;
            // Entries stay after a thread exits, so its CPU time up to the last poll still counts.
            auto [it, added] = threads_.try_emplace({pid, tid});
            Seen& seen = it->second;
            if (added) {
                seen.fresh = after_reset_;
                // A thread at 500 ticks when reset() polls gets base 500 and counts 120 once it
                // reaches 620. One first seen later gets base 0, so the ticks it used before this
                // poll count too.
                seen.base = seen.fresh ? 0 : s.ticks;
            }
            // SwiftShader and Chromium rename some threads after start.
            seen.group = kind + " / " + thread_group(s.comm);
            seen.last = std::max(seen.last, s.ticks);
        }
        int& peak = peak_[kind];
        // The count is per process: two of one kind with 10 and 14 threads give a peak of 14.
        peak = std::max(peak, count);
    }
}

void ThreadCpuSampler::reset() {
    {
        std::lock_guard lock(mu_);
        threads_.clear();
        peak_.clear();
        after_reset_ = false;
    }
    // The lock is released first because poll() takes the same non-recursive mutex. This poll sets
    // the baselines, so after_reset_ may turn true only after it.
    poll();
    std::lock_guard lock(mu_);
    after_reset_ = true;
}

std::map<std::string, double> ThreadCpuSampler::groups() {
    poll();
    std::lock_guard lock(mu_);
    std::map<std::string, double> out;
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    // last starts at or above base and never falls, so the unsigned difference can't wrap.
    for (const auto& [id, seen] : threads_) out[seen.group] += static_cast<double>(seen.last - seen.base) * tick;
    return out;
}

std::map<std::string, int> ThreadCpuSampler::peak_threads() {
    std::lock_guard lock(mu_);
    return peak_;
}

std::vector<std::string> cost_table(const std::string& label, const std::map<std::string, double>& groups,
                                    int frames) {
    std::vector<std::pair<double, std::string>> rows;
    double small = 0, total = 0;
    for (const auto& [group, seconds] : groups) {
        // 6 s over 120 frames is 50 ms per frame; a frame count of zero or less is treated as 1.
        const double ms = seconds * 1000.0 / std::max(1, frames);
        total += ms;
        if (ms < 1.0) small += ms;
        else rows.emplace_back(ms, group);
    }
    // Sorting through reverse iterators puts the largest cost first.
    std::sort(rows.rbegin(), rows.rend());
    std::vector<std::string> out;
    char line[256];
    for (const auto& [ms, group] : rows) {
        std::snprintf(line, sizeof line, "render.cost.%s %-34s %6.1f ms/frame", label.c_str(), group.c_str(), ms);
        out.emplace_back(line);
    }
    std::snprintf(line, sizeof line, "render.cost.%s %-34s %6.1f ms/frame", label.c_str(), "(threads under 1 ms)",
                  small);
    out.emplace_back(line);
    std::snprintf(line, sizeof line, "render.cost.%s %-34s %6.1f ms/frame", label.c_str(), "total", total);
    out.emplace_back(line);
    return out;
}
