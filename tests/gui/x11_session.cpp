/*
 * Runs a virtual X server and programs on it, and drives and observes their windows from the test
 * process. A VirtualDisplay's name goes to Watcher, Panel and Keyboard, and to a Child through
 * DISPLAY in its environment. The two process owners share end_process and reap_within. Watcher's
 * waits drain Xlib's queue, test, then poll the connection for the time left. wait_until discards
 * what it drains, so a mapping that arrives during it is lost to a later wait_for_window. Watchers
 * and Panels must go before their VirtualDisplay, because Xlib by default exits the process when a
 * connection breaks.
 */
#include "x11_session.hpp"

#include "process.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace x11_session {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failing call and this one. The posix_spawn functions return their error instead, which is why
// their callers store it in errno first.
std::runtime_error failure(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// Waits up to `timeout` for `pid` to end; the wait status, or nothing while it still runs.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        // With WNOHANG the result is 0 while the child still runs, which falls through to the
        // deadline check.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        // Any failure but an interruption, such as ECHILD for a child reaped elsewhere, yields -1
        // instead of nothing, so callers take the process as ended and stop waiting.
        if (done < 0 && errno != EINTR)
            return -1;
        // Checked after waitpid, so even a timeout of zero looks at the process once.
        if (Clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Asks with SIGTERM first and forces with SIGKILL after five seconds, so a call can block for
// about ten seconds at worst.
void end_process(pid_t pid) {
    // A pid_ that was never set is -1, and kill would take 0 or -1 as a whole group of processes.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    if (reap_within(pid, std::chrono::seconds(5)))
        return;
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, but the process stays a zombie until it is waited for.
    reap_within(pid, std::chrono::seconds(5));
}

// Reads one line from `fd` within `timeout`.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
    // One deadline for the whole line: bytes that trickle in do not extend it.
    const auto deadline = Clock::now() + timeout;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Also keeps a negative number from poll, which would take it as no time limit. The cast
        // drops fractions, so less than one millisecond left counts as over.
        if (left.count() <= 0)
            throw std::runtime_error("Xvfb did not report its display in time");
        pollfd ready{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check, which decides whether
        // to give up.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[64];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // End of file comes once all write ends are closed. The constructor closes its own before
        // reading, so an Xvfb that exits early is noticed at once instead of after the full
        // timeout.
        if (got == 0)
            throw std::runtime_error("Xvfb ended before reporting its display");
        if (got > 0)
            line.append(chunk, static_cast<size_t>(got));
    }
    return line.substr(0, line.find('\n'));
}

// The pointers refer to the buffers inside `texts`, so that vector must stay alive and unchanged
// until the spawn call returns. The null at the end is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Windows may disappear between an event and a query about them; such errors are expected here.
int ignore_x_error(Display*, XErrorEvent*) {
    // Xlib's default handler would print the error and exit the test process. With this one the
    // failed request returns to its caller, and Xlib ignores the value returned here.
    return 0;
}

}  // namespace

// Xvfb picks the first free display itself with -displayfd and writes its number there once it
// accepts clients, so there is no guessing of numbers and no polling for the socket.
VirtualDisplay::VirtualDisplay(int width, int height) {
    int pipe_fds[2];
    // Close-on-exec keeps both ends out of every program started from here; a write end inherited
    // by another child would hold back the end of file that read_line relies on.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw failure("pipe");
    // Any number the pipe does not already use: dup2 onto itself would keep close-on-exec.
    const int CHILD_FD = pipe_fds[1] == 100 ? 101 : 100;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate does not inherit close-on-exec, so it is the one descriptor of the pipe that
    // Xvfb keeps. With a write end of 6, Xvfb writes to 100.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], CHILD_FD);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = {"Xvfb",      "-displayfd",  std::to_string(CHILD_FD),
                                     "-nolisten", "tcp",         "-screen",
                                     "0",         std::to_string(width) + "x" + std::to_string(height) + "x24"};
    auto args = c_strings(argv);
    // Searches PATH for Xvfb and returns the error number rather than setting errno.
    const int error = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (error != 0) {
        ::close(pipe_fds[0]);
        // Set after the closes above, since they may change errno.
        errno = error;
        throw failure("cannot start Xvfb");
    }
    // A constructor that throws gets no destructor call, so the server already started has to be
    // ended here.
    try {
        name_ = ":" + read_line(pipe_fds[0], std::chrono::seconds(30));
    } catch (...) {
        ::close(pipe_fds[0]);
        end_process(pid_);
        throw;
    }
    ::close(pipe_fds[0]);
}

