// Jobs through the window: the longest stall of the event loop during a job (see job_window.cpp).

#include "job_window.hpp"

namespace job_window_bench {

// --- stall ---------------------------------------------------------------------------------------

struct Stall {
    double longest_ms = 0;
    // The GUI thread's own processor time in that gap: near zero when the thread was merely
    // waiting for a processor (ffmpeg keeps every core busy), large when its own work stalled it.
    double longest_cpu_ms = 0;
    // The most processor time the GUI thread spent between two firings anywhere in the job: the
    // window's own longest piece of work, whatever the machine's load.
    double busiest_ms = 0;
    double at_s = 0;       // when it ended, counted from the press of Convert
    double success_s = 0;  // when the "Success" box appeared
    double job_s = 0;
};

double thread_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// One busy loop per core, in a session of its own as another program would run, from its creation
// to its destruction. A leader process starts the loops and reaps them once a SIGTERM to the
// session's group has ended them; every process also ends by itself after `limit`, and with its
// parent, so none outlives a benchmark that fails.
class BackgroundLoad {
  public:
    BackgroundLoad(unsigned loops, std::chrono::seconds limit) {
        std::fflush(nullptr);
        leader_ = ::fork();
        if (leader_ < 0)
            throw std::runtime_error("cannot start the background load");
        if (leader_ == 0)
            lead(loops, limit);
        // Its session is in place before anyone may need to end it through it.
        while (::getsid(leader_) != leader_)
            std::this_thread::sleep_for(1ms);
    }
    ~BackgroundLoad() {
        ::kill(-leader_, SIGTERM);
        while (::waitpid(leader_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    BackgroundLoad(const BackgroundLoad&) = delete;
    BackgroundLoad& operator=(const BackgroundLoad&) = delete;

  private:
    // In children of a threaded process: system calls only.
    [[noreturn]] static void lead(unsigned loops, std::chrono::seconds limit) {
        bounded(limit);
        struct sigaction survive{};
        survive.sa_handler = [](int) {};
        ::sigaction(SIGTERM, &survive, nullptr);
        ::setsid();
        for (unsigned i = 0; i < loops; ++i) {
            if (::fork() == 0) {
                ::signal(SIGTERM, SIG_DFL);
                bounded(limit);
                volatile unsigned long turns = 0;
                for (;;)
                    turns = turns + 1;
            }
        }
        while (::wait(nullptr) > 0 || errno == EINTR) {
        }
        ::_exit(0);
    }
    static void bounded(std::chrono::seconds limit) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::alarm(static_cast<unsigned>(limit.count()));
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    }

    pid_t leader_ = -1;
};

Stall stall_once(Bench& bench) {
    bench.prepare_job();
    Stall stall;
    QElapsedTimer since_press;
    qint64 last_tick = 0;
    double last_cpu_ms = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = since_press.nsecsElapsed();
        const double gap = static_cast<double>(now - last_tick) / 1e6;
        const double cpu_ms = thread_cpu_ms();
        if (gap > stall.longest_ms) {
            stall.longest_ms = gap;
            stall.longest_cpu_ms = cpu_ms - last_cpu_ms;
            stall.at_s = static_cast<double>(now) / 1e9;
        }
        stall.busiest_ms = std::max(stall.busiest_ms, cpu_ms - last_cpu_ms);
        last_tick = now;
        last_cpu_ms = cpu_ms;
    });
    // Convert is pressed from inside the event loop, so its own work counts as a gap as well.
    bool pressed = false;
    QTimer::singleShot(0, [&] {
        since_press.start();
        last_tick = 0;
        last_cpu_ms = thread_cpu_ms();
        ticker.start();
        pressed = true;
        bench.start_job();
    });
    bench.require(run_until([&] { return pressed; }), "Convert was not pressed");
    bench.require(bench.wait_for_job_end() && bench.boxes().appeared("Success"),
                  "the job did not succeed");
    ticker.stop();
    stall.job_s = static_cast<double>(since_press.nsecsElapsed()) / 1e9;
    stall.success_s =
        stall.job_s - seconds_between(*bench.boxes().appeared("Success"), Clock::now());
    return stall;
}

void bench_stall(Bench& bench, int runs) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::fprintf(report,
                 "\n== Longest stall of the GUI event loop during a whole job (5 ms timer, from "
                 "Convert to the job's end), quiet and with %u busy loops (one per core) in another "
                 "session ==\n",
                 cores);
    struct Series {
        const char* name;
        bool loaded;
        std::vector<double> longest, busiest;
    };
    Series series[] = {{"quiet", false, {}, {}}, {"loaded", true, {}, {}}};
    for (int run = 0; run < runs; ++run) {
        for (auto& s : series) {
            std::optional<BackgroundLoad> load;
            if (s.loaded)
                load.emplace(cores, 300s);
            const Stall stall = stall_once(bench);
            load.reset();
            s.longest.push_back(stall.longest_ms);
            s.busiest.push_back(stall.busiest_ms);
            std::fprintf(report,
                         "run %d %-6s: longest gap %.1f ms (GUI thread busy %.1f ms of it), "
                         "ending %.3f s into a %.3f s job (\"Success\" box at %.3f s); busiest "
                         "gap %.1f ms\n",
                         run + 1, s.name, stall.longest_ms, stall.longest_cpu_ms, stall.at_s,
                         stall.job_s, stall.success_s, stall.busiest_ms);
        }
    }
    for (const auto& s : series) {
        const double m = median(s.longest);
        const double worst = *std::max_element(s.longest.begin(), s.longest.end());
        std::fprintf(report,
                     "%-6s: median of the longest gaps %.1f ms (worst %.1f ms), median of the GUI "
                     "thread's busiest gap %.1f ms; %.3f of the goal (<= 30 ms): %s\n",
                     s.name, m, worst, median(s.busiest), m / 30, m <= 30 ? "met" : "MISSED");
    }
}

}  // namespace job_window_bench
