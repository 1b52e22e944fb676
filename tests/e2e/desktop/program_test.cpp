// The talvine program itself on a desktop of the test's own (Xvfb, a session bus with an unlocked
// keyring, PulseAudio) and without one: it starts, opens its store, keeps its windows hidden,
// holds none of its files open for a child to inherit, passes no child the token it was given, shows and hides its main
// panel on the popup hotkey, and ends with status 0 on SIGTERM. With the keyring locked it asks for the unlock:
// answered, start-up goes on; dismissed, it ends with one line and leaves the history as it was. An update manifest
// nested far past the JSON depth bound, served at the endpoint it was built with, is one check failure and the program
// runs on.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "platform/shortcuts.h"
#include "servers.h"
#include "support/deep_json.h"
#include "support/descriptors.h"
#include "support/expected.h"
#include "support/pulse_server.h"
#include "support/ws_server.h"
#include "util/http.h"
#include "util/log.h"
#include "util/try.h"
// Xlib last: its None and Bool macros would clash with names in the headers above.
#include "x_client.h"
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

namespace talvine::platform::linux_desktop::e2e {
namespace {

using test::eventually;

std::string read_all(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A home of its own for one run of the program: data, config, cache and runtime directories.
class ProgramHome {
public:
    ProgramHome()
    {
        std::filesystem::create_directories(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
    }

    [[nodiscard]] const std::filesystem::path& root() const { return m_dir.path(); }
    [[nodiscard]] std::filesystem::path log() const { return m_dir.path() / "talvine.log"; }
    [[nodiscard]] std::filesystem::path runtime() const { return m_dir.path() / "runtime"; }
    [[nodiscard]] std::filesystem::path database() const
    {
        return m_dir.path() / "data" / "com.talvine.desktop" / "talvine.db";
    }

    [[nodiscard]] Env env() const
    {
        return {
            {"HOME", m_dir.path().string()},
            {"XDG_DATA_HOME", (m_dir.path() / "data").string()},
            {"XDG_CONFIG_HOME", (m_dir.path() / "config").string()},
            {"XDG_CACHE_HOME", (m_dir.path() / "cache").string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
        };
    }

private:
    TempDir m_dir{"program"};
};

// Starts the program, waits for its store to open (at `database`, or anywhere when none is
// given) and answers the running child.
Child start_program(const ProgramHome& home, Env env, std::optional<std::filesystem::path> database)
{
    Env all = home.env();
    all.insert(all.end(), env.begin(), env.end());
    Child program = require(
        Child::start(Launch{.argv = {TALVINE_BINARY}, .env = std::move(all), .log = home.log(), .offline = true}),
        "talvine");
    const std::string opened = "[talvine/desktop] db opened at " + (database ? database->string() + "\n" : "");
    if (!eventually([&] { return read_all(home.log()).find(opened) != std::string::npos; }, run_timeout))
        throw std::runtime_error("the store never opened: " + log_tail(home.log()));
    return program;
}

int stop_with_sigterm(Child& program)
{
    kill(program.pid(), SIGTERM);
    return require(program.wait(run_timeout), "talvine's end");
}

TEST(Program, OnADesktopItStartsWithBothWindowsHiddenAndEndsOnSigterm)
{
    const XServer server = require(XServer::start(), "Xvfb");
    const Keyring keyring = require(Keyring::start(), "gnome-keyring");
    const auto pulse = require(test::PulseServer::start("talvine_e2e"), "PulseAudio");
    const ProgramHome home;
    Child program = start_program(
        home, {{"DISPLAY", server.display()}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}}, home.database());

    const XClient x = require(XClient::open(server.display()), "an X client");
    auto windows = [&] {
        std::map<std::string, bool> mapped;
        for (const TopLevel& window : top_levels(x.display()))
            if (window.role == "main" || window.role == "overlay")
                mapped[window.role] = window.mapped;
        return mapped;
    };
    const std::map<std::string, bool> hidden = {{"main", false}, {"overlay", false}};
    EXPECT_TRUE(eventually([&] { return windows() == hidden; }, run_timeout)) << "windows: " << windows().size();
    // Its own descriptors and its libraries' alike: a program it starts gets none of them.
    // Its files (the store among them) are close-on-exec. Libraries keep some descriptors
    // without the flag (JavaScriptCore's random source, libpulse's shared memory), which is why
    // every child starts with standard input, output and error only.
    std::vector<std::filesystem::path> inheritable;
    for (const int fd : test::inheritable_descriptors(program.pid())) {
        std::error_code ec;
        const auto target =
            std::filesystem::read_symlink("/proc/" + std::to_string(program.pid()) + "/fd/" + std::to_string(fd), ec);
        if (!ec && target.string().starts_with(home.root().string()))
            inheritable.push_back(target);
    }
    EXPECT_EQ(inheritable, std::vector<std::filesystem::path>{});

    EXPECT_EQ(stop_with_sigterm(program), 0) << log_tail(home.log());
    const std::string log = read_all(home.log());
    EXPECT_EQ(log.find("no display"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(home.database()));
}

// The update endpoint the program was built with, answered from 127.0.0.1 of a network and mount
// namespace that the program gets to itself: there the endpoint's host names the loopback, nginx
// answers it (over TLS with a certificate of a test CA, for an https endpoint), and that CA is the
// only one in the system's bundle. The built program is run as it is, nothing of it pointed
// elsewhere; nothing it asks leaves the namespace.
class UpdateEndpoint {
public:
    // Every path answers `manifest` as JSON.
    static std::expected<UpdateEndpoint, std::string> serve(const std::string& manifest)
    {
        const auto url = util::http::split_url(config::build::update_endpoint);
        if (!url)
            return std::unexpected(std::string("the built update endpoint is not a URL"));
        const bool https = url->scheme == "https";
        UpdateEndpoint endpoint;
        endpoint.m_path_before_placeholders = url->path.substr(0, url->path.find("{{"));
        const std::filesystem::path& dir = endpoint.m_dir.path();
        std::filesystem::create_directories(dir / "www");
        std::filesystem::create_directories(dir / "ca");
        std::ofstream(dir / "www" / "manifest.json") << manifest;
        std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n127.0.0.1 " << url->host << "\n";
        std::string tls;
        if (https) {
            const auto ca = TRY(test::TestCa::create(dir / "ca"));
            const auto files = TRY(ca.issue(url->host));
            std::filesystem::copy_file(ca.certificate(), dir / "ca-bundle.crt");
            tls = util::str_cat("    ssl_certificate ", files.certificate.string(), ";\n    ssl_certificate_key ",
                                files.key.string(), ";\n");
        } else {
            std::ofstream(dir / "ca-bundle.crt");
        }
        const std::string port = url->port.value_or(https ? "443" : "80");
        std::ofstream(dir / "nginx.conf")
            << "daemon on;\nmaster_process off;\npid " << endpoint.pid_file().string() << ";\n"
            << "error_log " << (dir / "error.log").string() << ";\nevents { worker_connections 64; }\n"
            << "http {\n  access_log " << endpoint.access_log().string() << ";\n"
            << "  server {\n    listen 127.0.0.1:" << port << (https ? " ssl" : "") << ";\n"
            << tls << "    root " << (dir / "www").string() << ";\n"
            << "    location / { default_type application/json; try_files /manifest.json =404; }\n  }\n}\n";
        return endpoint;
    }

    UpdateEndpoint(UpdateEndpoint&&) = default;
    UpdateEndpoint& operator=(UpdateEndpoint&&) = delete;

    // nginx lives in the program's namespace and outlives the program: stopped here by its pid.
    ~UpdateEndpoint()
    {
        if (m_dir.path().empty())
            return;
        std::ifstream pid_text(pid_file());
        pid_t pid = 0;
        if (pid_text >> pid && pid > 0)
            ::kill(pid, SIGTERM);
    }

    // The program in its namespace, with nginx started there first.
    [[nodiscard]] Launch launch(const ProgramHome& home, const Env& env) const
    {
        const std::filesystem::path& dir = m_dir.path();
        Env all = home.env();
        all.insert(all.end(), env.begin(), env.end());
        const std::string script =
            "set -e; PATH=/usr/sbin:/usr/bin:/sbin:/bin; ip link set lo up; mount --bind \"$1\" /etc/hosts; "
            "mount --bind \"$2\" /etc/ssl/certs/ca-certificates.crt; "
            "nginx -p \"$3\" -e \"$3/error.log\" -c \"$3/nginx.conf\"; exec \"$4\"";
        return Launch{.argv = {"unshare", "--net", "--mount", "--", "/bin/sh", "-c", script, "sh",
                               (dir / "hosts").string(), (dir / "ca-bundle.crt").string(), dir.string(),
                               TALVINE_BINARY},
                      .env = std::move(all),
                      .log = home.log()};
    }

    // nginx's access log: a line per request.
    [[nodiscard]] std::string requests() const { return read_all(access_log()); }
    // What every update check's path starts with.
    [[nodiscard]] const std::string& path_before_placeholders() const { return m_path_before_placeholders; }

private:
    UpdateEndpoint() = default;

    [[nodiscard]] std::filesystem::path pid_file() const { return m_dir.path() / "nginx.pid"; }
    [[nodiscard]] std::filesystem::path access_log() const { return m_dir.path() / "access.log"; }

    TempDir m_dir{"update-endpoint"};
    std::string m_path_before_placeholders;
};

TEST(Program, OnADesktopAnUpdateManifestNestedPastTheBoundIsACheckFailureAndTheProgramRunsOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "namespaces of the program's own need root";
    const XServer server = require(XServer::start(), "Xvfb");
    const Keyring keyring = require(Keyring::start(), "gnome-keyring");
    const auto pulse = require(test::PulseServer::start("talvine_e2e"), "PulseAudio");
    const ProgramHome home;
    // 600 KB, under the manifest's size bound; copying it level by level overflowed the stack.
    const UpdateEndpoint endpoint =
        require(UpdateEndpoint::serve(R"({"version":"1.0.0","platforms":)" +
                                      test::deep_json(test::Nesting::Objects, 100'000) + "}"),
                "the update endpoint");
    Child program = require(Child::start(endpoint.launch(home, {{"DISPLAY", server.display()},
                                                                {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}})),
                            "talvine");

    const std::string failed =
        "[updates] check failed: malformed update manifest: JSON nested deeper than 128 levels\n";
    std::optional<int> ended;
    ASSERT_TRUE(eventually(
        [&] {
            if (auto status = program.wait(std::chrono::milliseconds(0)))
                ended = *status;
            return ended || read_all(home.log()).find(failed) != std::string::npos;
        },
        run_timeout))
        << log_tail(home.log());
    ASSERT_EQ(ended, std::nullopt) << "the program ended: " << log_tail(home.log());
    EXPECT_THAT(endpoint.requests(), ::testing::HasSubstr("GET " + endpoint.path_before_placeholders()));
    // It runs on: start-up finishes (the popup hotkey is bound), and SIGTERM ends it cleanly.
    const std::string bound = "[talvine/desktop] hotkey popup = \u2325V\n";
    EXPECT_TRUE(eventually([&] { return read_all(home.log()).find(bound) != std::string::npos; }, run_timeout))
        << log_tail(home.log());
    EXPECT_EQ(stop_with_sigterm(program), 0) << log_tail(home.log());
}

// What became of each of the program's windows, in the order the X server told: "mapped",
// "unmapped", "destroyed".
class WindowJournal {
public:
    // Follows the windows "main" and "overlay" once both exist.
    static std::expected<WindowJournal, std::string> open(const std::string& display)
    {
        auto client = TRY(XClient::open(display));
        std::map<Window, std::string> roles;
        auto both = [&] {
            for (const TopLevel& window : top_levels(client.display()))
                if (window.role == "main" || window.role == "overlay")
                    roles.emplace(window.id, window.role);
            return roles.size() == 2;
        };
        if (!eventually(both, run_timeout))
            return std::unexpected(std::string("the program's windows never appeared"));
        for (const auto& [id, role] : roles)
            XSelectInput(client.display(), id, StructureNotifyMask);
        XSync(client.display(), False);
        return WindowJournal(std::move(client), std::move(roles));
    }

    [[nodiscard]] const XClient& client() const { return m_client; }

    [[nodiscard]] Window id(const std::string& role) const
    {
        for (const auto& [id, known] : m_roles)
            if (known == role)
                return id;
        return 0;
    }

    // Reads what the server reported until role's latest change is change; false on timeout.
    bool wait_for(const std::string& role, const std::string& change)
    {
        const auto deadline = std::chrono::steady_clock::now() + run_timeout;
        while (m_changes[role].empty() || m_changes[role].back() != change) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return false;
            const auto event = next_event(m_client.display(), left);
            if (event)
                record(*event);
        }
        return true;
    }

    [[nodiscard]] std::vector<std::string> changes(const std::string& role) { return m_changes[role]; }

private:
    WindowJournal(XClient client, std::map<Window, std::string> roles)
        : m_client(std::move(client))
        , m_roles(std::move(roles))
    {
    }

    void record(const XEvent& event)
    {
        auto note = [&](Window window, const char* change) {
            if (const auto found = m_roles.find(window); found != m_roles.end())
                m_changes[found->second].push_back(change);
        };
        if (event.type == MapNotify)
            note(event.xmap.window, "mapped");
        if (event.type == UnmapNotify)
            note(event.xunmap.window, "unmapped");
        if (event.type == DestroyNotify)
            note(event.xdestroywindow.window, "destroyed");
    }

    XClient m_client;
    std::map<Window, std::string> m_roles;
    std::map<std::string, std::vector<std::string>> m_changes;
};

Window input_focus(Display* display)
{
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus;
}

// Whether the keyboard focus is on window or inside it (GDK may focus a child of its own).
bool focus_within(Display* display, Window window)
{
    for (Window at = input_focus(display); at != 0 && at != PointerRoot;) {
        if (at == window)
            return true;
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, at, &root, &parent, &children, &count))
            return false;
        if (children)
            XFree(children);
        at = parent == root ? 0 : parent;
    }
    return false;
}

// An XEmbed tray host (trayer) on the display, once it manages the display's tray, as on a
// desktop whose panel has no StatusNotifier host.
Child start_tray_host(const XServer& server)
{
    const XClient x = require(XClient::open(server.display()), "an X client");
    Child host = require(Child::start(Launch{.argv = {"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                      "request", "--height", "24"},
                                             .env = {{"DISPLAY", server.display()}},
                                             // Not the test's own output: a host left running by a
                                             // test that died would hold it open, and its runner
                                             // would wait for it for ever.
                                             .log = "/dev/null"}),
                         "trayer");
    if (!x.wait_for_owner("_NET_SYSTEM_TRAY_S0", 0, run_timeout))
        throw std::runtime_error("trayer never managed the tray");
    return host;
}

int ignore_x_error(Display*, XErrorEvent*)
{
    return 0;
}

// The program and the tray host make and destroy windows while a tree is walked. A window gone
// meanwhile is an X error, which Xlib's default handler answers by ending the test process and
// leaving its programs running: here it is passed over.
template <class Walk>
auto ignoring_vanished_windows(Display* display, Walk walk)
{
    XSync(display, False);
    const auto previous = XSetErrorHandler(ignore_x_error);
    auto result = walk();
    XSync(display, False);
    XSetErrorHandler(previous);
    return result;
}

Window embedded_icon_in(Display* display, Window window);

// The icon a tray host holds: an XEmbed client's window (it has _XEMBED_INFO) that another window
// than the root holds; 0 when there is none.
Window embedded_icon(Display* display)
{
    return ignoring_vanished_windows(display, [&] { return embedded_icon_in(display, DefaultRootWindow(display)); });
}

Window embedded_icon_in(Display* display, Window window)
{
    const Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window ignored = 0;
    if (!XQueryTree(display, window, &ignored, &parent, &children, &count))
        return 0;
    Window found = 0;
    if (window != root && parent != root) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, XInternAtom(display, "_XEMBED_INFO", False), 0, 2, False,
                               AnyPropertyType, &type, &format, &items, &after, &data) == Success) {
            found = type != 0 ? window : 0;
            if (data)
                XFree(data);
        }
    }
    for (unsigned i = 0; i < count && found == 0; ++i)
        found = embedded_icon_in(display, children[i]);
    if (children)
        XFree(children);
    return found;
}

bool menu_shown_now(Display* display);

// Whether a menu pops up on the screen: a mapped window of the popup menu type.
bool menu_shown(Display* display)
{
    return ignoring_vanished_windows(display, [&] { return menu_shown_now(display); });
}

bool menu_shown_now(Display* display)
{
    const Atom window_type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom popup_menu = XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return false;
    bool shown = false;
    for (unsigned i = 0; i < count && !shown; ++i) {
        XWindowAttributes attributes{};
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        if (XGetWindowProperty(display, children[i], window_type, 0, 1, False, XA_ATOM, &type, &format, &items, &after,
                               &data) == Success &&
            data) {
            shown = items == 1 && *reinterpret_cast<Atom*>(data) == popup_menu;
            XFree(data);
        }
    }
    if (children)
        XFree(children);
    return shown;
}

// Whether the desktop has a tray host, and since when.
enum class TrayHost { Absent, BeforeTheProgram, AfterTheProgram };

// The program on a desktop of its own, once its popup hotkey is bound.
struct DesktopWithHotkey {
    explicit DesktopWithHotkey(TrayHost host = TrayHost::Absent)
        : tray_host(host == TrayHost::BeforeTheProgram ? std::optional<Child>(start_tray_host(server)) : std::nullopt)
        , program(start_program(home, {{"DISPLAY", server.display()}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}},
                                home.database()))
    {
        const std::string bound = "[talvine/desktop] hotkey popup = \u2325V\n";
        if (!eventually([&] { return read_all(home.log()).find(bound) != std::string::npos; }, run_timeout))
            throw std::runtime_error("the popup hotkey was never bound: " + log_tail(home.log()));
    }