VirtualDisplay::~VirtualDisplay() {
    end_process(pid_);
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& output_file) {
    std::vector<std::string> environment;
    // Inherited variables that `env` replaces are left out, so no name appears twice. With DISPLAY
    // in `env`, an inherited "DISPLAY=:0" is skipped and the new value is added below.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!env.count(text.substr(0, text.find('='))))
            environment.push_back(text);
    }
    for (const auto& [name, value] : env)
        environment.push_back(name + "=" + value);
    // A copy, because posix_spawn takes pointers to non-const characters.
    std::vector<std::string> arguments = argv;
    auto args = c_strings(arguments);
    auto envp = c_strings(environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the opening of standard output. Sharing one open file, both streams use the same
    // offset and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // Unlike the Xvfb start, this does not search PATH: argv must have a first element, and it
    // must be a path to the program.
    const int error = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        errno = error;
        throw failure("cannot start " + argv[0]);
    }
}

// A known status means the process was reaped and its number may already belong to another, so it
// must not be signalled again.
Child::~Child() {
    if (!status_)
        end_process(pid_);
}

// The status is kept because a process can be reaped only once; later calls return it without
// asking the system.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (!status_)
        status_ = reap_within(pid_, timeout);
    return status_;
}

Watcher::Watcher(const std::string& display) {
    // The handler applies to the whole process, other connections included, and stays installed
    // after this object is gone.
    XSetErrorHandler(ignore_x_error);
    display_ = XOpenDisplay(display.c_str());
    if (!display_)
        throw std::runtime_error("cannot connect to display " + display);
    // SubstructureNotifyMask on the root reports mappings of its direct children.
    // PropertyChangeMask lets properties a window manager sets on the root wake wait_until.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask | PropertyChangeMask);
    // Waits until the server has handled the selection, so a program started right after this
    // cannot map a window unseen. False keeps events already queued.
    XSync(display_, False);
}

Watcher::~Watcher() {
    XCloseDisplay(display_);
}

// Takes events in order and drops those that do not match, so waiting for "B" also uses up the
// mapping of an "A" that came first. The title is read when the event is handled; one set later is
// not noticed.
unsigned long Watcher::wait_for_window(const std::string& wanted,
                                       std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // The queue has to be empty before poll: events Xlib has already read from the socket
        // would not make it readable again.
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != MapNotify)
                continue;
            if (title(event.xmap.window) == wanted)
                return event.xmap.window;
            // Under a window manager the mapped top-level window is its frame, with the
            // program's window inside.
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            unsigned long found = 0;
            // Looks one level down only. The call fails for a window that has gone meanwhile,
            // which is then passed over.
            if (XQueryTree(display_, event.xmap.window, &root, &parent, &children, &count)) {
                for (unsigned int i = 0; i < count && !found; ++i)
                    if (title(children[i]) == wanted)
                        found = children[i];
                if (children)
                    XFree(children);
            }
            if (found)
                return found;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Comes after the drain, so a timeout of zero still examines the events at hand.
        if (left.count() <= 0)
            return 0;
        pollfd ready{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(left.count()));
    }
}

// The UTF-8 title that desktops show, or the old Latin-1 one when a program sets only that.
std::string Watcher::title(unsigned long window) {
    // False creates the atom when the server has none yet, so the name is valid even before any
    // program has used it.
    const Atom net_wm_name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length counts 32-bit units, so 1024 reads up to 4096 bytes. A property of another type
    // also gives Success, but without its value, hence the check of `type`.
    if (XGetWindowProperty(display_, window, net_wm_name, 0, 1024, False, utf8, &type, &format,
                           &count, &remaining, &data) == Success &&
        data && type == utf8) {
        text.assign(reinterpret_cast<char*>(data), count);
    } else {
        char* name = nullptr;
        if (XFetchName(display_, window, &name) && name)
            text = name;
        if (name)
            XFree(name);
    }
    // Xlib may allocate this even when the value was not usable, so it is freed after both
    // branches. With neither title set the result is an empty string.
    if (data)
        XFree(data);
    return text;
}

Geometry Watcher::geometry(unsigned long window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    int x = 0, y = 0;
    Window child = 0;
    // The attributes give a position relative to the parent, which may be a window manager's
    // frame. Translating the window's own corner (0, 0) to the root gives the place on the screen.
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

void Watcher::request_close(unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window.
    XSendEvent(display_, window, False, NoEventMask, &event);
    // No reply is awaited, so without the flush the request could stay in Xlib's buffer. The
    // program may still be running when this returns; Child::wait tells when it has ended.
    XFlush(display_);
}

namespace {

// Up to `count` 32-bit values of a CARDINAL or WINDOW property; fewer when it is shorter or unset.
std::vector<long> long_property(Display* display, Window window, const char* name, long count) {
    Atom type = 0;
    int format = 0;
    unsigned long got = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<long> values;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, count, False,
                           AnyPropertyType, &type, &format, &got, &remaining, &data) == Success &&
        data && format == 32) {
        // Xlib hands over format 32 items as an array of long, even where long has 64 bits, so
        // reading them as 32-bit integers would go wrong there.
        const long* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + got);
    }
    if (data)
        XFree(data);
    return values;
}

}  // namespace

