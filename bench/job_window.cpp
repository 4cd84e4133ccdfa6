// Jobs through the window (offscreen platform, the real engine, real ffmpeg on a generated 1080p
// clip with sound), measured three ways:
//
//   cancel  Cancel pressed while ffmpeg encodes: the time from the press until the ffmpeg process
//           has exited, and until it has been reaped (goal: exit within 0.5 s).
//   stall   A timer firing every 5 ms on the GUI thread during a whole job, from the press of
//           Convert to the end of the job (the "Success" box included): the longest gap between
//           two firings, i.e. the longest time the window could not react (goal: 30 ms), on a
//           quiet machine and on one loaded besides (one busy loop per core in another session,
//           at the benchmark's own priority, as another program would be), alternating.
//   whole   A whole job, from the press of Convert until the "Success" box appears, against bare
//           ffmpeg run with the very argument vector the job used (read from the running job's
//           process), alternating, after one warm-up run of each (goal: ratio <= 1.03).
//
// Message boxes are closed with a mouse click on their button, as a user would.
//
//   bench_job_window [cancel|stall|whole|all=all] [runs=5] [clip seconds=10]

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "gui.hpp"
#include "progress_file.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The benchmark's own report; the program's diagnostic lines go to a log file instead.
FILE* report = stdout;

// Takes over file descriptors 1 and 2: the program's diagnostic lines are noted with the time they
// arrive, then written to a log file. The engine writes each line with one call as it happens, so
// the times split a job into its steps without touching it: "Analyzing input file" follows the
// duration probe, "Converting '...'" the two stream probes, and ffmpeg starts right after it.
class ProgramOutput {
  public:
    explicit ProgramOutput(const fs::path& log) : log_(std::fopen(log.c_str(), "w")) {
        if (!log_)
            throw std::runtime_error("cannot write " + log.string());
        std::fflush(stdout);
        report = ::fdopen(::dup(STDOUT_FILENO), "w");
        std::setvbuf(report, nullptr, _IOLBF, 0);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { read_lines(fd); });
    }
    ~ProgramOutput() {
        // The reader ends at end of file, once no descriptor refers to the pipe any more.
        ::dup2(::fileno(report), STDOUT_FILENO);
        ::dup2(::fileno(report), STDERR_FILENO);
        reader_.join();
        std::fclose(log_);
    }
    ProgramOutput(const ProgramOutput&) = delete;
    ProgramOutput& operator=(const ProgramOutput&) = delete;

    // When the first line starting with `prefix` arrived after `since`.
    std::optional<Clock::time_point> line_after(Clock::time_point since,
                                                const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        for (const auto& [at, line] : lines_)
            if (at >= since && line.starts_with(prefix))
                return at;
        return std::nullopt;
    }

  private:
    void read_lines(int fd) {
        std::string pending;
        char chunk[4096];
        ssize_t got;
        while ((got = ::read(fd, chunk, sizeof chunk)) != 0) {
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            const auto now = Clock::now();
            pending.append(chunk, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                std::fprintf(log_, "%s\n", line.c_str());
                std::lock_guard lock(mutex_);
                lines_.emplace_back(now, std::move(line));
            }
            std::fflush(log_);
        }
        ::close(fd);
    }

    FILE* log_;
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    std::thread reader_;
};
ProgramOutput* program_output = nullptr;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void run_or_throw(const std::vector<std::string>& argv) {
    const auto result = process::run_captured(argv);
    if (!result.succeeded())
        throw std::runtime_error(result.reason + "\n" + result.err);
}

void make_clip(const std::string& path, const std::string& seconds) {
    run_or_throw({"ffmpeg",
                  "-v",
                  "error",
                  "-nostdin",
                  "-y",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc=s=1920x1080:r=25:d=" + seconds,
                  "-f",
                  "lavfi",
                  "-i",
                  "sine=f=440:d=" + seconds,
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-c:a",
                  "aac",
                  path});
}

// Runs the GUI thread's event loop until `done` holds; false after `timeout`.
bool run_until(const std::function<bool()>& done, std::chrono::seconds timeout = 300s) {
    const auto deadline = Clock::now() + timeout;
    QEventLoop loop;
    QTimer check;
    // Coarse, so that the benchmark's own checking costs the job next to nothing; every time
    // measured comes from elsewhere.
    check.setInterval(10);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || Clock::now() > deadline)
            loop.quit();
    });
    check.start();
    if (!done())
        loop.exec();
    return done();
}

// The text of /proc/<pid>/<entry>, or empty when the process is gone.
// Read with plain read(2): a process that ends in the middle makes the read fail with ESRCH.
std::string proc_entry(pid_t pid, const char* entry) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