    const XServer server = require(XServer::start(), "Xvfb");
    const Keyring keyring = require(Keyring::start(), "gnome-keyring");
    const std::unique_ptr<test::PulseServer> pulse = require(test::PulseServer::start("talvine_e2e"), "PulseAudio");
    const ProgramHome home;
    std::optional<Child> tray_host;
    Child program;
};

// Whether the panel shows its page's card in its middle: rgba(20, 20, 28, 0.92), premultiplied.
// The page loaded and was drawn; a view whose web process is gone is black there.
bool card_drawn(Display* display, Window main)
{
    const unsigned long pixel = pixel_at(display, main, 220, 300).value_or(0);
    const unsigned long red = (pixel >> 16) & 0xff;
    const unsigned long green = (pixel >> 8) & 0xff;
    const unsigned long blue = pixel & 0xff;
    return red >= 0x0c && red <= 0x1c && green >= 0x0c && green <= 0x1c && blue >= 0x14 && blue <= 0x24;
}

// Presses the popup hotkey, held down until the main window has made the change, as a user's
// finger is; whether it did.
bool popup(WindowJournal& journal, const std::string& change)
{
    journal.client().chord_down(modifier::alt, XK_v);
    const bool changed = journal.wait_for("main", change);
    journal.client().chord_up(modifier::alt, XK_v);
    return changed;
}

TEST(Program, OnADesktopThePopupHotkeyShowsTheMainPanelWithItsPageAndHidesItAgain)
{
    DesktopWithHotkey desktop;
    const XServer& server = desktop.server;
    const ProgramHome& home = desktop.home;
    Child& program = desktop.program;

    WindowJournal journal = require(WindowJournal::open(server.display()), "the program's windows");
    Display* display = journal.client().display();
    const Window main = journal.id("main");

    ASSERT_TRUE(popup(journal, "mapped")) << log_tail(home.log());
    EXPECT_TRUE(eventually([&] { return card_drawn(display, main); }, run_timeout))
        << std::hex << pixel_at(display, main, 220, 300).value_or(0);
    EXPECT_TRUE(eventually([&] { return focus_within(display, main); }, run_timeout))
        << "focus on " << input_focus(display);

    ASSERT_TRUE(popup(journal, "unmapped")) << log_tail(home.log());

    EXPECT_EQ(stop_with_sigterm(program), 0) << log_tail(home.log());
    // The program's end destroys both windows; nothing may have happened to them in between.
    ASSERT_TRUE(journal.wait_for("main", "destroyed"));
    ASSERT_TRUE(journal.wait_for("overlay", "destroyed"));
    EXPECT_EQ(journal.changes("main"), (std::vector<std::string>{"mapped", "unmapped", "destroyed"}));
    EXPECT_EQ(journal.changes("overlay"), (std::vector<std::string>{"destroyed"}));
}

// The program's web process ends as the OOM killer ends one: one line says so, the pages load again
// in a new one, and the panel the popup hotkey shows draws its page.
TEST(Program, OnADesktopThePanelDrawsItsPageAgainAfterItsWebProcessIsKilled)
{
    DesktopWithHotkey desktop;
    const ProgramHome& home = desktop.home;
    WindowJournal journal = require(WindowJournal::open(desktop.server.display()), "the program's windows");
    Display* display = journal.client().display();
    const Window main = journal.id("main");
    // Once the pages are up: WebKit ends the program when a web process dies while it is being started.
    ASSERT_TRUE(popup(journal, "mapped")) << log_tail(home.log());
    ASSERT_TRUE(eventually([&] { return card_drawn(display, main); }, run_timeout))
        << std::hex << pixel_at(display, main, 220, 300).value_or(0);
    ASSERT_TRUE(popup(journal, "unmapped")) << log_tail(home.log());
    const std::vector<pid_t> pages = web_processes_of(desktop.program.pid());
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_EQ(kill(pages.front(), SIGKILL), 0);

    const std::string reloading = "[talvine/desktop] the pages' web process crashed: loading the pages again\n";
    EXPECT_TRUE(eventually([&] { return read_all(home.log()).find(reloading) != std::string::npos; }, run_timeout))
        << log_tail(home.log());
    EXPECT_TRUE(eventually(
        [&] {
            const std::vector<pid_t> now = web_processes_of(desktop.program.pid());
            return now.size() == 1 && now.front() != pages.front();
        },
        run_timeout))
        << "no new web process";
    ASSERT_TRUE(popup(journal, "mapped")) << log_tail(home.log());
    EXPECT_TRUE(eventually([&] { return card_drawn(display, main); }, run_timeout))
        << std::hex << pixel_at(display, main, 220, 300).value_or(0);
    ASSERT_TRUE(popup(journal, "unmapped")) << log_tail(home.log());
    EXPECT_EQ(stop_with_sigterm(desktop.program), 0) << log_tail(home.log());
    const std::string log = read_all(home.log());
    EXPECT_EQ(log.find(reloading), log.rfind(reloading)) << "said more than once";
}

// As a user has it: they clicked into the panel once, then worked in another program's window,
// which has the focus when Alt+V is pressed. A window manager that prevents focus stealing gives
// the panel the focus only for the press's own time, later than that window's latest input.
TEST(Program, OnADesktopThePopupHotkeyTakesTheFocusFromAnotherWindowAndThePanelHidesWhenItMovesOn)
{
    DesktopWithHotkey desktop;
    const XServer& server = desktop.server;
    const ProgramHome& home = desktop.home;
    Child& program = desktop.program;
    WindowJournal journal = require(WindowJournal::open(server.display()), "the program's windows");
    const XClient& keyboard = journal.client();
    Display* display = keyboard.display();
    const Window main = journal.id("main");
    auto popup = [&](const std::string& change) {
        keyboard.chord_down(modifier::alt, XK_v);
        const bool changed = journal.wait_for("main", change);
        keyboard.chord_up(modifier::alt, XK_v);
        return changed;
    };

    ASSERT_TRUE(popup("mapped")) << log_tail(home.log());
    ASSERT_TRUE(eventually([&] { return focus_within(display, main); }, run_timeout))
        << "focus on " << input_focus(display);
    XWindowAttributes where{};
    XGetWindowAttributes(display, main, &where);
    Window child = 0;
    int x = 0;
    int y = 0;
    XTranslateCoordinates(display, main, DefaultRootWindow(display), where.width / 2, where.height / 2, &x, &y, &child);
    keyboard.click(x, y);
    ASSERT_TRUE(popup("unmapped")) << log_tail(home.log());

    FocusedWindow other = require(FocusedWindow::open(server.display()), "another program's window");
    focus_window(server, std::to_string(other.id()));
    other.used_now();
    ASSERT_TRUE(eventually([&] { return focus_within(display, other.id()); }, run_timeout));

    ASSERT_TRUE(popup("mapped")) << log_tail(home.log());
    EXPECT_TRUE(eventually([&] { return focus_within(display, main); }, run_timeout))
        << "focus on " << input_focus(display);

    // The user goes back to the other window: the panel hides.
    focus_window(server, std::to_string(other.id()));
    EXPECT_TRUE(journal.wait_for("main", "unmapped")) << log_tail(home.log());
    EXPECT_EQ(stop_with_sigterm(program), 0) << log_tail(home.log());
}

// The lines of a log GTK, GDK or GLib wrote as warnings or criticals.
std::vector<std::string> toolkit_warnings(const std::string& log)
{
    static const std::regex warning(R"(\b(Gtk|Gdk|GdkPixbuf|GLib|GLib-GObject|GLib-GIO)-(WARNING|CRITICAL)\b)");
    std::vector<std::string> found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, warning))
            found.push_back(line);
    return found;
}

