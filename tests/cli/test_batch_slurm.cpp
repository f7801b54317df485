// `lumotrek batch --engine slurm` against a real single-node Slurm that the
// test starts in its temporary folder (munged, slurmctld and slurmd on
// private ports and state folders) and stops again by process id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "platform/browser/provision.h"
#include "platform/process/process.h"
#include "support/cli_runner.h"
#include "support/slurm_cluster.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::Cli;
using lt::testing::TempDir;
using namespace std::chrono_literals;
using lt::testing::Cluster;

namespace {

std::string sample() { return (lt::testing::source_dir() / "resources" / "samples" / "mountain_loop.gpx").string(); }
std::string tcx() { return lt::testing::data_path("imports/ride.tcx").string(); }

std::map<std::string, Json> jobs_by_name(const fs::path& dir) {
    std::map<std::string, Json> out;
    const Json report = Json::parse(lt::testing::read_text(dir / "batch-report.json"));
    for (const auto& j : report["jobs"]) out[j["job"].get<std::string>()] = j;
    return out;
}

bool wait_for_file(const fs::path& f, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(f) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(500ms);
    return fs::exists(f);
}

}  // namespace

// The local test's manifest through Slurm: every row a task of one array
// job, the three parts of a video joined by a job that waits for them, the
// report written by a last job.
TEST(SlurmBatch, ArrayJobGivesTheSameReportAndOutputs) {
    if (auto why = Cluster::skip_reason(); !why.empty()) GTEST_SKIP() << why;
    if (!fs::exists(lt::platform::SYSTEM_HEADLESS_SHELL)) GTEST_SKIP() << "no headless shell";
    TempDir state;
    Cluster cluster(state.path());
    ASSERT_TRUE(cluster.ready()) << cluster.logs();
    Cli cli;
    TempDir work;
    lt::testing::write_text(work / "broken.gpx", "this is no track\n");
    const fs::path manifest = work / "m.csv";
    lt::testing::write_text(manifest, "track,kind,output,parts,width,height,fps,duration_s,hold_s\n" + sample() +
                                          ",video,loop.mp4,,320,180,5,2,0\n" + tcx() +
                                          ",video,ride.mp4,3,320,180,5,3,0\n"
                                          "broken.gpx,video,broken.mp4,,320,180,5,2,0\n" +
                                          sample() + ",tourmap,map.png,,320,180,,,\n" + tcx() +
                                          ",heightanim,profile.mp4,,320,180,5,2,0\n");
    const fs::path out = work / "out";
    auto r = cli.run({"batch", manifest.string(), "-o", out.string(), "--engine", "slurm", "--max-running", "2"},
                     cluster.env(), 120s);
    ASSERT_EQ(r.code, 0) << r.err << cluster.logs();
    EXPECT_NE(r.out.find("eingereicht (7 Aufgaben)"), std::string::npos) << r.out;
    ASSERT_TRUE(wait_for_file(out / "batch-report.json", 600s)) << cluster.logs();

    auto jobs = jobs_by_name(out);
    ASSERT_EQ(jobs.size(), 5u);
    for (const char* name : {"loop.mp4", "ride.mp4", "map.png", "profile.mp4"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(jobs[name]["status"], "done") << jobs[name].dump();
        EXPECT_GT(fs::file_size(out / name), 1000u);
    }
    EXPECT_EQ(jobs["broken.mp4"]["status"], "failed");
    // The joined video has every frame of the plan: 3 s at 5 fps.
    auto probe = lt::platform::run_capture({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                            (out / "ride.mp4").string()});
    EXPECT_EQ(lt::trim(probe.out), "15");

    auto status = cli.run({"batch", "--status", out.string()}, cluster.env());
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_NE(status.out.find("1 fehlgeschlagen"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("Bericht: " + (out / "batch-report.json").string()), std::string::npos) << status.out;

    // sbatch refusing (no such partition) is said at once.
    r = cli.run({"batch", manifest.string(), "-o", (work / "again").string(), "--engine", "slurm", "--partition",
                 "nosuch"},
                cluster.env(), 60s);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("sbatch lehnt ab"), std::string::npos) << r.err;
}

// Without sbatch on the machine the Slurm engine says so before anything.
TEST(SlurmBatch, MissingSbatchIsSaidAtStart) {
    Cli cli;
    TempDir work;
    const fs::path manifest = work / "m.csv";
    lt::testing::write_text(manifest, "track,kind\n" + sample() + ",tourmap\n");
    auto r = cli.run({"batch", manifest.string(), "--engine", "slurm"}, {{"PATH", work.path().string()}});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("sbatch nicht gefunden"), std::string::npos) << r.err;
}
