// Shared Xlib plumbing of the X11 backends: owned display connections, errors caught as values
// instead of Xlib's default handler (which ends the process), and a thread that serves one
// connection's events and runs the jobs posted to it.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace talvine::platform::linux_desktop::x11 {

struct DisplayCloser {
    void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the named display, or $DISPLAY when none is given.
[[nodiscard]] std::expected<DisplayPtr, std::string> open_display(const std::optional<std::string>& name);

// Collects the X errors caused by requests made on display from this thread while it lives.
// Traps on one thread nest; the innermost gets the errors.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has handled every request so far; the first error code seen since
    // the trap began, or Success.
    [[nodiscard]] int sync();

private:
    friend int on_x_error(Display*, XErrorEvent*);

    Display* m_display;
    int m_first_error = Success;
    ErrorTrap* m_outer;
};

// The X server time of the latest input the user gave the program through a connection GDK
// does not read (a hotkey press). A window shown for that input carries its time, so a window
// manager's focus-stealing prevention lets it take the focus. Thread-safe.
class UserTime {
public:
    void note(Time time) { m_time.store(static_cast<std::uint32_t>(time), std::memory_order_relaxed); }
    // CurrentTime (0) while nothing was noted.
    [[nodiscard]] Time latest() const { return m_time.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> m_time{0};
};

// The later of two X server times, which wrap around every 49.7 days; CurrentTime counts as
// earliest.
[[nodiscard]] Time later_time(Time a, Time b);

// The eventfd that wakes an event loop when a job is posted.
class WakeFd {
public:
    [[nodiscard]] static std::expected<WakeFd, std::string> create();
    WakeFd(WakeFd&& other) noexcept;
    WakeFd& operator=(WakeFd&&) = delete;
    ~WakeFd();

    [[nodiscard]] int fd() const { return m_fd; }

private:
    explicit WakeFd(int fd);

    int m_fd;
};

// A thread of its own for one display connection: it runs posted jobs in order, hands every
// event to on_event, and, while busy() says work is waiting on a deadline, calls on_tick at
// least every 50 ms so the owner can expire it. Everything on the display happens on that
// thread, so the owner's X state needs no lock. The owner declares its loop last, so the thread
// stops before the state the hooks use goes.
class EventLoop {
public:
    using Job = std::move_only_function<void()>;

    struct Hooks {
        std::function<void(XEvent&)> on_event;
        std::function<bool()> busy = [] { return false; };
        std::function<void()> on_tick = [] {};
    };

    // The display must stay open until the loop is destroyed.
    EventLoop(Display* display, Hooks hooks, WakeFd wake);
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void post(Job job);

private:
    void run(const std::stop_token& stop);
    void run_jobs();
    void wake() const;

    Display* const m_display;
    const Hooks m_hooks;
    const WakeFd m_wake;
    std::mutex m_mutex;
    std::deque<Job> m_jobs;
    // Last, so the thread stops before the rest goes.
    std::jthread m_thread;
};

} // namespace talvine::platform::linux_desktop::x11