// Start-up, its windows made and the panel shown and hidden once, prints no warning of the toolkit:
// on a desktop without a tray host, and with an XEmbed one that embeds the tray icon as the
// program starts or later.
class ProgramStartUp : public ::testing::TestWithParam<TrayHost> {};

TEST_P(ProgramStartUp, OnADesktopStartUpAndTheFirstPanelPrintNoToolkitWarning)
{
    DesktopWithHotkey desktop(GetParam());
    WindowJournal journal = require(WindowJournal::open(desktop.server.display()), "the program's windows");
    if (GetParam() == TrayHost::AfterTheProgram)
        desktop.tray_host.emplace(start_tray_host(desktop.server));
    Display* display = journal.client().display();
    if (GetParam() == TrayHost::Absent) {
        EXPECT_EQ(embedded_icon(display), 0u);
    } else {
        // The icon is embedded and shows the tray menu on a click.
        Window icon = 0;
        ASSERT_TRUE(eventually([&] { return (icon = embedded_icon(display)) != 0; }, run_timeout))
            << "no tray icon was embedded";
        XWindowAttributes where{};
        ASSERT_TRUE(eventually(
            [&] { return XGetWindowAttributes(display, icon, &where) && where.map_state == IsViewable; }, run_timeout));
        // A window manager may still be placing the tray host when its icon first shows, and a
        // click where the icon was then misses it: the icon is clicked again, where it is now,
        // each second no menu came.
        auto click_the_icon = [&, last = std::chrono::steady_clock::time_point{}]() mutable {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < std::chrono::seconds(1) || !XGetWindowAttributes(display, icon, &where))
                return;
            last = now;
            int x = 0;
            int y = 0;
            Window child = 0;
            XTranslateCoordinates(display, icon, DefaultRootWindow(display), where.width / 2, where.height / 2, &x, &y,
                                  &child);
            journal.client().click(x, y);
        };
        EXPECT_TRUE(eventually(
            [&] {
                if (menu_shown(display))
                    return true;
                click_the_icon();
                return false;
            },
            run_timeout))
            << "no menu came up";
        journal.client().key(XK_Escape, true);
        journal.client().key(XK_Escape, false);
        EXPECT_TRUE(eventually([&] { return !menu_shown(display); }, run_timeout)) << "the menu stayed";
    }
    ASSERT_TRUE(popup(journal, "mapped")) << log_tail(desktop.home.log());
    ASSERT_TRUE(popup(journal, "unmapped")) << log_tail(desktop.home.log());
    EXPECT_EQ(stop_with_sigterm(desktop.program), 0) << log_tail(desktop.home.log());
    EXPECT_THAT(toolkit_warnings(read_all(desktop.home.log())), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(TrayHosts, ProgramStartUp,
                         ::testing::Values(TrayHost::Absent, TrayHost::BeforeTheProgram, TrayHost::AfterTheProgram),
                         [](const ::testing::TestParamInfo<TrayHost>& info) -> std::string {
                             switch (info.param) {
                             case TrayHost::Absent:
                                 return "WithoutATrayHost";
                             case TrayHost::BeforeTheProgram:
                                 return "WithATrayHostThere";
                             case TrayHost::AfterTheProgram:
                                 return "WithATrayHostStartedLater";
                             }
                             return "";
                         });

TEST(Program, OnADesktopALockedKeyringIsUnlockedThroughItsPromptAndStartUpGoesOn)
{
    const XServer server = require(XServer::start(), "Xvfb");
    const Keyring keyring = require(Keyring::start({.prompt_display = server.display()}), "gnome-keyring");
    const auto pulse = require(test::PulseServer::start("talvine_e2e"), "PulseAudio");
    ASSERT_OK(keyring.lock());
    const ProgramHome home;
    std::jthread user([&] { answer_unlock_dialog(server, std::string(Keyring::password)); });
    Child program = start_program(
        home, {{"DISPLAY", server.display()}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}}, home.database());
    user.join();
    EXPECT_EQ(stop_with_sigterm(program), 0) << log_tail(home.log());
    EXPECT_EQ(read_all(home.log()).find("keyring"), std::string::npos) << log_tail(home.log());
}

