#pragma once
// A real X server for window checks and the start-up benchmark: an Xvfb of our own on a free
// display, a program started on it, and a client connection that sees its windows appear, reads
// their title and geometry, and asks them to close the way a window manager's close button does.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;  // Xlib's Display, kept out of this header with Xlib's macros

namespace x11_session {

// An Xvfb server on the first free display number, ready for clients when the constructor
// returns, ended with the object. Throws std::runtime_error when it cannot be started.
class VirtualDisplay {
  public:
    // A screen of this many pixels, 24-bit colour.
    explicit VirtualDisplay(int width = 1280, int height = 1024);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    // The display name for DISPLAY, such as ":3".
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

// A program started with some environment variables replaced, its standard output and error sent
// to `output_file`. Killed and reaped with the object if it is still running then.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& output_file);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // The wait status once the program has ended, or nothing if it still runs after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A client of the display that watches top-level windows being mapped. Create it before the
// program starts, so no mapping is missed.
class Watcher {
  public:
    explicit Watcher(const std::string& display);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // The next top-level window mapped with exactly this title, or 0 after `timeout`.
    unsigned long wait_for_window(const std::string& title, std::chrono::milliseconds timeout);
    std::string title(unsigned long window);
    // Size and position on the screen.
    Geometry geometry(unsigned long window);
    // Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
    void request_close(unsigned long window);

    // Waits until a window manager has taken the screen (_NET_SUPPORTING_WM_CHECK on the root).
    bool wait_for_window_manager(std::chrono::milliseconds timeout);
    // The area windows may take, as the window manager publishes it (_NET_WORKAREA, desktop 0);
    // empty while it publishes none.
    std::optional<Geometry> work_area();
    // The window with its decorations: its geometry widened by _NET_FRAME_EXTENTS.
    Geometry frame(unsigned long window);
    // The client's minimum size from its WM_NORMAL_HINTS (0 × 0 when it sets none).
    Geometry minimum_size(unsigned long window);
    // Waits for window-system events (geometry, properties, mapping) until `done` holds, checking it
    // once at the start and after each batch of events. False when `timeout` passes first.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  private:
    ::_XDisplay* display_ = nullptr;
};

// A desktop panel along the bottom edge of the screen: a dock window that reserves its strip with
// _NET_WM_STRUT_PARTIAL, as a taskbar does, on a connection of its own.
class Panel {
  public:
    Panel(const std::string& display, int height);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

  private:
    ::_XDisplay* display_ = nullptr;
};

// Keyboard input through xdotool, which types with the XTEST extension: the program sees the same
// events a real keyboard makes, not synthetic ones it could tell apart.
class Keyboard {
public:
    explicit Keyboard(std::string display) : display_(std::move(display)) {}

    // Gives `window` the input focus and waits until it has it. With no window manager on the
    // server this is the manager's part: focus does not come back by itself after a dialog.
    void focus(unsigned long window) const;
    void keys(const std::vector<std::string>& names) const;
    void type(const std::string& text) const;
    // Whether `window` is still mapped and viewable.
    bool viewable(unsigned long window) const;

private:
    void xdotool(std::vector<std::string> args) const;
    std::string display_;
};

}  // namespace x11_session
