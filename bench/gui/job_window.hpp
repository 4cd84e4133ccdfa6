#pragma once
// What the measurements of jobs through the window share (see job_window.cpp): the program's
// own output noted with the time of each line, the event loop run until a condition, the running
// ffmpeg found and read, and the window with a clip ready for every job.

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

#include "bench_support.hpp"

namespace job_window_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench_support::make_clip;
using bench_support::median;
using bench_support::run_or_throw;
using bench_support::seconds_between;


// The benchmark's own report; the program's diagnostic lines go to a log file instead.
inline FILE* report = stdout;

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
inline ProgramOutput* program_output = nullptr;

// Runs the GUI thread's event loop until `done` holds; false after `timeout`.
inline bool run_until(const std::function<bool()>& done, std::chrono::seconds timeout = 300s) {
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
inline std::string proc_entry(pid_t pid, const char* entry) {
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
inline pid_t ffmpeg_child() {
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
inline std::vector<std::string> command_line_of(pid_t pid) {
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

    // Clears the output directory and the previous job's progress file.
    void prepare_job() {
        for (const auto& entry : fs::directory_iterator(out_dir()))
            fs::remove_all(entry);
        fs::remove(config::FFMPEG_PROGRESS_FILE_PATH);
        closer_.shown.clear();
    }
    // Hands the window's one-file job controller the clip and the output directory, as Convert
    // does with what the choosers show; the window shows what the job tells.
    void start_job() {
        JobRequest request;
        request.input_path = clip();
        request.output_dir = out_dir();
        gui_.jobs->start(request);
    }
    // Cancel, as the window's Cancel button does it; returns once its box is closed.
    void cancel_job() { gui_.jobs->cancel(); }
    bool wait_for_job_end() {
        return run_until([this] { return !gui_.jobs->running(); });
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

// The measurements, one file each.
void bench_cancel(Bench& bench, int runs);
void bench_stall(Bench& bench, int runs);
void bench_whole(Bench& bench, int runs);

}  // namespace job_window_bench