// The files of the data directory, by name, with their bytes.
std::map<std::string, std::string> data_files(const ProgramHome& home)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(home.database().parent_path()))
        files[entry.path().filename().string()] = read_all(entry.path());
    return files;
}

TEST(Program, OnADesktopADismissedUnlockEndsStartUpWithOneLineAndTouchesNoFile)
{
    const XServer server = require(XServer::start(), "Xvfb");
    // Its prompts are dismissed at once, as by a user who closes the dialog.
    const Keyring keyring = require(Keyring::start(), "gnome-keyring");
    const auto pulse = require(test::PulseServer::start("talvine_e2e"), "PulseAudio");
    const ProgramHome home;
    const Env desktop = {{"DISPLAY", server.display()}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}};
    Child first = start_program(home, desktop, home.database());
    ASSERT_EQ(stop_with_sigterm(first), 0) << log_tail(home.log());
    const auto before = data_files(home);
    std::filesystem::remove(home.log());

    ASSERT_OK(keyring.lock());
    Env all = home.env();
    all.insert(all.end(), desktop.begin(), desktop.end());
    Child second = require(
        Child::start(Launch{.argv = {TALVINE_BINARY}, .env = std::move(all), .log = home.log(), .offline = true}),
        "talvine");
    EXPECT_NE(require(second.wait(run_timeout), "talvine's end"), 0);

    const std::string log = read_all(home.log());
    const std::string line = "db open: keyring: the keychain is locked and was not unlocked (its unlock prompt was "
                             "dismissed): unlock the login keyring, then start Talvine again\n";
    const auto found = log.find(line);
    ASSERT_NE(found, std::string::npos) << log;
    EXPECT_EQ(log.find("keyring", found + line.size()), std::string::npos) << log;
    EXPECT_EQ(data_files(home), before);
}

