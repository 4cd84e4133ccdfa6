#pragma once
// A real OpenSSH server on 127.0.0.1, for tests and benchmarks that run programs "on other
// machines": its own host key, client key, authorized keys and configuration in a folder of the
// caller's, on a free port, stopped and reaped when the object goes. Plain C++, no test framework.

#include <sys/types.h>

#include <string>

namespace testing_support {

class LoopbackSshd {
public:
    // Starts /usr/sbin/sshd with everything it needs under `dir` (created); throws
    // std::runtime_error with the server's log when it does not come up.
    explicit LoopbackSshd(const std::string& dir);
    ~LoopbackSshd();
    LoopbackSshd(const LoopbackSshd&) = delete;
    LoopbackSshd& operator=(const LoopbackSshd&) = delete;

    int port() const { return port_; }
    // The ssh command that logs in here without questions, host not included:
    // "ssh -p PORT -i KEY -o BatchMode=yes -o StrictHostKeyChecking=no ...".
    std::string ssh_command() const;
    // ssh options that share one connection among all the logins that use them (the first one
    // opens it and keeps it open in the background); the connection ends with this object.
    std::string shared_connection_options() const;
    // "user@127.0.0.1" for the user running this program.
    std::string destination() const;
    // A line for GNU parallel's --sshloginfile: one job at a time on this "machine". Logins that
    // differ in `extra_options` (more ssh options) count as different machines.
    std::string sshlogin(const std::string& extra_options = "") const;
    // The server's log (its standard error).
    std::string log() const;

private:
    bool start(int port);
    void stop();
    std::string control_path() const;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace testing_support
