// Start to exit of commands that need neither a window nor an image:
// `lumotrek call settings_get` and `lumotrek info` on a small track, the
// median of many runs, beside the shared objects the program loads and a
// program that does nothing (/bin/true), the floor of any command.
// Target: settings_get within 20 ms.
// LT_BENCH_RUNS changes the number of runs (50).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/scratch.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// One run with output thrown away; seconds.
double run_once(const std::vector<std::string>& argv, char** env) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    posix_spawn_file_actions_destroy(&fa);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

double median_ms(const std::vector<std::string>& argv, char** env, int runs) {
    std::vector<double> t;
    for (int i = 0; i < runs + 3; ++i) {
        const double s = run_once(argv, env);
        if (s < 0) return -1;
        if (i >= 3) t.push_back(s * 1000);  // the first runs warm the caches
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The objects the dynamic loader maps for the program (what ldd lists).
int shared_objects(const std::string& program) {
    const std::string cmd = "LD_TRACE_LOADED_OBJECTS=1 '" + program + "' 2>/dev/null";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    int n = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, p))
        if (std::string(line).find("linux-vdso") == std::string::npos) ++n;
    ::pclose(p);
    return n;
}

}  // namespace

int main() {
    const int runs = std::getenv("LT_BENCH_RUNS") ? std::max(5, std::atoi(std::getenv("LT_BENCH_RUNS"))) : 50;
    const std::string lumotrek = (fs::path(LT_BINARY_DIR) / "lumotrek").string();
    const std::string track = (fs::path(LT_TESTDATA_DIR) / "gpx" / "two_segments.gpx").string();
    lt::bench::TempFolder home("lt-bench-startup");
    // A support folder of its own, made by the first (warm-up) run.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("XDG_DATA_HOME=", 0) != 0 && v.rfind("HOME=", 0) != 0) env_text.push_back(v);
    }
    env_text.push_back("XDG_DATA_HOME=" + (home.path / "data").string());
    env_text.push_back("HOME=" + home.path.string());
    std::vector<char*> env;
    for (auto& v : env_text) env.push_back(v.data());
    env.push_back(nullptr);

    const double settings = median_ms({lumotrek, "call", "settings_get"}, env.data(), runs);
    const double info = median_ms({lumotrek, "info", track}, env.data(), runs);
    const double floor = median_ms({"/bin/true"}, env.data(), runs);
    const int objects = shared_objects(lumotrek);
    if (settings < 0 || info < 0) {
        std::printf("lumotrek failed to run\n");
        return 1;
    }
    std::printf("lumotrek call settings_get      %6.1f ms (median of %d)\n", settings, runs);
    std::printf("lumotrek info SMALL.gpx         %6.1f ms\n", info);
    std::printf("/bin/true                       %6.1f ms\n", floor);
    std::printf("shared objects loaded at start  %6d\n", objects);
    std::printf("startup.settings_get_ms %.1f (target <= 20)\n", settings);
    const bool pass = settings <= 20.0;
    std::printf("target (settings_get within 20 ms): %s\n", pass ? "met" : "MISSED");
    return pass ? 0 : 1;
}