bool Watcher::wait_for_window_manager(std::chrono::milliseconds timeout) {
    return wait_until(
        [this] {
            return !long_property(display_, DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", 1)
                        .empty();
        },
        timeout);
}

std::optional<Geometry> Watcher::work_area() {
    const auto area = long_property(display_, DefaultRootWindow(display_), "_NET_WORKAREA", 4);
    // Each desktop has four values, x, y, width and height; fewer means the property is unset or
    // incomplete.
    if (area.size() < 4)
        return std::nullopt;
    return Geometry{static_cast<int>(area[0]), static_cast<int>(area[1]), static_cast<int>(area[2]),
                    static_cast<int>(area[3])};
}

Geometry Watcher::frame(unsigned long window) {
    // From now on its moves and property changes wake wait_until too.
    XSelectInput(display_, window, StructureNotifyMask | PropertyChangeMask);
    Geometry box = geometry(window);
    const auto extents = long_property(display_, window, "_NET_FRAME_EXTENTS", 4);  // l r t b
    // A window of 300 × 200 at (101, 130) with extents 1, 1, 30, 1 gives a frame of 302 × 231 at
    // (100, 100). Without four extents the plain geometry is returned.
    if (extents.size() == 4) {
        box.x -= static_cast<int>(extents[0]);
        box.y -= static_cast<int>(extents[2]);
        box.width += static_cast<int>(extents[0] + extents[1]);
        box.height += static_cast<int>(extents[2] + extents[3]);
    }
    return box;
}

Geometry Watcher::minimum_size(unsigned long window) {
    XSizeHints hints{};
    long supplied = 0;
    // The minimum fields mean something only when the PMinSize flag is set.
    if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMinSize))
        return {};
    return {0, 0, hints.min_width, hints.min_height};
}

// Events serve only as wake-ups. `done` runs on the calling thread and may query through this
// Watcher; it is tested before the deadline, so it runs at least once even with no time left.
bool Watcher::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
        }
        if (done())
            return true;
        // The check's own round trips may have queued events already read from the socket.
        if (XPending(display_))
            continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd ready{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(left.count()));
    }
}

Panel::Panel(const std::string& display, int height) {
    display_ = XOpenDisplay(display.c_str());
    if (!display_)
        throw std::runtime_error("cannot connect to display " + display);
    const int screen = DefaultScreen(display_);
    const int width = DisplayWidth(display_, screen);
    const int screen_height = DisplayHeight(display_, screen);
    // On a screen 1024 high, a panel of 40 starts at y = 984.
    const Window panel = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0,
                                             screen_height - height, static_cast<unsigned>(width),
                                             static_cast<unsigned>(height), 0, 0, 0);
    // The type and the struts are set before mapping, because a window manager looks at them when
    // the window appears.
    const Atom type = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    const Atom dock = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(display_, panel, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    // left, right, top, bottom, then the start and end of each strip along its edge.
    const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
    // For a height of 40 and a width of 1280, the bottom entry is 40 and its strip runs from 0 to
    // 1279, both ends included.
    XChangeProperty(display_, panel, XInternAtom(display_, "_NET_WM_STRUT_PARTIAL", False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(strut),
                    12);
    // The older property holds just the first four values, for window managers that do not read
    // the partial one.
    XChangeProperty(display_, panel, XInternAtom(display_, "_NET_WM_STRUT", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
    XMapWindow(display_, panel);
    XSync(display_, False);
}

// Closing the connection also destroys the panel window and with it the reserved strip, so its id
// is not kept.
Panel::~Panel() {
    XCloseDisplay(display_);
}

void Keyboard::focus(unsigned long window) const {
    xdotool({"windowfocus", "--sync", std::to_string(window)});
}

void Keyboard::keys(const std::vector<std::string>& names) const {
    // Leaves 60 milliseconds between keystrokes. Each name is a key or a chord in xdotool's
    // notation, such as "ctrl+a".
    std::vector<std::string> args = {"key", "--delay", "60"};
    args.insert(args.end(), names.begin(), names.end());
    xdotool(args);
}

void Keyboard::type(const std::string& text) const { xdotool({"type", "--delay", "20", text}); }

bool Keyboard::viewable(unsigned long window) const {
    const auto info = process::run_captured(
        {"env", "DISPLAY=" + display_, "xwininfo", "-id", std::to_string(window)});
    // A window that no longer exists makes xwininfo fail, which counts as not viewable.
    return info.succeeded() && info.out.find("IsViewable") != std::string::npos;
}

void Keyboard::xdotool(std::vector<std::string> args) const {
    // Going through env sets DISPLAY for this one command and leaves the test process's own
    // environment alone.
    args.insert(args.begin(), {"env", "DISPLAY=" + display_, "xdotool"});
    const auto result = process::run_captured(args);
    if (!result.succeeded()) throw std::runtime_error(result.reason + "\n" + result.err);
}

}  // namespace x11_session
