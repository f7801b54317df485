// Batch speed: 8 renders of the sample track at 640x360 with --jobs 1
// (what rendering them one after another costs) against --jobs = half the
// cores, and the time from sbatch to the last output on a single-node Slurm
// cluster against the local engine on the same manifest.
//
//   bench_batch [--renders N] [--seconds S] [--no-slurm]
//
// Prints "name value unit" lines; exits 1 when the pool is not at least 1.3
// times as fast as one job at a time on a machine with 4 cores or more, or
// when Slurm takes more than 1.5 times the local run plus 15 s.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "support/slurm_cluster.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using lt::Json;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Run {
    double seconds = 0;
    int failed = 0;
};

Run batch(const std::vector<std::string>& extra, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {std::string(LT_BINARY_DIR_BENCH) + "/lumotrek", "batch"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto t0 = Clock::now();
    auto r = lt::platform::run_capture(argv, std::chrono::hours(2), env);
    Run out{since(t0), r.code == 0 ? 0 : 1};
    if (r.code != 0) std::fprintf(stderr, "%s\n", r.err.c_str());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int renders = 8, seconds = 4;
    bool slurm = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--renders" && i + 1 < argc) renders = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atoi(argv[++i]);
        else if (a == "--no-slurm") slurm = false;
    }
    lt::testing::TempDir tmp;
    // A home of its own: the user's settings and support folder stay untouched.
    const std::map<std::string, std::string> env = {{"HOME", (tmp / "home").string()},
                                                    {"XDG_DATA_HOME", (tmp / "data").string()},
                                                    {"XDG_CACHE_HOME", (tmp / "cache").string()}};
    Json jobs = Json::array();
    const char* colours[] = {"#ef4444", "#3b82f6", "#22c55e", "#eab308", "#a855f7", "#ec4899", "#14b8a6", "#f97316"};
    for (int i = 0; i < renders; ++i)
        jobs.push_back({{"track", std::string(LT_SOURCE_DIR) + "/resources/samples/mountain_loop.gpx"},
                        {"output", "v" + std::to_string(i) + ".mp4"},
                        {"line_color", colours[i % 8]}});
    const Json manifest = {{"settings", {{"width", 640}, {"height", 360}, {"fps", 25}, {"duration_s", seconds}, {"hold_s", 0}}},
                           {"jobs", jobs}};
    lt::testing::write_text(tmp / "m.json", manifest.dump(2));
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int pool = std::max(1u, cores / 2);

    const Run one = batch({(tmp / "m.json").string(), "-o", (tmp / "one").string(), "--jobs", "1"}, env);
    const Run many = batch({(tmp / "m.json").string(), "-o", (tmp / "many").string(), "--jobs", std::to_string(pool)}, env);
    const double speedup = one.seconds / many.seconds;
    std::printf("cores %u\nrenders %d\njobs_1 %.1f s\njobs_%d %.1f s\nspeedup %.2f x\n", cores, renders, one.seconds, pool,
                many.seconds, speedup);
    int status = one.failed || many.failed ? 1 : 0;
    if (cores >= 4 && speedup < 1.3) status = 1;

    if (slurm) {
        const std::string why = lt::testing::Cluster::skip_reason();
        if (!why.empty()) {
            std::printf("slurm skipped: %s\n", why.c_str());
        } else {
            lt::testing::TempDir state;
            lt::testing::Cluster cluster(state.path());
            if (!cluster.ready()) {
                std::printf("slurm: the cluster did not come up\n%s\n", cluster.logs().c_str());
                return 1;
            }
            auto senv = env;
            for (const auto& [k, v] : cluster.env()) senv[k] = v;
            const fs::path out = tmp / "slurm";
            const auto t0 = Clock::now();
            const auto t0_file = fs::file_time_type::clock::now();
            const Run submit = batch({(tmp / "m.json").string(), "-o", out.string(), "--engine", "slurm",
                                      "--max-running", std::to_string(pool)},
                                     senv);
            // The last output: when the report job has seen them all.
            while (!fs::exists(out / "batch-report.json") && since(t0) < 7200)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            fs::file_time_type last = t0_file;
            int missing = 0;
            for (int i = 0; i < renders; ++i) {
                std::error_code ec;
                const auto t = fs::last_write_time(out / ("v" + std::to_string(i) + ".mp4"), ec);
                if (ec) ++missing;
                else last = std::max(last, t);
            }
            const double to_last = std::chrono::duration<double>(last - t0_file).count();
            if (missing) {
                std::printf("slurm: %d outputs missing\n%s\n", missing,
                            fs::exists(out / "batch-report.csv") ? lt::testing::read_text(out / "batch-report.csv").c_str() : "");
                status = 1;
            }
            std::printf("slurm_submit %.1f s\nslurm_to_last_output %.1f s\nlocal_jobs_%d %.1f s\nslurm_over_local %.2f x\n",
                        submit.seconds, to_last, pool, many.seconds, to_last / many.seconds);
            if (submit.failed || to_last > many.seconds * 1.5 + 15) status = 1;
        }
    }
    return status;
}
