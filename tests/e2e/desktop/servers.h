// The real servers the desktop tests run against: Xvfb, and a D-Bus session bus with
// gnome-keyring (PulseAudio comes from the read-aloud tests' harness). Each test starts what it
// needs in temporary directories of its own and stops it by its pid; nothing touches the user's
// display, home or keychain.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace talvine::platform::linux_desktop::e2e {

using namespace std::chrono_literals;

// Guards against a hang only: everything normally happens in a fraction of these.
inline constexpr std::chrono::milliseconds start_timeout = 30s;
inline constexpr std::chrono::milliseconds run_timeout = 60s;

// Turns a failed set-up into a test failure with its reason: gtest reports an exception thrown
// by a fixture's constructor with its text.
template <class T>
T require(std::expected<T, std::string> value, std::string_view what)
{
    if (!value)
        throw std::runtime_error(std::string(what) + ": " + value.error());
    return std::move(*value);
}

using talvine::test::TempDir;

// Variables set (or replaced) in a child's environment.
using Env = std::vector<std::pair<std::string, std::string>>;

struct Launch {
    std::vector<std::string> argv{};
    Env env{};
    // Written to the child's standard input, which is then closed; /dev/null when none.
    std::optional<std::string> input{};
    // Where standard output and error go; inherited when none.
    std::optional<std::filesystem::path> log{};
    // The child's fd 3 is a pipe whose lines report_line() reads (Xvfb's -displayfd, say).
    bool report_pipe = false;
    // In a network namespace of its own, where only a loopback that is down exists, so the program's
    // start-up fetches fail at once instead of leaving the machine; as is when that cannot be had.
    bool offline = false;
};

struct Output {
    int status = -1;
    std::string out;
};

// Runs a program to its end with its standard output captured.
std::expected<Output, std::string> run(std::vector<std::string> argv, Env env = {},
                                       std::chrono::milliseconds timeout = run_timeout);

// A process of the test's, stopped (SIGTERM, then SIGKILL) and reaped when it goes.
class Child {
public:
    static std::expected<Child, std::string> start(Launch launch);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // The next line the child writes to its report pipe.
    std::expected<std::string, std::string> report_line(std::chrono::milliseconds timeout);
    // Its exit status once it ends by itself (128 + signal when killed).
    std::expected<int, std::string> wait(std::chrono::milliseconds timeout);
    void stop();

private:
    friend std::expected<Output, std::string> run(std::vector<std::string>, Env, std::chrono::milliseconds);

    Child(pid_t pid, int pidfd, int report_fd);

    pid_t m_pid;
    int m_pidfd;
    int m_report_fd;
    std::string m_report_buffer;
    std::optional<int> m_status;
};

// The end of a server's log, for a failure message.
std::string log_tail(const std::filesystem::path& log);

// Runs the current test again in a process of its own, for state a process keeps for good (its
// D-Bus session connection, say). True in that process, where the test goes on; false in the
// parent, which has already checked how the child did.
bool in_own_process();

// A D-Bus service the bus starts when its name is first asked for: the name and the Exec line
// of its service file. The program finds the bus in $DBUS_STARTER_ADDRESS.
struct Activatable {
    std::string name;
    std::string exec;
};

// A session bus of its own with nothing activatable on it but the services given.
class SessionBus {
public:
    static std::expected<SessionBus, std::string> start(std::vector<Activatable> services = {});

    [[nodiscard]] const std::string& address() const { return m_address; }

private:
    SessionBus(TempDir dir, Child child, std::string address);

    TempDir m_dir;
    Child m_child;
    std::string m_address;
};

// Xvfb on a display number it picks itself. When $TALVINE_E2E_WINDOW_MANAGER names a window
// manager (metacity), it manages the display from the start, so the desktop tests run once bare
// and once the way users' desktops are, focus-stealing prevention included. Like a login's
// desktop it has a session bus: a client without one autolaunches a bus of its own through
// dbus-launch, which holds the X server grabbed meanwhile.
class XServer {
public:
    // extra: more server arguments ("-extension", "XTEST" to go without XTest, say).
    static std::expected<XServer, std::string> start(std::vector<std::string> extra = {});

    [[nodiscard]] const std::string& display() const { return m_display; }
    [[nodiscard]] bool has_window_manager() const { return m_window_manager.has_value(); }
    // What the desktop's own programs (the window manager, a terminal, an entry) run with.
    [[nodiscard]] Env session_env() const;

private:
    XServer(TempDir dir, Child child, std::string display, SessionBus bus);

    TempDir m_dir;
    Child m_child;
    std::string m_display;
    SessionBus m_bus;
    // Declared last, so it goes before its server.
    std::optional<Child> m_window_manager;
};

// Gives the window (an id as xdotool prints it) the keyboard focus: asked of the window manager
// as a user's click would, or set directly on a bare server.
void focus_window(const XServer& server, const std::string& window);

struct KeyringOptions {
    // The display where gnome-keyring shows gcr's own unlock dialog. Without one, it asks a
    // prompter nobody runs, and every unlock is dismissed at once.
    std::optional<std::string> prompt_display{};
};

// gnome-keyring's Secret Service on its own session bus, with an unlocked login collection as
// the default. address() is what DBUS_SESSION_BUS_ADDRESS must say for libsecret to find it.
class Keyring {
public:
    // The login password, which unlocks the login collection.
    static constexpr const char* password = "talvine-test-password";
    // The title of gcr's dialog that unlocks it.
    static constexpr const char* unlock_dialog = "Unlock Login Keyring";

    static std::expected<Keyring, std::string> start(KeyringOptions options = {});

    [[nodiscard]] const std::string& address() const { return m_bus.address(); }
    // Locks the login collection, as a login that did not unlock it leaves it.
    [[nodiscard]] std::expected<void, std::string> lock() const;

private:
    Keyring(TempDir dir, SessionBus bus, Child daemon);

    TempDir m_dir;
    SessionBus m_bus;
    // Declared last, so it stops before its bus.
    Child m_daemon;
};

// Answers gcr's unlock dialog once it shows on the server, as a user would: the password and
// Return, or Escape when none is given.
void answer_unlock_dialog(const XServer& server, const std::optional<std::string>& password);

// The live WebKit web processes process parent started, by the name the kernel gives them; one
// that was killed and not yet reaped is not among them.
std::vector<pid_t> web_processes_of(pid_t parent);

} // namespace talvine::platform::linux_desktop::e2e
