// The real servers of the desktop tests.
#include "servers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "util/try.h"

// After gtest, whose names Xlib's macros (None, Bool) would otherwise replace.
#include <X11/Xlib.h>

// Starts the programs the desktop tests talk to and drives them from outside with command-line
// tools, D-Bus calls and Xlib. Child::start() and run() both go through spawn(), which lays out
// the child's descriptors, and both hold the result as a Child, whose destructor ends the process.
// Servers that choose their own address (Xvfb, dbus-daemon) report it on the child's descriptor 3,
// and report_line() doubles as the wait until they are up. XServer and Keyring build on this in a
// fixed order: the server or bus first, then the programs that need its address, then a check that
// these answer. Set-up failures travel back as text, often with the end of the server's log, while
// the helpers that act within a test record gtest failures themselves.
extern char** environ;

namespace talvine::platform::linux_desktop::e2e {

namespace {

// Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage, so the call goes direct.
int open_pidfd(pid_t pid, unsigned flags)
{
    // The raw call returns -1 with errno set on failure, as the wrapper would. The kernel makes
    // the descriptor close-on-exec, so later children do not inherit it.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

using Clock = std::chrono::steady_clock;

// Holds the full name of the test a re-run process is meant for; in_own_process() sets it for the
// child and compares it there.
constexpr const char* own_process_variable = "TALVINE_E2E_OWN_PROCESS";

// Call it straight after the failing call, since a later library call may overwrite errno.
std::string errno_text(std::string_view what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

void close_fd(int fd)
{
    // -1 stands for a descriptor that was never opened or has been moved away, so callers can pass
    // theirs unchecked.
    if (fd >= 0)
        close(fd);
}

int remaining_ms(Clock::time_point deadline)
{
    // Rounds down and stops at 0: 0.9 ms left gives 0, and so does a deadline 5 ms past. The floor
    // matters because poll() takes a negative timeout as no limit at all.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

std::vector<std::string> merged_environment(const Env& env)
{
    // A map, so that a variable in env replaces the inherited one instead of appearing twice,
    // where the child might read either.
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Splits at the first equals sign only: A=b=c gives the name A and the value b=c. Entries
        // without one are dropped.
        if (equals != std::string_view::npos)
            values[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [name, value] : env)
        values[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : values)
        out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    // The result borrows the strings' own buffers, so the vector passed in must outlive it and
    // stay unchanged. The closing null is how exec finds the end of the list.
    std::vector<char*> out;
    for (std::string& text : strings)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// A child writing to a pipe whose reader has gone must not end the test process.
void ignore_sigpipe()
{
    // The static runs the lambda once, however often this is called. The setting covers the whole
    // process, and a write to a pipe without a reader then fails with EPIPE. Children inherit the
    // ignored signal too, as spawn() passes no attributes to reset it.
    static const bool ignored = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
}

// Two bare descriptors with no destructor: whoever calls make_pipe() closes both ends on each path
// out.
struct Pipe {
    int read = -1;
    int write = -1;
};

std::expected<Pipe, std::string> make_pipe()
{
    int fds[2];
    // Close-on-exec keeps the ends out of children they are not meant for; a stray copy of a write
    // end would keep its reader from ever seeing the end. The copies spawn() makes with dup2 do
    // not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(errno_text("pipe"));
    return Pipe{fds[0], fds[1]};
}

// Whether this user may make a network namespace (root may).
bool can_leave_the_network()
{
    // Found out by trying, once per process, and then remembered. A missing unshare program counts
    // as no.
    static const bool can = std::system("unshare --net true >/dev/null 2>&1") == 0;
    return can;
}

// Spawns with the given descriptors as the child's 0, 1 and 2 (-1: /dev/null for input, inherited
// for output) and report as its 3.
std::expected<pid_t, std::string> spawn(const Launch& launch, int input, int output, int report)
{
    // The child carries these actions out in the order they are added, before the program starts.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output and errors share one open file, so they land there interleaved as written, and run()
    // captures both.
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, 1);
        posix_spawn_file_actions_adddup2(&actions, output, 2);
    }
    if (report >= 0)
        posix_spawn_file_actions_adddup2(&actions, report, 3);
    // Nothing else of ours (ctest's log, say), so what the child holds beyond is its own.
    posix_spawn_file_actions_addclosefrom_np(&actions, report >= 0 ? 4 : 3);
    // A copy, because the prefix below changes the list and exec wants writable strings, while
    // launch stays as the caller gave it.
    std::vector<std::string> args = launch.argv;
    // unshare replaces itself with the program rather than forking, so the pid returned is still
    // the program's, and signals and exit status need no special case.
    if (launch.offline && can_leave_the_network())
        args.insert(args.begin(), {"unshare", "--net", "--"});
    std::vector<std::string> env = merged_environment(launch.env);
    // Both lists must be final by now: a later insertion could move the strings these pointers
    // refer to.
    const std::vector<char*> argv = pointers(args);
    const std::vector<char*> envp = pointers(env);
    pid_t pid = 0;
    // Returns the error number itself instead of setting errno, hence strerror(error) below.
    // Behind the unshare prefix a missing program is not seen here: unshare starts, then exits
    // with a failure status.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return std::unexpected(std::string("cannot start ") + launch.argv.front() + ": " + std::strerror(error));
    return pid;
}

// Decodes what waitpid() stored, the way a shell does: exit code 3 gives 3, and death by SIGKILL
// (9) gives 128 + 9 = 137.
int exit_status(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

// Writes a session bus configuration that allows everything and can start only the services
// given.
std::filesystem::path write_bus_config(const std::filesystem::path& dir, const std::vector<Activatable>& services)
{
    const std::filesystem::path service_dir = dir / "services";
    std::filesystem::create_directories(service_dir);
    for (const Activatable& service : services)
        std::ofstream(service_dir / (service.name + ".service"))
            << "[D-BUS Service]\nName=" << service.name << "\nExec=" << service.exec << "\n";
    std::filesystem::path config = dir / "bus.conf";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the daemon reads it. With unix:dir the daemon makes up the socket's name inside dir, which
    // is why its address has to be read back from it.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << dir.string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <servicedir>"
                          << service_dir.string()
                          << "</servicedir>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    return config;
}

bool wait_for_file(const std::filesystem::path& path)
{
    // Looks every 10 ms, and only at whether the path exists, not at whether anyone serves it yet.
    const auto deadline = Clock::now() + start_timeout;
    while (!std::filesystem::exists(path)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A private connection to the bus at address; the caller unrefs it.
std::expected<GDBusConnection*, std::string> connect_to_bus(const std::string& address)
{
    GError* error = nullptr;
    // A new connection for each call, not the process-wide one g_bus_get() shares, so it can go to
    // a bus other than the user's, and its closing does not end the process.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        // The message belongs to the error, so it is copied before the error is freed.
        std::string text = std::string("cannot reach the session bus: ") + error->message;
        g_error_free(error);
        return std::unexpected(text);
    }
    return bus;
}

// Waits until the keyring on the bus at address answers with a default collection: it owns its
// name a moment before the login collection is in place.
std::expected<void, std::string> wait_for_default_collection(const std::string& address)
{
    GDBusConnection* bus = TRY(connect_to_bus(address));
    const auto deadline = Clock::now() + start_timeout;
    bool ready = false;
    while (!ready && Clock::now() < deadline) {
        // Passing no error pointer makes a failed call just another not yet. The -1 is GLib's
        // default timeout for one call, so a call begun before the deadline may end after it.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
            g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) {
            const gchar* path = nullptr;
            // The & borrows the path from reply, so it is compared before reply is released. The
            // Secret Service answers "/" for an alias that has no collection.
            g_variant_get(reply, "(&o)", &path);
            ready = std::string_view(path) != "/";
            g_variant_unref(reply);
        }
        if (!ready)
            std::this_thread::sleep_for(20ms);
    }
    g_object_unref(bus);
    if (!ready)
        return std::unexpected(std::string("the keyring never had a default collection"));
    return {};
}

} // namespace

std::expected<Child, std::string> Child::start(Launch launch)
{
    // Must come before the write to the child's input below: a child that ended without reading it
    // would otherwise take the test process along.
    ignore_sigpipe();
    std::optional<Pipe> input;
    std::optional<Pipe> report;
    if (launch.input)
        input = TRY(make_pipe());
    if (launch.report_pipe)
        report = TRY(make_pipe());
    int log = -1;
    if (launch.log) {
        // Appending keeps what an earlier process wrote when a program is started again on the
        // same log, as start_window_manager() does.
        log = open(launch.log->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0)
            return std::unexpected(errno_text("open " + launch.log->string()));
    }
    // The error is held back until the descriptors are closed, since nothing else owns them yet.
    auto pid = spawn(launch, input ? input->read : -1, log, report ? report->write : -1);
    close_fd(log);
    // The child has its own copy. With ours gone, writing to a child that has ended fails instead
    // of filling a pipe nobody reads.
    if (input)
        close_fd(input->read);
    // While this process held a write end, report_line() would never see the pipe close after the
    // child ended.
    if (report)
        close_fd(report->write);
    if (!pid) {
        if (input)
            close_fd(input->write);
        if (report)
            close_fd(report->read);
        return std::unexpected(pid.error());
    }
    if (input) {
        // Small inputs only (a password), which fit the pipe.
        (void)!write(input->write, launch.input->data(), launch.input->size());
        // Closing is what tells the child its input is complete; a program that reads to the end
        // would wait on otherwise.
        close_fd(input->write);
    }
    // Even if the child has ended already, its pid cannot have gone to another process, because it
    // stays reserved until waitpid() is called for it.
    const int pidfd = open_pidfd(*pid, 0);
    return Child(*pid, pidfd, report ? report->read : -1);
}

Child::Child(pid_t pid, int pidfd, int report_fd)
    : m_pid(pid)
    , m_pidfd(pidfd)
    , m_report_fd(report_fd)
{
}

// The -1s left behind disarm the source: its destructor neither signals the process nor closes
// descriptors that now belong here.
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_pidfd(std::exchange(other.m_pidfd, -1))
    , m_report_fd(std::exchange(other.m_report_fd, -1))
    , m_report_buffer(std::move(other.m_report_buffer))
    , m_status(other.m_status)
{
}

Child::~Child()
{
    // Comes first because stop() waits on m_pidfd.
    stop();
    close_fd(m_pidfd);
    close_fd(m_report_fd);
}

std::expected<std::string, std::string> Child::report_line(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // One read may bring less or more than a line, so the rest stays buffered between calls:
        // after "12\n34" this returns "12" and keeps "34" for the next call.
        if (const auto end = m_report_buffer.find('\n'); end != std::string::npos) {
            std::string line = m_report_buffer.substr(0, end);
            m_report_buffer.erase(0, end + 1);
            return line;
        }
        // poll() skips negative descriptors, so a child started without a report pipe is watched
        // for its end alone.
        pollfd fds[2] = {{m_report_fd, POLLIN, 0}, {m_pidfd, POLLIN, 0}};
        const int ready = poll(fds, 2, remaining_ms(deadline));
        if (ready == 0)
            return std::unexpected(std::string("no report in time"));
        // After an interrupted poll() both revents are still 0, so the tests below fall through
        // and the loop polls again with the time that is left.
        if (ready < 0 && errno != EINTR)
            return std::unexpected(errno_text("poll"));
        // The pipe is looked at before the process, so a line written just before the child ended
        // is still delivered. A hang-up with nothing left to read makes read() return 0, which is
        // reported as closed.
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            const ssize_t got = read(m_report_fd, buffer, sizeof buffer);
            if (got > 0) {
                m_report_buffer.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            return std::unexpected(std::string("the report pipe closed"));
        }
        // Needed when something the child started still holds the pipe's write end: then the pipe
        // never closes, though the child has gone.
        if (fds[1].revents & POLLIN)
            return std::unexpected(std::string("the process ended before reporting"));
    }
}

std::expected<int, std::string> Child::wait(std::chrono::milliseconds timeout)
{
    // A process can be reaped only once, so the first result is kept and given to each later call.
    if (m_status)
        return *m_status;
    if (m_pid <= 0)
        return std::unexpected(std::string("no process"));
    // A pidfd turns readable when its process ends, which gives the wait a time limit that
    // waitpid() lacks. A timeout of 0 only asks whether it has ended; after "still running" the
    // caller may wait again.
    pollfd fd{m_pidfd, POLLIN, 0};
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int ready = poll(&fd, 1, remaining_ms(deadline));
        if (ready > 0)
            break;
        if (ready == 0)
            return std::unexpected(std::string("still running"));
        if (errno != EINTR)
            return std::unexpected(errno_text("poll"));
    }
    int raw = 0;
    // The process has ended by now, so this returns at once. It also releases the pid, after which
    // m_pid must not be signalled.
    if (waitpid(m_pid, &raw, 0) != m_pid)
        return std::unexpected(errno_text("waitpid"));
    m_status = exit_status(raw);
    return *m_status;
}

void Child::stop()
{
    // A moved-from Child has no process, and one with a status has been reaped, so its pid may
    // belong to someone else by now.
    if (m_pid <= 0 || m_status)
        return;
    kill(m_pid, SIGTERM);
    if (wait(5s))
        return;
    // SIGKILL cannot be caught or ignored. The wait that follows reaps the process, so no zombie
    // stays behind.
    kill(m_pid, SIGKILL);
    (void)wait(run_timeout);
}

std::expected<Output, std::string> run(std::vector<std::string> argv, Env env, std::chrono::milliseconds timeout)
{
    ignore_sigpipe();
    // One pipe takes both output and errors. It is read to its end before the exit status is asked
    // for, since a program blocked on a full pipe would never exit.
    const Pipe out = TRY(make_pipe());
    Launch launch{.argv = std::move(argv), .env = std::move(env)};
    auto pid = spawn(launch, -1, out.write, -1);
    // With our own write end open, read() would never return 0 and each run would last until its
    // timeout.
    close_fd(out.write);
    if (!pid) {
        close_fd(out.read);
        return std::unexpected(pid.error());
    }
    // From here an early return also ends the program, through the destructor.
    Child child(*pid, open_pidfd(*pid, 0), -1);
    Output output;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd fd{out.read, POLLIN, 0};
        const int ready = poll(&fd, 1, remaining_ms(deadline));
        if (ready == 0) {
            close_fd(out.read);
            return std::unexpected(launch.argv.front() + " did not finish in time");
        }
        if (ready < 0 && errno == EINTR)
            continue;
        char buffer[65536];
        const ssize_t got = read(out.read, buffer, sizeof buffer);
        // 0 means each holder of the write end has closed it, descendants included, so a program
        // that leaves a background process with its output keeps this loop going until the
        // deadline.
        if (got <= 0)
            break;
        output.out.append(buffer, static_cast<std::size_t>(got));
    }
    close_fd(out.read);
    // Output and exit share one deadline: if reading took 59.5 s of 60, the exit has 500 ms left.
    output.status =
        TRY_CONTEXT(child.wait(std::chrono::milliseconds(remaining_ms(deadline))), launch.argv.front() + ": ");
    return output;
}

std::string log_tail(const std::filesystem::path& log)
{
    // A log that cannot be opened gives an empty string, so this can go into a failure message
    // without a check.
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    constexpr std::size_t keep = 2000;
    // Counts bytes, so the tail may begin in the middle of a line: of 5000 bytes it keeps those
    // from 3000 on.
    return all.size() > keep ? all.substr(all.size() - keep) : all;
}

bool in_own_process()
{
    // Null outside a running test, so call this from a test's body or fixture only.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // In the re-run process the marker equals the name, which lets the test go on and stops it
    // from starting itself again.
    if (const char* marker = std::getenv(own_process_variable); marker && name == marker)
        return true;
    // /proc/self/exe is this same test program, and the filter narrows it to this one test.
    // Without a log the child writes to our own output.
    auto child = Child::start(Launch{
        .argv = {"/proc/self/exe", "--gtest_filter=" + name},
        .env = {{own_process_variable, name}},
    });
    if (!child) {
        ADD_FAILURE() << "cannot run the test in a process of its own: " << child.error();
        return false;
    }
    // Longer than run_timeout, so one hanging run() in the child still gets to report itself
    // there. Past this limit, child's destructor stops the process.
    const auto status = child->wait(std::chrono::minutes(4));
    if (!status)
        ADD_FAILURE() << "the test's own process: " << status.error();
    else
        EXPECT_EQ(*status, 0) << "the test failed in its own process (its output is above)";
    // False whether the child passed or failed, so the caller must return without running the
    // test's body a second time.
    return false;
}

// Members are destroyed in reverse order of declaration, not in the order listed here, so the
// processes are stopped while the directory with their logs still exists.
XServer::XServer(TempDir dir, Child child, std::string display, SessionBus bus)
    : m_dir(std::move(dir))
    , m_child(std::move(child))
    , m_display(std::move(display))
    , m_bus(std::move(bus))
{
}

Env XServer::session_env() const
{
    return {{"DISPLAY", m_display}, {"DBUS_SESSION_BUS_ADDRESS", m_bus.address()}};
}

namespace {

// A window manager says it runs with _NET_SUPPORTING_WM_CHECK on the root window.
bool is_managed(const std::string& display)
{
    // xprop also succeeds when the property is missing, so the status alone proves nothing; only a
    // property that is set prints a window id.
    auto output = run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, {{"DISPLAY", display}});
    return output && output->status == 0 && output->out.find("window id") != std::string::npos;
}

std::expected<std::optional<Child>, std::string> start_window_manager(const std::string& display, const Env& env,
                                                                      const std::filesystem::path& dir)
{
    const char* name = std::getenv("TALVINE_E2E_WINDOW_MANAGER");
    // Unset and empty both mean a bare server: success with no Child, unlike the errors returned
    // below.
    if (!name || !*name)
        return std::optional<Child>();
    const std::filesystem::path log = dir / "window-manager.log";
    const auto failed = [&](const std::string& what) {
        return std::unexpected(std::string(name) + " " + what + ": " + log_tail(log) +
                               "; the X server's log: " + log_tail(dir / "xvfb.log"));
    };
    const Launch launch{.argv = {name, "--replace"}, .env = env, .log = log};
    std::optional<Child> child;
    // launch is copied into each start, so a later try runs with the same arguments and log. A
    // Child cannot be assigned, hence emplace.
    child.emplace(TRY(Child::start(launch)));
    // A window manager that ends before it manages the display (one that found no display under
    // load, say) is started again, twice at most.
    int starts = 1;
    // One deadline for all the tries together; a restart does not extend it.
    const auto deadline = Clock::now() + start_timeout;
    while (!is_managed(display)) {
        if (Clock::now() >= deadline)
            return failed("never managed the display");
        // Holds a value only if the process has ended; one still running gives an error here,
        // which just means to keep polling.
        if (auto ended = child->wait(0ms); ended) {
            // starts goes 1, 2, 3 over the first two endings, so the third ending is the one that
            // gives up.
            if (starts == 3)
                return failed("ended three times before it managed the display, last with status " +
                              std::to_string(*ended));
            child.reset();
            child.emplace(TRY(Child::start(launch)));
            ++starts;
        }
        std::this_thread::sleep_for(20ms);
    }
    return child;
}

// Returns once the window manager has handled what was sent to it before: it answers a request
// for its WM_S0 selection's TIMESTAMP in its turn, after those.
std::expected<void, std::string> caught_up_with(const XServer& server)
{
    // Xlib itself: the programs that start servers without a window manager do not link the
    // tests' X client.
    const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(server.display().c_str()), XCloseDisplay);
    if (!display)
        return std::unexpected("cannot open display " + server.display());
    Display* d = display.get();
    // Never mapped: it exists only to receive the answer.
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(d, XInternAtom(d, "WM_S0", False), XInternAtom(d, "TIMESTAMP", False),
                      XInternAtom(d, "TALVINE_TEST_WM_TIME", False), window, CurrentTime);
    XFlush(d);
    const auto deadline = Clock::now() + run_timeout;
    for (;;) {
        // Xlib may already have read the answer into its own queue, where poll() on the socket
        // cannot see it, so the queue is emptied before each wait.
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            // A refusal arrives as this event too and counts as well: what matters is that the
            // owner got round to the request, not the time it gives.
            if (event.type == SelectionNotify)
                return {};
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::unexpected("the window manager did not answer for WM_S0");
        // The result is not needed: after input, an interruption or a timeout, the loop looks at
        // the queue and the clock again.
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
}

} // namespace

