// GPX reading benchmark: parse and statistics of a generated long recording,
// side by side with gpsbabel reading the same file.
//   bench_gpx [--points N] [--rounds R] [--keep FILE]
// The parse runs in a child process (bench_gpx --parse FILE) so its peak
// resident size is its own and not the generator's.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/gpx/gpx.h"
#include "platform/process/process.h"
#include "../common/scratch.h"
#include "track_generator.h"

namespace fs = std::filesystem;
using lt::bench::read_all;
using lt::bench::TempFolder;
using Clock = std::chrono::steady_clock;

namespace {

// Compared with the whole child process, not only the parse. The limit does not scale with
// --points, so it is meaningful for the default million points.
constexpr double kMaxSeconds = 1.5;
constexpr double kMaxRssRatio = 2.5;
constexpr double kMinSpeedup = 3.0;

// Returns the process's peak resident size in kB from Linux's status file, or -1 when the line is
// absent. The offset 6 skips "VmHWM:", and strtol then passes over the blanks and stops before the
// unit.
long peak_rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The child side of a round: parses the file and prints one line of six numbers. run_own reads
// them back by position, so a change to the fields or their order must be made in both places.
int child_parse(const std::string& file) {
    const auto t0 = Clock::now();
    const auto track = lt::gpx::parse_gpx(file);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // User plus system time of the whole child up to this point, start-up included. It can exceed
    // the wall time if several threads work at once.
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    std::printf("%d %.6f %ld %.6f %.3f %.1f\n", track.stats.n_points, secs, peak_rss_kb(), cpu,
                track.stats.distance_m, track.stats.ascent_m);
    return 0;
}


// One round's figures. parse_s, cpu_s and hwm_kb are measured inside the child, while process_s is
// taken by the parent and also covers spawning and exit.
struct OwnRun {
    bool ok = false;
    int points = 0;
    double parse_s = 0, process_s = 0, cpu_s = 0;
    long hwm_kb = 0;
};

OwnRun run_own(const fs::path& file) {
    OwnRun r;
    lt::platform::SpawnOptions o;
    // Runs this same executable again through /proc/self/exe, so it works whatever path or working
    // directory the benchmark was started with.
    o.argv = {fs::read_symlink("/proc/self/exe").string(), "--parse", file.string()};
    o.pipe_stdout = true;
    const auto t0 = Clock::now();
    auto p = lt::platform::Process::spawn(o);
    // Drains the pipe to its end before waiting. In the other order, a child blocked on a full
    // pipe would never exit and both sides would hang.
    std::string out = read_all(p.stdout_fd());
    const int code = p.wait();
    r.process_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::istringstream in(out);
    double dist = 0, ascent = 0;
    // All six numbers have to parse for the round to count. Distance and ascent are read for that
    // check and then dropped.
    r.ok = code == 0 && static_cast<bool>(in >> r.points >> r.parse_s >> r.hwm_kb >> r.cpu_s >> dist >> ascent);
    return r;
}

// Times gpsbabel from spawn to exit, the same span as process_s. It converts to unicsv so the
// points are really processed, and /dev/null keeps disk writes out of the result.
double run_gpsbabel(const fs::path& babel, const fs::path& file, bool& ok) {
    lt::platform::SpawnOptions o;
    o.argv = {babel.string(), "-i", "gpx", "-f", file.string(), "-o", "unicsv", "-F", "/dev/null"};
    o.quiet = true;
    const auto t0 = Clock::now();
    auto p = lt::platform::Process::spawn(o);
    ok = p.wait() == 0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const char* verdict(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
    size_t points = 1'000'000;
    int rounds = 3;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Handled at once, so the child never generates a track and its peak memory reflects the
        // parse.
        if (a == "--parse" && i + 1 < argc) return child_parse(argv[i + 1]);
        if (a == "--points" && i + 1 < argc) points = std::stoull(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::stoi(argv[++i]));
        else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
        else {
            std::cerr << "usage: bench_gpx [--points N] [--rounds R] [--keep FILE]\n";
            return 2;
        }
    }

    // Removes the generated file on every return from main. A file named with --keep lies outside
    // this folder and stays.
    TempFolder tmp("lt-bench-gpx");
    const fs::path file = keep.empty() ? tmp.path / "long.gpx" : fs::path(keep);
    lt::bench::TrackSpec spec;
    spec.points = points;
    const double mb = static_cast<double>(lt::bench::write_mountain_loop(file, spec)) / 1e6;
    // VmHWM counts in units of 1024 bytes, so the file size is converted to match: 200 MB becomes
    // 195312.5.
    const double file_kb = mb * 1e6 / 1024.0;
    std::printf("gpx: parse_gpx + statistics of %zu points, file %.1f MB\n", points, mb);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1 && load[0] > 1.0)
        std::printf("  note: load average %.2f - other work shares the cores, times are pessimistic\n", load[0]);

