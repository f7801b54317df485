#pragma once
// A one-node Slurm cluster (munged, slurmctld, slurmd) with every state
// file, socket and port of its own, started as child processes and stopped
// by their process ids. Needs root: the daemons run as root here.
#include <filesystem>
#include <map>
#include <string>

#include "platform/process/process.h"

namespace lt::testing {

class Cluster {
public:
    // Why Slurm cannot run here, or "" when it can.
    static std::string skip_reason();

    // Starts the daemons in `dir` and waits (up to a minute) until the node is idle.
    explicit Cluster(const std::filesystem::path& dir);
    ~Cluster();
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool ready() const { return ready_; }
    // SLURM_CONF for the client commands (sbatch, squeue, sinfo).
    std::map<std::string, std::string> env() const;
    // The end of the daemons' logs, for a failure's message.
    std::string logs() const;

private:
    platform::Process start(std::vector<std::string> argv);

    std::filesystem::path dir_, conf_;
    std::string socket_;
    platform::Process munged_, ctld_, slurmd_;
    bool ready_ = false;
};

}  // namespace lt::testing
