// Import benchmark: a generated FIT activity of 200,000 records and a KML
// line of 200,000 coordinates through the conversion cache (time to the
// converted GPX, and the repeat call served from the cache), with the FIT
// import side by side with gpsbabel reading the same file; and the peak
// memory of refusing a KMZ zip bomb (stating its size, and lying about it).
//   bench_imports [--records N] [--rounds R]
// Each import runs in a child process (bench_imports --import FILE CACHE),
// as gpsbabel does, so both sides pay for starting a process.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/imports/import_writer.h"
#include "core/imports/imports.h"
#include "platform/process/process.h"
#include "support/fit_encoder.h"
#include "support/kmz_bomb.h"
#include "../common/scratch.h"

namespace fs = std::filesystem;
using lt::bench::read_all;
using lt::bench::TempFolder;
using Clock = std::chrono::steady_clock;
using namespace lt::testing;

namespace {

// Compared with the best gpsbabel time divided by our best process time; a lower ratio makes the
// benchmark exit 1. Without gpsbabel on the path it is not checked.
constexpr double kMinSpeedup = 3.0;
// A zip bomb is refused holding at most this much (the program itself
// included): never a copy of what it unpacks to.
constexpr double kMaxBombPeakMiB = 64.0;
// 768 MiB, twelve times the allowed peak, so an import that held the unpacked content in memory
// would clearly exceed the limit.
constexpr uint64_t kBombBytes = uint64_t{768} << 20;

// Uses the steady clock, so a change of the system time during a run cannot distort a measurement.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A loop in the mountains at one record per second: position, altitude,
// heart rate, cadence, power, temperature, speed and distance.
std::string activity_fit(size_t records) {
    // Each define() lists fields as number, size in bytes and type under a local message number;
    // the data() calls for that number must give their values in the same order.
    FitEncoder e;
    e.define(0, 0, {{0, 1, FIT_ENUM}, {1, 2, FIT_UINT16}, {4, 4, FIT_UINT32}});
    e.data(0, {int64_t{4}, int64_t{1}, fit_time(1714557600)});
    e.define(1, lt::platform::fit::MESG_RECORD,
             {{253, 4, FIT_UINT32}, {0, 4, FIT_SINT32}, {1, 4, FIT_SINT32}, {78, 4, FIT_UINT32}, {5, 4, FIT_UINT32},
              {73, 4, FIT_UINT32}, {3, 1, FIT_UINT8}, {4, 1, FIT_UINT8}, {7, 2, FIT_UINT16}, {13, 1, FIT_SINT8}});
    double dist = 0;
    for (size_t i = 0; i < records; ++i) {
        // The angle runs from 0 to just under a full turn whatever the record count, so the track
        // stays the same ellipse and only gets denser. At a quarter of the records it is pi/2:
        // latitude 47.35, longitude 11.2.
        const double a = static_cast<double>(i) / static_cast<double>(records) * 2 * M_PI;
        const double lat = 47.3 + 0.05 * std::sin(a), lon = 11.2 + 0.08 * std::cos(a);
        const double ele = 1200 + 400 * std::sin(3 * a);
        // Distance grows by a fixed 2.5 m per one-second record, matching the constant speed below
        // (2500 mm/s); it is not computed from the positions.
        dist += 2.5;
        // Values are stored as scaled integers: altitude as (metres + 500) * 5, so 1200 m becomes
        // 8500, and distance in centimetres, so 2.5 m becomes 250. The modulo terms vary the
        // sensor values within their field sizes, for example heart rate 120 to 159 in one byte.
        e.data(1, {fit_time(1714557600 + static_cast<int64_t>(i)), semicircles(lat), semicircles(lon),
                   static_cast<int64_t>((ele + 500) * 5), static_cast<int64_t>(dist * 100), int64_t{2500},
                   static_cast<int64_t>(120 + i % 40), static_cast<int64_t>(80 + i % 15), static_cast<int64_t>(180 + i % 90),
                   static_cast<int64_t>(12 + static_cast<int64_t>(i % 7))});
    }
    return e.finish();
}

// Follows the same ellipse and altitude curve as activity_fit, but holds positions only, with no
// times or sensor values.
std::string line_kml(size_t coords) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>"
        "<Placemark><name>Lang</name><LineString><tessellate>1</tessellate><coordinates>\n";
    char buf[96];
    for (size_t i = 0; i < coords; ++i) {
        const double a = static_cast<double>(i) / static_cast<double>(coords) * 2 * M_PI;
        // KML puts longitude before latitude. A line such as 11.2800000,47.3500000,1600.00 takes
        // 30 characters with its newline, well within the buffer.
        std::snprintf(buf, sizeof buf, "%.7f,%.7f,%.2f\n", 11.2 + 0.08 * std::cos(a), 47.3 + 0.05 * std::sin(a),
                      1200 + 400 * std::sin(3 * a));
        s += buf;
    }
    s += "</coordinates></LineString></Placemark></Document></kml>\n";
    return s;
}

