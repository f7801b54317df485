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
#include "support/testing.h"

namespace fs = std::filesystem;
using lt::Json;
using lt::testing::Cli;
using lt::testing::TempDir;
using namespace std::chrono_literals;

namespace {

std::string sample() { return (lt::testing::source_dir() / "resources" / "samples" / "mountain_loop.gpx").string(); }
std::string tcx() { return lt::testing::data_path("imports/ride.tcx").string(); }

// A port nobody listens on, picked at random so that two runs at once get
// different ones.
int free_port() {
    static std::mt19937 rng(static_cast<unsigned>(::getpid()));
    for (;;) {
        const int port = 20000 + static_cast<int>(rng() % 20000);
        std::ifstream tcp("/proc/net/tcp");
        std::string text((std::istreambuf_iterator<char>(tcp)), {});
        char hex[8];
        std::snprintf(hex, sizeof hex, ":%04X", port);
        if (text.find(hex) == std::string::npos) return port;
    }
}

// A one-node cluster with every state file in `dir`.
class Cluster {
public:
    // Why Slurm cannot run here, or "" when it can.
    static std::string skip_reason() {
        if (::geteuid() != 0) return "Slurm's daemons run as root here, and this test does not";
        for (const char* p : {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/sbin/munged"})
            if (!fs::exists(p)) return std::string(p) + " is missing (scripts/setup installs slurmctld, slurmd and munge)";
        if (!lt::platform::find_on_path("sbatch")) return "sbatch is missing (slurm-client)";
        return "";
    }

    explicit Cluster(const fs::path& dir) : dir_(dir) {
        fs::create_directories(dir_ / "ctld");
        fs::create_directories(dir_ / "spool");
        fs::create_directories(dir_ / "munge");
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        std::string node = host;
        if (auto dot = node.find('.'); dot != std::string::npos) node = node.substr(0, dot);
        // munged wants a key of its own user with no access for others.
        std::string key(1024, '\0');
        std::random_device rd;
        for (auto& c : key) c = static_cast<char>(rd());
        const fs::path key_file = dir_ / "munge" / "munge.key";
        lt::testing::write_text(key_file, key);
        fs::permissions(key_file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        fs::permissions(dir_ / "munge", fs::perms::owner_all, fs::perm_options::replace);
        socket_ = (dir_ / "munge" / "munge.socket").string();
        munged_ = start({"/usr/sbin/munged", "--foreground", "--force", "--key-file", key_file.string(), "--socket",
                         socket_, "--pid-file", (dir_ / "munge" / "munged.pid").string(), "--log-file",
                         (dir_ / "munge" / "munged.log").string(), "--seed-file", (dir_ / "munge" / "seed").string()});
        wait_for([&] { return fs::exists(socket_); }, 10s);

        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        conf_ = dir_ / "slurm.conf";
        std::string c;
        c += "ClusterName=lumotrektest\n";
        c += "SlurmctldHost=" + node + "(127.0.0.1)\n";
        c += "SlurmUser=root\nSlurmdUser=root\n";
        c += "SlurmctldPort=" + std::to_string(free_port()) + "\n";
        c += "SlurmdPort=" + std::to_string(free_port()) + "\n";
        c += "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" + socket_ + "\n";
        c += "StateSaveLocation=" + (dir_ / "ctld").string() + "\n";
        c += "SlurmdSpoolDir=" + (dir_ / "spool").string() + "\n";
        c += "SlurmctldPidFile=" + (dir_ / "slurmctld.pid").string() + "\n";
        c += "SlurmdPidFile=" + (dir_ / "slurmd.pid").string() + "\n";
        c += "SlurmctldLogFile=" + (dir_ / "slurmctld.log").string() + "\n";
        c += "SlurmdLogFile=" + (dir_ / "slurmd.log").string() + "\n";
        c += "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n";
        c += "SelectType=select/cons_tres\nSelectTypeParameters=CR_Core\n";
        c += "SchedulerType=sched/backfill\nMpiDefault=none\nReturnToService=2\n";
        c += "JobAcctGatherType=jobacct_gather/none\nAccountingStorageType=accounting_storage/none\n";
        c += "JobCompType=jobcomp/none\nMinJobAge=600\nSlurmdTimeout=60\nInactiveLimit=0\n";
        c += "NodeName=" + node + " NodeAddr=127.0.0.1 CPUs=" + std::to_string(cpus) + " State=UNKNOWN\n";
        c += "PartitionName=render Nodes=" + node + " Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO\n";
        lt::testing::write_text(conf_, c);
        ctld_ = start({"/usr/sbin/slurmctld", "-D", "-i", "-f", conf_.string()});
        slurmd_ = start({"/usr/sbin/slurmd", "-D", "-f", conf_.string(), "-N", node});
        ready_ = wait_for(
            [&] {
                auto r = lt::platform::run_capture({"sinfo", "-h", "-o", "%T"}, 5s, env());
                return r.code == 0 && lt::trim(r.out) == "idle";
            },
            60s);
    }

    ~Cluster() {
        // Stopped by the process ids the test started, last started first.
        for (auto* p : {&slurmd_, &ctld_, &munged_})
            if (p->valid()) p->terminate(std::chrono::milliseconds(5000));
    }

    bool ready() const { return ready_; }
    std::map<std::string, std::string> env() const { return {{"SLURM_CONF", conf_.string()}}; }
    std::string logs() const {
        std::string out;
        for (const char* f : {"slurmctld.log", "slurmd.log"}) {
            try {
                out += std::string("--- ") + f + "\n" + lt::testing::read_text(dir_ / f);
            } catch (...) {
            }
        }
        return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
    }

private:
    lt::platform::Process start(std::vector<std::string> argv) {
        lt::platform::SpawnOptions so;
        so.argv = std::move(argv);
        so.quiet = true;
        so.env_set = {{"SLURM_CONF", (dir_ / "slurm.conf").string()}};
        return lt::platform::Process::spawn(so);
    }
    template <class F>
    static bool wait_for(F done, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(200ms);
        }
        return done();
    }

    fs::path dir_, conf_;
    std::string socket_;
    lt::platform::Process munged_, ctld_, slurmd_;
    bool ready_ = false;
};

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
