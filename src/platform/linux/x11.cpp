// Shared Xlib plumbing of the X11 backends.
#include "platform/linux/x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "util/log.h"

namespace talvine::platform::linux_desktop::x11 {

int on_x_error(Display* display, XErrorEvent* event);

namespace {

thread_local ErrorTrap* t_trap = nullptr;

// Xlib has one error handler for the whole process, and GDK sets its own when the shell opens
// its display. Ours records an error in the trap of the thread that caused it, drops the other
// errors of our own displays (a late one about a window that has gone, say: the default handler
// would end the process), and hands everyone else's to the handler it replaced. It is put back
// in place at each trap, so a handler set after ours cannot blind the traps.
struct Handlers {
    std::mutex mutex;
    std::vector<Display*> ours;
    XErrorHandler replaced = nullptr;
};

Handlers& handlers()
{
    static Handlers instance;
    return instance;
}

void install_error_handler()
{
    Handlers& all = handlers();
    std::lock_guard lock(all.mutex);
    const XErrorHandler current = XSetErrorHandler(on_x_error);
    if (current != on_x_error)
        all.replaced = current;
}

bool is_ours(Display* display)
{
    Handlers& all = handlers();
    std::lock_guard lock(all.mutex);
    return std::ranges::find(all.ours, display) != all.ours.end();
}

XErrorHandler replaced_handler()
{
    Handlers& all = handlers();
    std::lock_guard lock(all.mutex);
    return all.replaced;
}

constexpr int tick_ms = 50;

} // namespace

int on_x_error(Display* display, XErrorEvent* event)
{
    ErrorTrap* trap = t_trap;
    if (trap && trap->m_display == display) {
        if (trap->m_first_error == Success)
            trap->m_first_error = event->error_code;
        return 0;
    }
    if (is_ours(display))
        return 0;
    if (const XErrorHandler replaced = replaced_handler())
        return replaced(display, event);
    return 0;
}

void DisplayCloser::operator()(Display* display) const
{
    {
        Handlers& all = handlers();
        std::lock_guard lock(all.mutex);
        std::erase(all.ours, display);
    }
    XCloseDisplay(display);
}

std::expected<DisplayPtr, std::string> open_display(const std::optional<std::string>& name)
{
    install_error_handler();
    Display* display = XOpenDisplay(name ? name->c_str() : nullptr);
    if (!display) {
        const char* shown = name ? name->c_str() : XDisplayName(nullptr);
        return std::unexpected(util::str_cat("cannot open the X display \"", shown ? shown : "", "\""));
    }
    Handlers& all = handlers();
    std::lock_guard lock(all.mutex);
    all.ours.push_back(display);
    return DisplayPtr(display);
}

ErrorTrap::ErrorTrap(Display* display)
    : m_display(display)
    , m_outer(t_trap)
{
    install_error_handler();
    // Errors of earlier requests belong to no one here.
    XSync(m_display, False);
    t_trap = this;
}

ErrorTrap::~ErrorTrap()
{
    XSync(m_display, False);
    t_trap = m_outer;
}

int ErrorTrap::sync()
{
    XSync(m_display, False);
    return m_first_error;
}

std::expected<WakeFd, std::string> WakeFd::create()
{
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return std::unexpected(util::str_cat("eventfd: ", std::strerror(errno)));
    return WakeFd(fd);
}

WakeFd::WakeFd(int fd)
    : m_fd(fd)
{
}

WakeFd::WakeFd(WakeFd&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

WakeFd::~WakeFd()
{
    if (m_fd >= 0)
        close(m_fd);
}

EventLoop::EventLoop(Display* display, Hooks hooks, WakeFd wake)
    : m_display(display)
    , m_hooks(std::move(hooks))
    , m_wake(std::move(wake))
    , m_thread([this](const std::stop_token& stop) { run(stop); })
{
}

EventLoop::~EventLoop()
{
    m_thread.request_stop();
    wake();
    m_thread.join();
}

void EventLoop::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    wake();
}

void EventLoop::wake() const
{
    const std::uint64_t one = 1;
    // A full counter already means "wake up", so a failed write loses nothing.
    (void)!write(m_wake.fd(), &one, sizeof one);
}

void EventLoop::run_jobs()
{
    std::deque<Job> jobs;
    {
        std::lock_guard lock(m_mutex);
        jobs.swap(m_jobs);
    }
    for (Job& job : jobs)
        job();
}

void EventLoop::run(const std::stop_token& stop)
{
    const int x_fd = ConnectionNumber(m_display);
    while (!stop.stop_requested()) {
        run_jobs();
        // XPending flushes what the jobs and handlers asked for before anything waits.
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            m_hooks.on_event(event);
        }
        m_hooks.on_tick();
        if (XPending(m_display) > 0)
            continue;
        pollfd fds[2] = {{x_fd, POLLIN, 0}, {m_wake.fd(), POLLIN, 0}};
        const int timeout = m_hooks.busy() ? tick_ms : -1;
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            util::log_err("x11", util::str_cat("poll failed: ", std::strerror(errno)));
            return;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!read(m_wake.fd(), &count, sizeof count);
        }
    }
}

Time later_time(Time a, Time b)
{
    if (a == CurrentTime || b == CurrentTime)
        return a == CurrentTime ? b : a;
    // Within half the range ahead counts as later, as X servers compare times.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a)) > 0 ? b : a;
}

} // namespace talvine::platform::linux_desktop::x11
