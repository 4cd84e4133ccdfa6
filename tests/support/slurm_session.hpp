#pragma once
// A real one-node Slurm cluster on this machine, for tests that run the program as Slurm jobs:
// MUNGE, slurmctld and slurmd from the system's packages, each started directly (no service
// manager) with a private configuration in a folder of the caller's: its own munge socket and key,
// its own free ports, state, spool and log folders, and one node named after this machine's short
// host name at 127.0.0.1 with the machine's own cores and memory. Every daemon it started, and
// every job process left by it, is ended by its pid when the object goes, and the folder removed.
// The daemons run jobs as the submitting user, so the cluster needs root. Plain C++, no test
// framework.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class LoopbackSlurm {
public:
    // Starts munged, slurmctld and slurmd under `dir` (created) and waits until the node is idle;
    // throws std::runtime_error with the daemons' logs when the cluster does not come up. While
    // the object lives, SLURM_CONF in this process's environment points Slurm's commands (sbatch,
    // scontrol, squeue, …), and the jobs they submit, at this cluster.
    explicit LoopbackSlurm(const std::string& dir);
    ~LoopbackSlurm();
    LoopbackSlurm(const LoopbackSlurm&) = delete;
    LoopbackSlurm& operator=(const LoopbackSlurm&) = delete;

    // Whether everything the cluster needs is here: root, and the packages' programs. The reason
    // when not, else "".
    static std::string cannot_run();

    // The configuration file (what SLURM_CONF names).
    const std::string& config_path() const { return config_; }
    // The node's name and the cores it offers.
    const std::string& node() const { return node_; }
    int cpus() const { return cpus_; }
    // Each daemon's log, with its name, for a failure's message.
    std::string logs() const;

private:
    struct Daemon {
        std::string name;
        pid_t pid = -1;
    };
    // One try with fresh ports: whether the node became idle.
    bool start(std::string& why);
    pid_t spawn(const std::string& name, const std::vector<std::string>& argv);
    // Ends the jobs, then the daemons, then any process still running with this cluster's
    // configuration in its environment (a job step the daemons left behind).
    void stop();
    void end_stray_processes();
    bool node_idle() const;
    std::string dir_;
    std::string config_;
    std::string node_;
    int cpus_ = 0;
    std::string node_line_;
    std::vector<Daemon> daemons_;
    bool had_conf_ = false;
    std::string saved_conf_;
};

}  // namespace testing_support