// The pid of this process's ffmpeg child (ffprobe does not count), or 0.
pid_t ffmpeg_child() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = proc_entry(std::stoi(name), "stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        if (stat.substr(open + 1, close - open - 1) != "ffmpeg")
            continue;
        // After ")": state, then the parent's pid.
        if (std::atoi(stat.c_str() + close + 4) == ::getpid())
            return std::stoi(name);
    }
    return 0;
}

// The argument vector a running process was started with.
std::vector<std::string> command_line_of(pid_t pid) {
    const std::string text = proc_entry(pid, "cmdline");
    std::vector<std::string> argv;
    for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos;
         start = end + 1)
        argv.push_back(text.substr(start, end - start));
    return argv;
}

// Watches a child process from a thread of its own, so that the GUI thread's work does not delay
// the observation: when it exited (a zombie) and when it was reaped (gone).
class ExitWatch {
  public:
    explicit ExitWatch(pid_t pid)
        : thread_([this, pid] {
              while (!reaped_) {
                  const std::string stat = proc_entry(pid, "stat");
                  const auto now = Clock::now();
                  const size_t close = stat.rfind(')');
                  const bool zombie = close != std::string::npos && stat[close + 2] == 'Z';
                  if ((zombie || stat.empty()) && !exited_) {
                      exited_at_ = now;
                      exited_ = true;
                  }
                  if (stat.empty()) {
                      reaped_at_ = now;
                      reaped_ = true;
                  }
                  std::this_thread::sleep_for(100us);
              }
          }) {}
    ~ExitWatch() { thread_.join(); }
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    bool reaped() const { return reaped_; }
    Clock::time_point exited_at() const { return exited_at_; }
    Clock::time_point reaped_at() const { return reaped_at_; }

  private:
    std::atomic<bool> exited_{false};
    std::atomic<bool> reaped_{false};
    Clock::time_point exited_at_, reaped_at_;
    std::thread thread_;
};

// Notes every message box that appears and closes it with a click on its button a little later,
// as a user would.
class BoxCloser : public QObject {
  public:
    BoxCloser() { qApp->installEventFilter(this); }

    struct Shown {
        QString title;
        Clock::time_point at;
    };
    std::vector<Shown> shown;

    // The time the first box titled `title` appeared, if it did.
    std::optional<Clock::time_point> appeared(const QString& title) const {
        for (const auto& box : shown)
            if (box.title == title)
                return box.at;
        return std::nullopt;
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (box && event->type() == QEvent::Show) {
            shown.push_back({box->windowTitle(), Clock::now()});
            QTimer::singleShot(50, box, [box] {
                QAbstractButton* button = box->defaultButton();
                if (!button && !box->buttons().isEmpty())
                    button = box->buttons().first();
                if (button)
                    QTest::mouseClick(button, Qt::LeftButton);
            });
        }
        return false;
    }
};

// The window, a clip and an empty output directory for every job.
class Bench {
  public:
    Bench(const fs::path& work, const std::string& seconds) : work_(work) {
        fs::create_directories(out_dir());
        std::fprintf(report, "Generating a %s s 1920x1080 clip with sound...\n", seconds.c_str());
        make_clip(clip(), seconds);
        root_.show();
        // A user presses Convert on a window that has been painted: its first painting is not
        // part of any job.
        if (!QTest::qWaitForWindowExposed(&root_))
            throw std::runtime_error("window not shown");
        run_until([] { return false; }, 1s);
    }

    std::string clip() const { return (work_ / "clip.mp4").string(); }
    std::string out_dir() const { return (work_ / "out").string(); }

    // Chooses the clip and the output directory as the choosers would, and clears the directory
    // and the previous job's progress file.
    void prepare_job() {
        for (const auto& entry : fs::directory_iterator(out_dir()))
            fs::remove_all(entry);
        fs::remove(config::FFMPEG_PROGRESS_FILE_PATH);
        gui_.filepath_label->setText(QString::fromStdString(clip()));
        gui_.output_dir_path_label->setText(QString::fromStdString(out_dir()));
        closer_.shown.clear();
    }
    bool wait_for_job_end() {
        return run_until([this] { return !gui_.job_running(); });
    }
    void require(bool ok, const char* what) const {
        if (ok)
            return;
        throw std::runtime_error(std::string(what) + " (status: \"" +
                                 gui_.status_var.get().toStdString() + "\"; see " +
                                 (work_ / "program.log").string() + ")");
    }

    VideoConverterGUI& gui() { return gui_; }
    BoxCloser& boxes() { return closer_; }

  private:
    fs::path work_;
    QWidget root_;
    VideoConverterGUI gui_{&root_};
    BoxCloser closer_;
};