void focus_window(const XServer& server, const std::string& window)
{
    const char* how = server.has_window_manager() ? "windowactivate" : "windowfocus";
    const auto done = run({"xdotool", how, "--sync", window}, {{"DISPLAY", server.display()}});
    // Recorded without ending the test, so the caller goes on even when the focus was not given.
    if (!done || done->status != 0)
        ADD_FAILURE() << "xdotool " << how << " " << window << ": " << (done ? done->out : done.error());
    // With the window active already, --sync returns before the window manager read the request,
    // and on a loaded machine it may read it after later input: it stamps the window with the time
    // it reads it at, later than that input's.
    if (server.has_window_manager()) {
        if (auto caught_up = caught_up_with(server); !caught_up)
            ADD_FAILURE() << caught_up.error();
    }
}

std::expected<XServer, std::string> XServer::start(std::vector<std::string> extra)
{
    TempDir dir("xvfb");
    const std::filesystem::path log = dir.path() / "xvfb.log";
    // The server picks a free display and writes its number to descriptor 3 once it is ready, so
    // reading that line is also the wait for it.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "800x600x24"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = TRY(Child::start(Launch{.argv = std::move(argv), .log = log, .report_pipe = true}));
    auto number = child.report_line(start_timeout);
    if (!number)
        return std::unexpected("Xvfb did not start (" + number.error() + "): " + log_tail(log));
    // The report is the bare number: 99 becomes :99.
    const std::string display = ":" + *number;
    // Server and bus are owned by this object before the window manager starts, so a failure there
    // stops both on the way out.
    XServer server(std::move(dir), std::move(child), display, TRY(SessionBus::start()));
    auto window_manager = TRY(start_window_manager(display, server.session_env(), server.m_dir.path()));
    if (window_manager)
        server.m_window_manager.emplace(std::move(*window_manager));
    return server;
}