// The processes below root: its children and theirs.
std::vector<pid_t> descendants(pid_t root)
{
    std::map<pid_t, pid_t> parent_of;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // "pid (comm) state ppid ...", where comm may hold spaces and parentheses.
        const std::string stat = read_all(entry.path() / "stat");
        const auto comm_end = stat.rfind(')');
        if (comm_end == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(comm_end + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent)
            parent_of[std::stoi(name)] = parent;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parent_of) {
        for (pid_t up = parent; up > 1; up = parent_of.contains(up) ? parent_of.at(up) : 0) {
            if (up == root) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

std::vector<std::string> environment_of(pid_t pid)
{
    std::vector<std::string> variables;
    std::istringstream all(read_all("/proc/" + std::to_string(pid) + "/environ"));
    for (std::string variable; std::getline(all, variable, '\0');)
        variables.push_back(variable);
    return variables;
}

// The token handed over in the environment is the program's own: it signs in with it, and
// WebKit's processes, which it starts once it has taken the variable, do not get it.
TEST(Program, OnADesktopTheBearerInItsEnvironmentReachesNoProgramItStarts)
{
    const XServer server = require(XServer::start(), "Xvfb");
    const Keyring keyring = require(Keyring::start(), "gnome-keyring");
    const auto pulse = require(test::PulseServer::start("talvine_e2e"), "PulseAudio");
    const ProgramHome home;
    Child program = start_program(home,
                                  {{"DISPLAY", server.display()},
                                   {"DBUS_SESSION_BUS_ADDRESS", keyring.address()},
                                   {"TALVINE_BEARER", "tlv-env-token-7Q2"}},
                                  home.database());
    ASSERT_TRUE(
        eventually([&] { return read_all(home.log()).contains("seeded keychain from TALVINE_BEARER"); }, run_timeout))
        << log_tail(home.log());
    std::vector<pid_t> started;
    EXPECT_TRUE(eventually(
        [&] {
            started = descendants(program.pid());
            return !started.empty();
        },
        run_timeout));
    std::size_t read = 0;
    for (const pid_t child : started) {
        const std::vector<std::string> variables = environment_of(child);
        read += variables.empty() ? 0 : 1;
        for (const std::string& variable : variables)
            EXPECT_FALSE(variable.starts_with("TALVINE_BEARER")) << child << ": " << variable;
    }
    EXPECT_GT(read, 0u);
    EXPECT_EQ(stop_with_sigterm(program), 0) << log_tail(home.log());
}

TEST(Program, WithoutADisplayItSaysSoOnceAndRunsHeadless)
{
    const ProgramHome home;
    Child program = start_program(home, {{"DISPLAY", ""}}, std::nullopt);
    EXPECT_EQ(stop_with_sigterm(program), 0) << log_tail(home.log());

    const std::string log = read_all(home.log());
    const std::string line = "[talvine/desktop] no display: running --headless on in-memory stand-ins, data in ";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("no display"), first + line.find("no display"));
    EXPECT_EQ(log.find("no display", first + line.size()), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home.database())) << "headless opened the desktop's database";
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e