// --- cancel --------------------------------------------------------------------------------------

struct CancelTimes {
    double to_exit, to_reap;
};

CancelTimes cancel_once(Bench& bench) {
    bench.prepare_job();
    bench.gui().convert();
    pid_t ffmpeg = 0;
    // Pressed once ffmpeg has encoded a second of the clip, so it is surely busy.
    bench.require(run_until([&] {
                      if (!ffmpeg)
                          ffmpeg = ffmpeg_child();
                      const auto done =
                          progress_file::read_progress_seconds(config::FFMPEG_PROGRESS_FILE_PATH);
                      return ffmpeg && done && *done >= 1.0;
                  }),
                  "ffmpeg did not start encoding");
    ExitWatch watch(ffmpeg);
    const auto pressed = Clock::now();
    bench.gui().cancel_conversion();  // returns once its box is closed
    bench.require(run_until([&] { return watch.reaped(); }, 30s), "ffmpeg did not end");
    bench.require(bench.wait_for_job_end(), "the job did not end");
    bench.require(bench.gui().status_var.get() == "Error: Conversion cancelled.",
                  "the job did not end as cancelled");
    bench.require(fs::is_empty(bench.out_dir()), "the partial output was left");
    return {seconds_between(pressed, watch.exited_at()),
            seconds_between(pressed, watch.reaped_at())};
}

void bench_cancel(Bench& bench, int runs) {
    std::fprintf(report,
                 "\n== Cancel to ffmpeg's exit (cancel_conversion() pressed while "
                 "ffmpeg encodes) ==\n");
    std::vector<double> exits, reaps;
    for (int run = 0; run < runs; ++run) {
        const auto times = cancel_once(bench);
        exits.push_back(times.to_exit * 1000);
        reaps.push_back(times.to_reap * 1000);
        std::fprintf(report, "run %d: exited after %.1f ms, reaped after %.1f ms\n", run + 1,
                     exits.back(), reaps.back());
    }
    const double exit = median(exits);
    std::fprintf(report,
                 "median: exited %.1f ms, reaped %.1f ms; %.3f of the goal (<= 500 ms): %s\n", exit,
                 median(reaps), exit / 500, exit <= 500 ? "met" : "MISSED");
}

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
        bench.gui().convert();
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

// --- whole ---------------------------------------------------------------------------------------

// Processor seconds used so far by this process (the window and its job threads), and by its
// reaped children (the tools).
struct CpuSeconds {
    double self = 0, tools = 0;
};
CpuSeconds cpu_seconds() {
    auto seconds = [](int who) {
        rusage usage{};
        ::getrusage(who, &usage);
        auto total = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return total(usage.ru_utime) + total(usage.ru_stime);
    };
    return {seconds(RUSAGE_SELF), seconds(RUSAGE_CHILDREN)};
}
CpuSeconds operator-(CpuSeconds a, CpuSeconds b) {
    return {a.self - b.self, a.tools - b.tools};
}

// One window job's time in steps, in seconds: the duration probe, the two stream probes, and
// from the start of ffmpeg until the "Success" box appears.
struct WindowJob {
    double total, duration_probe, stream_probes, conversion;
    CpuSeconds cpu;
};

// From the press of Convert until the "Success" box appears. Reads the ffmpeg command line into
// `argv` when asked.
WindowJob window_job(Bench& bench, std::vector<std::string>* argv = nullptr) {
    bench.prepare_job();
    const CpuSeconds cpu_before = cpu_seconds();
    const auto pressed = Clock::now();
    bench.gui().convert();
    if (argv) {
        // Read again until it is there: a process that has just been started may not show it yet.
        bench.require(run_until([&] {
                          const pid_t ffmpeg = ffmpeg_child();
                          if (ffmpeg)
                              *argv = command_line_of(ffmpeg);
                          return !argv->empty();
                      }),
                      "ffmpeg did not start");
    }
    bench.require(bench.wait_for_job_end(), "the job did not end");
    const auto success = bench.boxes().appeared("Success");
    bench.require(success.has_value(), "the job did not succeed");
    const auto analyzing = program_output->line_after(pressed, "Analyzing input file");
    const auto converting = program_output->line_after(pressed, "Converting '");
    bench.require(analyzing && converting, "the engine's lines are missing");
    return {seconds_between(pressed, *success), seconds_between(pressed, *analyzing),
            seconds_between(*analyzing, *converting), seconds_between(*converting, *success),
            cpu_seconds() - cpu_before};
}

