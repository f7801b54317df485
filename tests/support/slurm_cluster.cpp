#include "support/slurm_cluster.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "base/text.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace lt::testing {

namespace {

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

template <class F>
bool wait_for(F done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(200ms);
    }
    return done();
}

}  // namespace

std::string Cluster::skip_reason() {
    if (::geteuid() != 0) return "Slurm's daemons run as root here, and this test does not";
    for (const char* p : {"/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/sbin/munged"})
        if (!fs::exists(p)) return std::string(p) + " is missing (scripts/setup installs slurmctld, slurmd and munge)";
    if (!platform::find_on_path("sbatch")) return "sbatch is missing (slurm-client)";
    return "";
}

Cluster::Cluster(const fs::path& dir) : dir_(dir) {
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
    write_text(key_file, key);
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
    write_text(conf_, c);
    ctld_ = start({"/usr/sbin/slurmctld", "-D", "-i", "-f", conf_.string()});
    slurmd_ = start({"/usr/sbin/slurmd", "-D", "-f", conf_.string(), "-N", node});
    ready_ = wait_for(
        [&] {
            auto r = platform::run_capture({"sinfo", "-h", "-o", "%T"}, 5s, env());
            return r.code == 0 && lt::trim(r.out) == "idle";
        },
        60s);
}

Cluster::~Cluster() {
    // Stopped by the process ids the test started, last started first.
    for (auto* p : {&slurmd_, &ctld_, &munged_})
        if (p->valid()) p->terminate(std::chrono::milliseconds(5000));
}

std::map<std::string, std::string> Cluster::env() const { return {{"SLURM_CONF", conf_.string()}}; }

std::string Cluster::logs() const {
    std::string out;
    for (const char* f : {"slurmctld.log", "slurmd.log"}) {
        try {
            out += std::string("--- ") + f + "\n" + read_text(dir_ / f);
        } catch (...) {
        }
    }
    return out.size() > 6000 ? out.substr(out.size() - 6000) : out;
}

platform::Process Cluster::start(std::vector<std::string> argv) {
    platform::SpawnOptions so;
    so.argv = std::move(argv);
    so.quiet = true;
    so.env_set = {{"SLURM_CONF", (dir_ / "slurm.conf").string()}};
    return platform::Process::spawn(so);
}
}  // namespace lt::testing