    const auto babel = lt::platform::find_on_path("gpsbabel");
    std::vector<OwnRun> own;
    std::vector<double> babel_s;
    for (int r = 0; r < rounds; ++r) {
        OwnRun o = run_own(file);
        // An exact point count is required, so a parser that drops points cannot win by doing less
        // work.
        if (!o.ok || o.points != static_cast<int>(points)) {
            std::printf("gpx: parse child failed (points %d)\n", o.points);
            return 1;
        }
        own.push_back(o);
        std::printf("  round %d: parse %.3f s (process %.3f s, CPU %.3f s), peak RSS %.1f MB", r + 1,
                    o.parse_s, o.process_s, o.cpu_s, static_cast<double>(o.hwm_kb) / 1024.0);
        if (babel) {
            bool ok = false;
            const double s = run_gpsbabel(*babel, file, ok);
            if (!ok) {
                std::printf("\ngpx: gpsbabel failed\n");
                return 1;
            }
            babel_s.push_back(s);
            std::printf(", gpsbabel %.3f s", s);
        }
        std::printf("\n");
    }

    // Chosen by process time, and the parse time printed beside it comes from the same round
    // rather than being a separate minimum.
    auto best = *std::min_element(own.begin(), own.end(),
                                  [](const OwnRun& a, const OwnRun& b) { return a.process_s < b.process_s; });
    long hwm = 0;
    // Memory takes the worst round, while time takes the best.
    for (const auto& o : own) hwm = std::max(hwm, o.hwm_kb);
    const double ratio = static_cast<double>(hwm) / file_kb;
    bool all_ok = true;

    std::printf("  parse time (best of %d): %.3f s in the child, %.3f s as a process -> %s (< %.1f s)\n",
                rounds, best.parse_s, best.process_s, verdict(best.process_s < kMaxSeconds), kMaxSeconds);
    // &= evaluates its right side regardless, and the verdict lines are printed independently, so
    // one miss does not hide the others.
    all_ok &= best.process_s < kMaxSeconds;
    std::printf("  peak RSS: %.1f MB = %.2f x file size -> %s (< %.1f x)\n",
                static_cast<double>(hwm) / 1024.0, ratio, verdict(ratio < kMaxRssRatio), kMaxRssRatio);
    all_ok &= ratio < kMaxRssRatio;
    if (babel) {
        // babel_s cannot be empty here: rounds is at least 1, and each round either adds a time or
        // returns from main.
        const double b = *std::min_element(babel_s.begin(), babel_s.end());
        const double speedup = b / best.process_s;
        std::printf("  gpsbabel -i gpx -o unicsv (best of %d): %.3f s; speed-up %.1f x -> %s (>= %.0f x)\n",
                    rounds, b, speedup, verdict(speedup >= kMinSpeedup), kMinSpeedup);
        all_ok &= speedup >= kMinSpeedup;
    } else {
        std::printf("  gpsbabel not found: comparison skipped\n");
    }
    return all_ok ? 0 : 1;
}
