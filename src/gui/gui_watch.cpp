/*
 * Runs a folder watcher on a thread of its own and relays what it reports as calls posted through
 * a bridge to the two callbacks. The first watch() builds receiver, bridge, watcher and thread, in
 * that order; later calls add folders to the running watcher. stop() undoes all of it, so a set
 * watcher_ marks a running watch and watch() can start afresh.
 */
#include "gui_watch.hpp"

#include <algorithm>

FolderWatch::FolderWatch(Arrived arrived, Told told)
    : arrived_(std::move(arrived)), told_(std::move(told)) {}

FolderWatch::~FolderWatch() { stop(); }

void FolderWatch::watch(const std::string& folder, std::chrono::milliseconds settle) {
    if (std::find(folders_.begin(), folders_.end(), folder) != folders_.end()) return;
    folders_.push_back(folder);
    if (watcher_) {
        watcher_->add_folder(folder);
        return;
    }
    receiver_ = std::make_unique<QObject>();
    bridge_ = std::make_shared<GuiBridge>(receiver_.get());
    watch_folder::Options options;
    options.folders = {folder};
    options.settle = settle;
    // The watcher's thread only posts: it never waits for the window, so stop() never waits for
    // anything but the watcher's own wake-up.
    watcher_ = std::make_unique<watch_folder::Watcher>(
        options, [bridge = bridge_, this](const watch_folder::Event& event) {
            bridge->post([this, event] { told_(event); });
        });
    thread_ = std::jthread([watcher = watcher_.get(), bridge = bridge_, this](std::stop_token stop) {
        watcher->run(
            [&](const std::string& root, const std::vector<std::string>& files) {
                bridge->post([this, root, files] { arrived_(root, files); });
            },
            stop);
    });
}

void FolderWatch::look_again(const std::string& file, std::chrono::steady_clock::time_point at,
                             const std::string& when_gone) {
    if (watcher_) watcher_->look_again(file, at, when_gone);
}

void FolderWatch::stop() {
    if (!watcher_) return;
    // The thread's function holds only a raw pointer to the watcher, so it must have ended before
    // watcher_ is reset.
    thread_.request_stop();
    thread_.join();
    bridge_->detach();
    receiver_.reset();
    bridge_.reset();
    watcher_.reset();
    folders_.clear();
}