SessionBus::SessionBus(TempDir dir, Child child, std::string address)
    : m_dir(std::move(dir))
    , m_child(std::move(child))
    , m_address(std::move(address))
{
}

std::expected<SessionBus, std::string> SessionBus::start(std::vector<Activatable> services)
{
    TempDir dir("bus");
    const std::filesystem::path log = dir.path() / "dbus.log";
    const std::filesystem::path config = write_bus_config(dir.path(), services);
    // --nofork keeps the daemon the very process we started; had it gone to the background, the
    // pid held here would be that of a parent that has exited.
    auto child = TRY(Child::start(Launch{
        .argv = {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
        .log = log,
        .report_pipe = true,
    }));
    auto address = child.report_line(start_timeout);
    if (!address)
        return std::unexpected("dbus-daemon did not start (" + address.error() + "): " + log_tail(log));
    return SessionBus(std::move(dir), std::move(child), std::move(*address));
}

std::expected<void, std::string> Keyring::lock() const
{
    GDBusConnection* bus = TRY(connect_to_bus(address()));
    GError* error = nullptr;
    // The null ends the array for the ^ao format, which takes no length.
    const char* collections[] = {"/org/freedesktop/secrets/collection/login", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(^ao)", collections), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    // Only a failed call counts as an error; what the reply says about locked objects or a prompt
    // is not read.
    if (!reply) {
        std::string text = std::string("Lock: ") + error->message;
        g_error_free(error);
        return std::unexpected(text);
    }
    g_variant_unref(reply);
    return {};
}

Keyring::Keyring(TempDir dir, SessionBus bus, Child daemon)
    : m_dir(std::move(dir))
    , m_bus(std::move(bus))
    , m_daemon(std::move(daemon))
{
}

std::expected<Keyring, std::string> Keyring::start(KeyringOptions options)
{
    std::vector<Activatable> services;
    if (options.prompt_display) {
        // gcr's prompter, on the display and the bus that started it.
        services.push_back({"org.gnome.keyring.SystemPrompter",
                            "/bin/sh -c 'DISPLAY=" + *options.prompt_display +
                                " DBUS_SESSION_BUS_ADDRESS=$DBUS_STARTER_ADDRESS exec /usr/libexec/gcr-prompter'"});
    }
    // The bus comes first because the daemon's environment needs its address, and because the
    // prompter must be activatable before a prompt is asked for.
    auto bus = TRY(SessionBus::start(std::move(services)));
    TempDir dir("keyring");
    const std::filesystem::path home = dir.path() / "home";
    const std::filesystem::path runtime = dir.path() / "runtime";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    // A runtime directory has to be accessible to its owner alone, so the permissions
    // create_directories() left are replaced.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::filesystem::path log = dir.path() / "keyring.log";
    // The later --start run gets the same environment, since the runtime directory is where it
    // looks for the daemon's socket.
    Env env = {
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
    };
    if (!options.prompt_display)
        env.emplace_back("GNOME_KEYRING_TEST_PROMPTER", "org.talvine.e2e.NoPrompter");
    // Logging in with a password first creates the login collection unlocked; without it the
    // daemon waits for a prompt that never comes.
    auto daemon = TRY(Child::start(Launch{
        .argv = {"gnome-keyring-daemon", "--login", "--foreground", "--components=secrets"},
        .env = env,
        .input = std::string(password),
        .log = log,
    }));
    // --start finds the daemon by its control socket; asked too early it starts a second one of
    // its own, locked and out of our reach.
    if (!wait_for_file(runtime / "keyring" / "control"))
        return std::unexpected("gnome-keyring-daemon --login never made its control socket: " + log_tail(log));
    // A short-lived helper that hands the request to the daemon already running; daemon remains
    // the process to stop.
    const Output started = TRY_CONTEXT(run({"gnome-keyring-daemon", "--start", "--components=secrets"}, env),
                                       "gnome-keyring-daemon --start: ");
    if (started.status != 0)
        return std::unexpected("gnome-keyring-daemon --start failed: " + log_tail(log));
    if (auto up = wait_for_default_collection(bus.address()); !up)
        return std::unexpected("gnome-keyring did not start (" + up.error() + "): " + log_tail(log));
    return Keyring(std::move(dir), std::move(bus), std::move(daemon));
}

// Returns nothing because ASSERT needs that, and a failed ASSERT leaves only this function: a
// caller that must not go on has to check for a fatal failure itself.
void answer_unlock_dialog(const XServer& server, const std::optional<std::string>& password)
{
    const Env env = {{"DISPLAY", server.display()}};
    // xdotool takes the name as a regular expression, so the anchors keep out windows whose titles
    // merely contain these words.
    const std::string title = std::string("^") + Keyring::unlock_dialog + "$";
    // Gives the first window id found, or an empty string when there is none or the search failed.
    // Of "4194311\n4194320\n" it returns 4194311.
    auto shown = [&](bool wait) {
        std::vector<std::string> argv = {"xdotool", "search", "--onlyvisible", "--name", title};
        if (wait)
            argv.insert(argv.begin() + 2, "--sync");
        const auto found = run(std::move(argv), env, start_timeout);
        return found && found->status == 0 ? found->out.substr(0, found->out.find('\n')) : std::string();
    };
    std::string dialog = shown(true);
    ASSERT_FALSE(dialog.empty()) << "the unlock dialog never showed";
    // Keys typed while the dialog is still setting itself up are lost, and it asks again: so it is
    // answered until it has gone.
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (!dialog.empty()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the unlock dialog stayed";
        // The dialog may be going as it is looked at, so a failed focus is only a next try.
        (void)run({"xdotool", server.has_window_manager() ? "windowactivate" : "windowfocus", "--sync", dialog}, env);
        if (password) {
            // Whatever an earlier try left in the field goes first.
            (void)run({"xdotool", "key", "ctrl+a", "BackSpace"}, env);
            (void)run({"xdotool", "type", "--delay", "20", *password}, env);
        }
        (void)run({"xdotool", "key", password ? "Return" : "Escape"}, env);
        // Gives the dialog time to close before it is looked for again. With at least half a
        // second a round, the 30 s allow 60 tries at most.
        std::this_thread::sleep_for(500ms);
        // Searched afresh instead of reusing the id, as a repeated question may come in a new
        // window.
        dialog = shown(false);
    }
}

std::vector<pid_t> web_processes_of(pid_t parent)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Skips what is not a process, as it has no such file to read, and processes that ended
        // since the directory was listed.
        if (!std::getline(stat, line))
            continue;
        // "pid (comm) state ppid ...", where comm may hold spaces and parentheses.
        const auto open = line.find('(');
        // The last closing parenthesis ends the name, even if the name holds some itself.
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // Skips the parenthesis and the space: from "4321 (WebKitWebProces) S 4000 ..." it leaves
        // "S 4000 ...", that is the state and the parent.
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // The kernel keeps 15 characters of a name, so WebKitWebProcess appears without its last
        // s. Only direct children match, and Z marks a process that has ended but is not yet
        // reaped.
        if (ppid == parent && state != 'Z' && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces"))
            found.push_back(static_cast<pid_t>(std::stol(line.substr(0, open))));
    }
    return found;
}

} // namespace talvine::platform::linux_desktop::e2e
