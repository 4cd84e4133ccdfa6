#pragma once
// The window's watched folders: a controller the window owns. It runs the engine's folder watcher
// (watch_folder::Watcher: the settle time, temporary names never taken, the periodic scan where
// change events cannot be trusted, a changed file handed over again) on a thread of its own, and
// hands what it tells to the window on the GUI thread: the complete files of each folder, and
// whether a folder is watched through change events or scanned, and why.

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui_jobs.hpp"
#include "watch_folder.hpp"

class FolderWatch {
  public:
    // Complete files of `folder`, in the order they became complete.
    using Arrived = std::function<void(const std::string& folder, const std::vector<std::string>& files)>;
    using Told = std::function<void(const watch_folder::Event& event)>;
    // Both are called on the GUI thread, and never once stop() has returned.
    FolderWatch(Arrived arrived, Told told);
    // Stops the watch and waits for its thread.
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches `folder` (and its subfolders) too; the first folder starts the watch, with
    // `settle` as the time a file must stay unchanged. What a folder already holds is handed over
    // first, as complete files. A folder watched already is left as it is.
    void watch(const std::string& folder, std::chrono::milliseconds settle);
    // Hands `file` over again at `at`, or once `when_gone` is gone
    // (watch_folder::Watcher::look_again); nothing while no watch runs.
    void look_again(const std::string& file, std::chrono::steady_clock::time_point at,
                    const std::string& when_gone);
    // Ends the watch: its thread has ended and nothing more of it reaches the window when this
    // returns. Files it was letting settle are forgotten.
    void stop();
    bool watching() const { return watcher_ != nullptr; }
    // The folders watched, in the order given.
    const std::vector<std::string>& folders() const { return folders_; }

  private:
    Arrived arrived_;
    Told told_;
    std::vector<std::string> folders_;
    std::unique_ptr<watch_folder::Watcher> watcher_;
    std::jthread thread_;
    // Receives the calls the watcher's thread hands to the GUI thread; made anew for each watch,
    // so that nothing of an ended one is delivered.
    std::unique_ptr<QObject> receiver_;
    std::shared_ptr<GuiBridge> bridge_;
};