// Calls ensure_gpx twice with the same arguments: the first call converts because run_import has
// emptied the cache, the second is timed as the hit. A different path from the second call counts
// as a failure.
int child_import(const fs::path& file, const fs::path& cache) {
    auto t0 = Clock::now();
    const fs::path gpx = lt::imports::ensure_gpx(file, cache);
    const double convert = seconds_since(t0);
    t0 = Clock::now();
    const fs::path again = lt::imports::ensure_gpx(file, cache);
    const double hit = seconds_since(t0);
    if (again != gpx) return 1;
    // run_import reads these three numbers back in this order, so both sides must change together
    // and nothing else may be printed before them.
    std::printf("%.6f %.6f %ju\n", convert, hit, static_cast<uintmax_t>(fs::file_size(gpx)));
    return 0;
}

// The peak resident memory of importing FILE (bench_imports --peak FILE
// CACHE): "<refused 0|1> <peak KiB>".
int child_peak(const fs::path& file, const fs::path& cache) {
    int refused = 0;
    // Only a TrackImportError counts as a refusal. An import that succeeds leaves the flag at 0,
    // and another exception would end the process with a failing exit code, which the parent also
    // reports as not refused.
    try {
        lt::imports::ensure_gpx(file, cache);
    } catch (const lt::imports::TrackImportError&) {
        refused = 1;
    }
    // ru_maxrss is in KiB on Linux and is a high-water mark that never falls again, so each file
    // needs a process of its own.
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("%d %ld\n", refused, ru.ru_maxrss);
    return 0;
}

// Where a conversion spends its time (bench_imports --stages FILE).
int child_stages(const fs::path& file) {
    auto t0 = Clock::now();
    const auto track = lt::imports::parse_track(file);
    const double parse = seconds_since(t0);
    // The process id in the name keeps runs at the same time from writing to one another's file.
    const fs::path out = fs::temp_directory_path() / ("lt-bench-stages-" + std::to_string(::getpid()) + ".gpx");
    t0 = Clock::now();
    lt::imports::write_gpx(track.points, out, "x");
    const double gpx_s = seconds_since(t0);
    t0 = Clock::now();
    const auto side = lt::imports::write_sidecar(track.sensors, out);
    const double side_s = seconds_since(t0);
    std::printf("read %.3f s, GPX written %.3f s (%.1f MB), sidecar written %.3f s\n", parse, gpx_s,
                static_cast<double>(fs::file_size(out)) / 1e6, side_s);
    std::error_code ec;
    fs::remove(out, ec);
    // The sidecar is optional, so there may be no second file. The error code keeps a failed
    // removal from throwing after the times were printed.
    if (side) fs::remove(*side, ec);
    return 0;
}


// One round as seen from both sides: process_s is measured by the parent and includes starting the
// process, the rest is reported by the child. The figures count only when ok is true.
struct Run {
    bool ok = false;
    double process_s = 0, convert_s = 0, hit_s = 0;
    uintmax_t gpx_bytes = 0;
};