// Seconds the bare ffmpeg run takes, with its output in the same log file as the job's; its
// processor time in `cpu`.
double bare_ffmpeg(Bench& bench, const std::vector<std::string>& argv, CpuSeconds* cpu = nullptr) {
    bench.prepare_job();
    const CpuSeconds cpu_before = cpu_seconds();
    const auto start = Clock::now();
    const int log = ::open(config::FFMPEG_LOG_FILE_PATH.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool ok = process::run_to_fd(argv, log).succeeded();
    ::close(log);
    const double elapsed = seconds_between(start, Clock::now());
    if (cpu)
        *cpu = cpu_seconds() - cpu_before;
    bench.require(ok && !fs::is_empty(bench.out_dir()), "bare ffmpeg failed");
    return elapsed;
}

void bench_whole(Bench& bench, int runs) {
    std::fprintf(report,
                 "\n== A whole job through the window (Convert to the \"Success\" box) "
                 "against bare ffmpeg with the same arguments ==\n");
    std::vector<std::string> argv;
    const WindowJob warm_window = window_job(bench, &argv);
    std::fprintf(report, "ffmpeg command of the job: %s\n", process::command_line(argv).c_str());
    const double warm_bare = bare_ffmpeg(bench, argv);
    std::fprintf(report, "warm-up (not counted): window %.3f s, bare ffmpeg %.3f s\n",
                 warm_window.total, warm_bare);

    std::vector<double> window_times, bare_times, duration_probes, stream_probes, conversions;
    std::vector<double> window_tool_cpu, window_self_cpu, bare_tool_cpu;
    for (int run = 0; run < runs; ++run) {
        for (int turn = 0; turn < 2; ++turn) {
            // Alternate which one goes first, so drift in the machine's speed hits both alike.
            const bool window_turn = (turn == 0) == (run % 2 == 0);
            if (!window_turn) {
                CpuSeconds cpu;
                bare_times.push_back(bare_ffmpeg(bench, argv, &cpu));
                bare_tool_cpu.push_back(cpu.tools);
                std::fprintf(report, "run %d bare ffmpeg %.3f s (ffmpeg cpu %.2f s)\n", run + 1,
                             bare_times.back(), cpu.tools);
                continue;
            }
            const WindowJob job = window_job(bench);
            window_times.push_back(job.total);
            duration_probes.push_back(job.duration_probe);
            stream_probes.push_back(job.stream_probes);
            conversions.push_back(job.conversion);
            window_tool_cpu.push_back(job.cpu.tools);
            window_self_cpu.push_back(job.cpu.self);
            std::fprintf(report,
                         "run %d window job  %.3f s (duration probe %.3f, stream probes %.3f, "
                         "ffmpeg start to box %.3f; tools cpu %.2f s, window process cpu %.3f "
                         "s)\n",
                         run + 1, job.total, job.duration_probe, job.stream_probes, job.conversion,
                         job.cpu.tools, job.cpu.self);
        }
    }
    const double window = median(window_times), bare = median(bare_times);
    std::fprintf(report,
                 "median: window job %.3f s (duration probe %.3f, stream probes %.3f, ffmpeg "
                 "start to box %.3f), bare ffmpeg %.3f s\n",
                 window, median(duration_probes), median(stream_probes), median(conversions), bare);
    std::fprintf(report,
                 "processor time: window job's tools %.2f s and window process %.3f s, bare "
                 "ffmpeg %.2f s\n",
                 median(window_tool_cpu), median(window_self_cpu), median(bare_tool_cpu));
    std::fprintf(report, "ratio %.4f (goal <= 1.03): %s; ffmpeg start to box / bare ffmpeg: %.4f\n",
                 window / bare, window / bare <= 1.03 ? "met" : "MISSED",
                 median(conversions) / bare);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "all";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string seconds = argc > 3 ? argv[3] : "10";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    const fs::path work =
        fs::temp_directory_path() / ("vc-bench-jobs-" + std::to_string(::getpid()));
    fs::create_directories(work);
    // The job's log and progress files have fixed names in the working directory.
    fs::current_path(work);
    ProgramOutput output(work / "program.log");
    program_output = &output;

    int status = 0;
    {
        int qt_argc = 1;
        char name[] = "bench_job_window";
        char* qt_argv[] = {name, nullptr};
        QApplication app(qt_argc, qt_argv);
        try {
            Bench bench(work, seconds);
            if (what == "cancel" || what == "all")
                bench_cancel(bench, runs);
            if (what == "stall" || what == "all")
                bench_stall(bench, runs);
            if (what == "whole" || what == "all")
                bench_whole(bench, runs);
        } catch (const std::exception& e) {
            std::fprintf(report, "failed: %s\n", e.what());
            status = 1;
        }
    }
    fs::current_path("/");
    if (status == 0)
        fs::remove_all(work);
    return status;
}
