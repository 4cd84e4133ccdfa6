#pragma once
// What the tests and benchmarks ask of the machine itself: the processes /proc shows, and a free
// loopback port. No GoogleTest here: benchmarks build it too.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace host_support {

// Every process /proc lists now.
std::vector<pid_t> process_ids();

// What /proc/PID/stat says of a process.
struct ProcessStat {
    char state = 0;                 // "R", "S", "T" (stopped), "Z" (a zombie) ...
    pid_t parent = 0;
    long nice = 0;
    unsigned long long start = 0;   // when it started, in clock ticks after boot
    unsigned long long user_ticks = 0, system_ticks = 0;  // processor time so far, in clock ticks
};
// Empty when the process is gone.
std::optional<ProcessStat> process_stat(pid_t pid);

// Whether a process with this pid still runs (a zombie waiting to be reaped counts as gone).
bool process_running(pid_t pid);

// How many times the threads of a process have been switched off a processor so far, voluntarily
// (to sleep) or not, summed over every thread it has now (/proc/PID/task/*/status): each is a
// wake-up. Empty when the process is gone.
std::optional<unsigned long long> context_switches(pid_t pid);

// A loopback port nobody listens on now (the kernel's choice for a socket bound to port 0).
int free_port();

}  // namespace host_support