Run run_import(const fs::path& file, const fs::path& cache) {
    Run r;
    std::error_code ec;
    fs::remove_all(cache, ec);  // every round converts anew
    lt::platform::SpawnOptions o;
    // Resolves the link to the running binary, so the child is this same program wherever it was
    // started from.
    o.argv = {fs::read_symlink("/proc/self/exe").string(), "--import", file.string(), cache.string()};
    o.pipe_stdout = true;
    const auto t0 = Clock::now();
    auto p = lt::platform::Process::spawn(o);
    // The output is read before waiting, since a child blocked on a full pipe would never exit.
    std::istringstream in(read_all(p.stdout_fd()));
    const int code = p.wait();
    r.process_s = seconds_since(t0);
    // Needs both a clean exit and all three numbers; a child that exits 0 with incomplete output
    // still fails the round.
    r.ok = code == 0 && static_cast<bool>(in >> r.convert_s >> r.hit_s >> r.gpx_bytes);
    return r;
}

// Times gpsbabel from start to exit, like process_s. Its GPX goes to /dev/null, so writing a file
// to disk costs it nothing. The time is returned even when ok becomes false.
double run_gpsbabel(const fs::path& babel, const fs::path& file, bool& ok) {
    lt::platform::SpawnOptions o;
    o.argv = {babel.string(), "-i", "garmin_fit", "-f", file.string(), "-o", "gpx", "-F", "/dev/null"};
    o.quiet = true;
    const auto t0 = Clock::now();
    auto p = lt::platform::Process::spawn(o);
    ok = p.wait() == 0;
    return seconds_since(t0);
}

// Picks the round with the shortest process time and returns it whole, so its conversion and cache
// times belong to that round and need not be the smallest. The list must not be empty.
Run best_of(const std::vector<Run>& runs) {
    return *std::min_element(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.process_s < b.process_s; });
}

}  // namespace

