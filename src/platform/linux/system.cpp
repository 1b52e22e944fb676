// The default browser, the process environment, the kernel's random source and the owners of
// loopback connections.
#include "platform/linux/system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// Set once at the start, before any thread, and only read afterwards.
bool g_core_limit_kept = false;
rlimit g_core_limit{};

// Between fork and exec: async-signal-safe calls only. The program blocks SIGINT and SIGTERM in
// every thread for its own watcher, and the mask would pass to the child; nor does the child get
// any descriptor of ours but standard input, output and error, whatever its close-on-exec flag.
[[noreturn]] void run_clean(char* const argv[], int report)
{
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD})
        sigaction(signal, &defaults, nullptr);
    restore_core_limit();
    (void)close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    execvp(argv[0], argv);
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
}

// Starts argv[0] from PATH; the error is exec's own when it could not run.
std::expected<pid_t, int> start_clean(char* const argv[])
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return std::unexpected(error);
    }
    if (child == 0)
        run_clean(argv, report[1]);
    close(report[1]);
    // The pipe closes without a word once the exec has succeeded.
    int error = 0;
    ssize_t got = 0;
    do
        got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got != static_cast<ssize_t>(sizeof error))
        return child;
    waitpid(child, nullptr, 0);
    return std::unexpected(error);
}

} // namespace

std::expected<void, std::string> XdgBrowser::open(const std::string& url)
{
    if (!is_web_address(url))
        return std::unexpected(std::string("only http and https addresses are opened in the browser"));
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    const auto child = start_clean(argv);
    if (!child)
        return std::unexpected(util::str_cat("cannot start xdg-open: ", std::strerror(child.error())));
    std::lock_guard lock(m_mutex);
    m_reapers.emplace_back([child = *child, stopping = m_stopping] { reap(child, stopping); });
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

namespace {

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

DiagRequest exact_lookup(const TcpEndpoint& client, const TcpEndpoint& server)
{
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    // The socket whose own end is the client's: the kernel looks it up as it would for a packet
    // that the server sends.
    message.request.id.idiag_sport = htons(client.port);
    message.request.id.idiag_dport = htons(server.port);
    message.request.id.idiag_src[0] = htonl(client.address);
    message.request.id.idiag_dst[0] = htonl(server.address);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return message;
}

// The reply names the connection asked for, from its client's side, and a socket that still has
// an owner: a listener that happens to hold the client's port, or a socket in TIME_WAIT (whose
// owner reads as 0), is not the client.
bool is_client_socket(const inet_diag_msg& found, const TcpEndpoint& client, const TcpEndpoint& server)
{
    return found.idiag_family == AF_INET && found.id.idiag_sport == htons(client.port) &&
           found.id.idiag_dport == htons(server.port) && found.id.idiag_src[0] == htonl(client.address) &&
           found.id.idiag_dst[0] == htonl(server.address) && found.idiag_state != TCP_LISTEN &&
           found.idiag_state != TCP_TIME_WAIT && found.idiag_state != TCP_CLOSE;
}

std::optional<uid_t> client_socket_owner(const TcpEndpoint& client, const TcpEndpoint& server)
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    const DiagRequest message = exact_lookup(client, server);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t got = -1;
    alignas(nlmsghdr) char reply[8192];
    if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        // The kernel answers while it takes the request, so the reply is queued already.
        do
            got = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
    }
    close(fd);
    if (got <= 0)
        return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
    if (!NLMSG_OK(header, static_cast<unsigned>(got)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (!is_client_socket(*found, client, server))
        return std::nullopt;
    return found->idiag_uid;
}

} // namespace

bool SockDiagOwners::is_own_user(const TcpEndpoint& client, const TcpEndpoint& server)
{
    const std::optional<uid_t> owner = client_socket_owner(client, server);
    return owner && *owner == geteuid();
}

std::expected<void, std::string> keep_out_of_core_dumps()
{
    rlimit started{};
    if (getrlimit(RLIMIT_CORE, &started) != 0)
        return std::unexpected(util::str_cat("cannot read the core limit: ", std::strerror(errno)));
    // The hard limit stays, so that what the program starts can have its limit back.
    const rlimit none{0, started.rlim_max};
    if (setrlimit(RLIMIT_CORE, &none) != 0)
        return std::unexpected(util::str_cat("cannot set the core limit to 0: ", std::strerror(errno)));
    g_core_limit = started;
    g_core_limit_kept = true;
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return std::unexpected(util::str_cat("cannot make the process not dumpable: ", std::strerror(errno)));
    return {};
}

void restore_core_limit()
{
    if (g_core_limit_kept)
        (void)setrlimit(RLIMIT_CORE, &g_core_limit);
}

} // namespace talvine::platform::linux_desktop
