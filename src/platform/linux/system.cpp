// The default browser, the process environment and the kernel's random source.
#include "platform/linux/system.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/env.h"
#include "util/log.h"

extern char** environ;

namespace talvine::platform::linux_desktop {

namespace {

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage, so the call goes direct.
int open_pidfd(pid_t pid, unsigned flags)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::ranges::equal(text.substr(0, prefix.size()), prefix,
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool is_web_address(std::string_view url)
{
    return starts_with_ignoring_case(url, "http://") || starts_with_ignoring_case(url, "https://");
}

// Waits for the child to end and collects it, or gives up when stopping turns readable.
void reap(pid_t child, int stopping)
{
    const int pidfd = open_pidfd(child, 0);
    if (pidfd < 0) {
        waitpid(child, nullptr, 0);
        return;
    }
    pollfd fds[2] = {{pidfd, POLLIN, 0}, {stopping, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0 && errno == EINTR) {}
    if (fds[0].revents & POLLIN)
        waitpid(child, nullptr, 0);
    close(pidfd);
}

} // namespace

std::expected<std::unique_ptr<XdgBrowser>, std::string> XdgBrowser::create()
{
    const int stopping = eventfd(0, EFD_CLOEXEC);
    if (stopping < 0)
        return std::unexpected(util::str_cat("eventfd: ", std::strerror(errno)));
    return std::unique_ptr<XdgBrowser>(new XdgBrowser(stopping));
}

XdgBrowser::XdgBrowser(int stopping)
    : m_stopping(stopping)
{
}

XdgBrowser::~XdgBrowser()
{
    const std::uint64_t one = 1;
    (void)!write(m_stopping, &one, sizeof one);
    m_reapers.clear();
    close(m_stopping);
}

namespace {

// The program blocks SIGINT and SIGTERM in every thread for its own watcher, and the mask would
// pass to the child; nor does the child get any descriptor of ours but standard input, output
// and error, whatever its close-on-exec flag.
class CleanStart {
public:
    CleanStart()
    {
        posix_spawnattr_init(&m_attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&m_attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD})
            sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_init(&m_actions);
        posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
    }
    ~CleanStart()
    {
        posix_spawn_file_actions_destroy(&m_actions);
        posix_spawnattr_destroy(&m_attributes);
    }
    CleanStart(const CleanStart&) = delete;
    CleanStart& operator=(const CleanStart&) = delete;

    [[nodiscard]] const posix_spawnattr_t* attributes() const { return &m_attributes; }
    [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &m_actions; }

private:
    posix_spawnattr_t m_attributes;
    posix_spawn_file_actions_t m_actions;
};

} // namespace

std::expected<void, std::string> XdgBrowser::open(const std::string& url)
{
    if (!is_web_address(url))
        return std::unexpected(std::string("only http and https addresses are opened in the browser"));
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t child = 0;
    const CleanStart clean;
    if (const int error = posix_spawnp(&child, "xdg-open", clean.actions(), clean.attributes(), argv, environ))
        return std::unexpected(util::str_cat("cannot start xdg-open: ", std::strerror(error)));
    std::lock_guard lock(m_mutex);
    m_reapers.emplace_back([child, stopping = m_stopping] { reap(child, stopping); });
    return {};
}

ProcessEnvironment::ProcessEnvironment(Taken taken)
    : m_taken(std::move(taken))
{
}

std::optional<std::string> ProcessEnvironment::get(std::string_view name)
{
    if (const auto found = m_taken.find(name); found != m_taken.end())
        return found->second;
    return util::process_env(name);
}

std::expected<void, std::string> KernelRandom::fill(std::span<std::byte> out)
{
    // A call may fill less than asked (above 32 MiB, or when a signal arrives), so it goes on
    // until the span is full.
    while (!out.empty()) {
        const ssize_t got = getrandom(out.data(), out.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::unexpected(util::str_cat("getrandom: ", std::strerror(errno)));
        out = out.subspan(static_cast<std::size_t>(got));
    }
    return {};
}

} // namespace talvine::platform::linux_desktop