int main(int argc, char** argv) {
    size_t records = 200'000;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--import" && i + 2 < argc) return child_import(argv[i + 1], argv[i + 2]);
        if (a == "--stages" && i + 1 < argc) return child_stages(argv[i + 1]);
        if (a == "--peak" && i + 2 < argc) return child_peak(argv[i + 1], argv[i + 2]);
        // Options take effect in order, so --records must come before --write to change the size
        // of the files written.
        if (a == "--write" && i + 2 < argc) {
            std::ofstream(argv[i + 1], std::ios::binary) << activity_fit(records);
            std::ofstream(argv[i + 2], std::ios::binary) << line_kml(records);
            return 0;
        }
        if (a == "--records" && i + 1 < argc) records = std::stoull(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::stoi(argv[++i]));
        else {
            std::cerr << "usage: bench_imports [--records N] [--rounds R]\n";
            return 2;
        }
    }
    TempFolder tmp("lt-bench-imports");
    const fs::path fit = tmp.path / "ride.fit", kml = tmp.path / "line.kml", cache = tmp.path / "_imports";
    {
        // Each temporary stream is closed at the end of its statement, so both files are complete
        // before a child opens them.
        std::ofstream(fit, std::ios::binary) << activity_fit(records);
        std::ofstream(kml, std::ios::binary) << line_kml(records);
    }
    if (std::getenv("LT_BENCH_STAGES")) {
        for (const fs::path& f : {fit, kml}) {
            std::printf("  %s: ", f.filename().c_str());
            std::fflush(stdout);
            auto r = lt::platform::run_capture({fs::read_symlink("/proc/self/exe").string(), "--stages", f.string()});
            std::printf("%s", r.out.c_str());
        }
    }
    double load[1] = {0};
    if (getloadavg(load, 1) == 1 && load[0] > 1.0)
        std::printf("  note: load average %.2f - other work shares the cores, times are pessimistic\n", load[0]);

    bool all_ok = true;
    const auto babel = lt::platform::find_on_path("gpsbabel");

    std::printf("imports: FIT of %zu records (%.1f MB) to the cached GPX + sensor sidecar\n", records,
                static_cast<double>(fs::file_size(fit)) / 1e6);
    std::vector<Run> fit_runs;
    std::vector<double> babel_s;
    for (int r = 0; r < rounds; ++r) {
        Run run = run_import(fit, cache);
        if (!run.ok) {
            std::printf("imports: FIT import failed\n");
            return 1;
        }
        fit_runs.push_back(run);
        std::printf("  round %d: process %.3f s (conversion %.3f s, cache hit %.6f s)", r + 1, run.process_s,
                    run.convert_s, run.hit_s);
        if (babel) {
            bool ok = false;
            // Runs right after our import in the same round, so both meet a similar machine load.
            babel_s.push_back(run_gpsbabel(*babel, fit, ok));
            if (!ok) {
                std::printf("\nimports: gpsbabel failed\n");
                return 1;
            }
            std::printf(", gpsbabel %.3f s", babel_s.back());
        }
        std::printf("\n");
    }
    const Run f = best_of(fit_runs);
    std::printf("  FIT (best of %d): %.3f s as a process, %.3f s conversion, %.3f ms from the cache; GPX %.1f MB\n",
                rounds, f.process_s, f.convert_s, f.hit_s * 1e3, static_cast<double>(f.gpx_bytes) / 1e6);
    if (babel) {
        const double b = *std::min_element(babel_s.begin(), babel_s.end());
        // With 1.5 s for gpsbabel and 0.4 s for ours this gives 3.75 and passes; 1.0 s against 0.4
        // s gives 2.5 and is a miss.
        const double speedup = b / f.process_s;
        std::printf("  gpsbabel -i garmin_fit -o gpx (best of %d): %.3f s; speed-up %.1f x -> %s (>= %.0f x)\n", rounds,
                    b, speedup, speedup >= kMinSpeedup ? "ok" : "MISSED", kMinSpeedup);
        // A missed target is only remembered, so the later sections still run; a failed import
        // returns at once.
        all_ok &= speedup >= kMinSpeedup;
    } else {
        std::printf("  gpsbabel not found: comparison skipped\n");
    }

    std::printf("imports: KML of %zu coordinates (%.1f MB) to the cached GPX\n", records,
                static_cast<double>(fs::file_size(kml)) / 1e6);
    std::vector<Run> kml_runs;
    for (int r = 0; r < rounds; ++r) {
        // KML has no speed target here: only a failed import affects the exit code.
        Run run = run_import(kml, cache);
        if (!run.ok) {
            std::printf("imports: KML import failed\n");
            return 1;
        }
        kml_runs.push_back(run);
        std::printf("  round %d: process %.3f s (conversion %.3f s, cache hit %.6f s)\n", r + 1, run.process_s,
                    run.convert_s, run.hit_s);
    }
    const Run k = best_of(kml_runs);
    std::printf("  KML (best of %d): %.3f s as a process, %.3f s conversion, %.3f ms from the cache\n", rounds,
                k.process_s, k.convert_s, k.hit_s * 1e3);

    const fs::path bomb = tmp.path / "bomb.kmz", lying = tmp.path / "lying.kmz";
    lt::testing::write_kmz_bomb(bomb, kBombBytes);
    {
        std::ifstream in(bomb, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The same archive with its stated size changed to 1 MiB, so a check of the stated size
        // alone would not reveal the 768 MiB it unpacks to.
        std::ofstream(lying, std::ios::binary) << lt::testing::with_claimed_size(bytes, 1u << 20);
    }
    std::printf("imports: KMZ zip bomb of %.1f MB unpacking to %ju MiB\n", static_cast<double>(fs::file_size(bomb)) / 1e6,
                static_cast<uintmax_t>(kBombBytes >> 20));
    for (const auto& [what, file] : {std::pair<const char*, fs::path>{"stating its size", bomb},
                                     std::pair<const char*, fs::path>{"claiming 1 MiB", lying}}) {
        auto r = lt::platform::run_capture({fs::read_symlink("/proc/self/exe").string(), "--peak", file.string(),
                                            cache.string()});
        int refused = 0;
        long peak_kib = 0;
        std::istringstream in(r.out);
        // Exit code 0 in this message means the import ran through and accepted the file. The loop
        // goes on, so the second archive is tested either way.
        if (r.code != 0 || !(in >> refused >> peak_kib) || !refused) {
            std::printf("  %s: not refused (exit %d)\n", what, r.code);
            all_ok = false;
            continue;
        }
        // For example 40960 KiB is 40 MiB; exactly 64 MiB still passes.
        const double mib = static_cast<double>(peak_kib) / 1024.0;
        std::printf("  %s: refused, peak memory %.1f MiB -> %s (<= %.0f MiB)\n", what, mib,
                    mib <= kMaxBombPeakMiB ? "ok" : "MISSED", kMaxBombPeakMiB);
        all_ok &= mib <= kMaxBombPeakMiB;
    }
    return all_ok ? 0 : 1;
}
