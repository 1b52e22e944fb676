// The GTK/WebKitGTK window shell in this process under Xvfb: the shell contract, the built-in
// pages served and loaded, commands from a page answered, events into pages, a screenshot of the
// main window, the tray, the floating panel, and a hotkey capture in the Settings sheet that holds
// the keyboard against another program's key grab, and whose hold the shell ends itself when the
// page's web process dies, the window hides, the focus moves on or no key comes for a while.
#include "platform/linux/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../../platform/shell_contract.h"
#include "commands/commands.h"
#include "hotkeys/hotkeys.h"
#include "platform/linux/panel.h"
#include "platform/linux/shortcuts.h"
#include "platform/platform.h"
#include "platform/shortcuts.h"
#include "servers.h"
#include "support/pulse_server.h"
#include "updates/updates.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/oneshot.h"
// Xlib last: its None and Bool macros would clash with names in the headers above.
#include "support/expected.h"
#include "x_client.h"
#include "x_windows.h"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace talvine::platform::linux_desktop::e2e {
namespace {

using test::eventually;

// Xvfb, a session bus and a home of the test's own for GTK and WebKit in this process.
class DesktopSession {
public:
    DesktopSession()
        : m_server(require(XServer::start(), "Xvfb"))
        , m_bus(require(SessionBus::start(), "the session bus"))
        , m_home("home")
    {
        const std::filesystem::path runtime = m_home.path() / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        setenv("DISPLAY", m_server.display().c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().c_str(), 1);
        setenv("HOME", m_home.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            unsetenv(name);
    }

    [[nodiscard]] const std::string& display() const { return m_server.display(); }
    [[nodiscard]] bool has_window_manager() const { return m_server.has_window_manager(); }
    [[nodiscard]] std::filesystem::path runtime_dir() const { return m_home.path() / "runtime"; }

private:
    XServer m_server;
    SessionBus m_bus;
    TempDir m_home;
};

// The shell's loop on a thread of its own, which is the shell's main thread. That thread never
// ends: WebKit's thread-exit hook for its main run loop can wait forever, so once the loop is over
// the thread parks until the process ends.
class GtkLoop {
public:
    GtkLoop(const std::string& display, config::GeneratedContext context, CommandHandler commands = {},
            util::Clock& clock = util::system_clock())
    {
        std::promise<std::expected<void, std::string>> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, display, context = std::move(context), commands = std::move(commands),
                                ready = std::move(ready), &clock]() mutable {
            auto shell = GtkShell::create(updates::minisign_check, clock, display);
            if (!shell) {
                ready.set_value(std::unexpected(shell.error()));
                return;
            }
            m_shell = *shell;
            Platform platform;
            platform.shell = m_shell;
            m_app = std::make_shared<const Platform>(std::move(platform));
            AppSpec spec{.commands = std::move(commands), .plugins = {}, .setup = {}, .context = std::move(context)};
            spec.setup = [&ready](const AppHandle&) -> std::expected<void, std::string> {
                ready.set_value({});
                return {};
            };
            const auto status = m_shell->run(std::move(spec), m_app);
            if (!status)
                ADD_FAILURE() << "the shell failed: " << status.error().message;
            m_ended.set_value();
            std::promise<void>().get_future().wait();
        });
        m_thread.detach();
        if (started.wait_for(start_timeout) != std::future_status::ready)
            throw std::runtime_error("the shell did not start");
        if (auto ready = started.get(); !ready)
            throw std::runtime_error("the shell: " + ready.error());
    }

    ~GtkLoop()
    {
        if (!m_shell)
            return;
        m_shell->exit(0);
        if (m_ended.get_future().wait_for(start_timeout) != std::future_status::ready)
            ADD_FAILURE() << "the shell's loop did not end";
    }
    GtkLoop(const GtkLoop&) = delete;
    GtkLoop& operator=(const GtkLoop&) = delete;

    GtkShell& shell() { return *m_shell; }
    const std::shared_ptr<GtkShell>& shared_shell() { return m_shell; }
    const AppHandle& app() { return m_app; }

private:
    std::shared_ptr<GtkShell> m_shell;
    AppHandle m_app;
    std::promise<void> m_ended;
    std::thread m_thread;
};

class GtkShellBackend {
public:
    explicit GtkShellBackend(std::vector<config::WindowSpec> windows)
        : m_loop(m_session.display(), context_of(std::move(windows)))
    {
    }

    Shell& shell() { return m_loop.shell(); }

private:
    static config::GeneratedContext context_of(std::vector<config::WindowSpec> windows)
    {
        config::GeneratedContext context;
        context.config.windows = std::move(windows);
        return context;
    }

    DesktopSession m_session;
    GtkLoop m_loop;
};

} // namespace
} // namespace talvine::platform::linux_desktop::e2e

namespace talvine::platform::contract {

using GtkShellBackends = ::testing::Types<linux_desktop::e2e::GtkShellBackend>;
INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, ShellContract, GtkShellBackends);

} // namespace talvine::platform::contract

namespace talvine::platform::linux_desktop::e2e {
namespace {

// Main thread only: the toplevel GTK window of a shell window, found by the name it carries.
GtkWindow* find_window(std::string_view label)
{
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = all; item; item = item->next) {
        if (gtk_widget_get_name(GTK_WIDGET(item->data)) == label)
            found = GTK_WINDOW(item->data);
    }
    g_list_free(all);
    return found;
}

WebKitWebView* find_view(std::string_view label)
{
    GtkWindow* window = find_window(label);
    if (!window)
        return nullptr;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    return child && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

using ScriptResult = std::expected<nlohmann::json, std::string>;

// What a finished script hands back: its result as JSON text, or the error's text.
struct ScriptOutcome {
    bool ok = false;
    std::string text;
};

void script_finished(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<util::OneShotSender<ScriptOutcome>> sender(static_cast<util::OneShotSender<ScriptOutcome>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        (void)std::move(*sender).send(ScriptOutcome{false, error->message});
        g_error_free(error);
        return;
    }
    char* json = jsc_value_to_json(value, 0);
    ScriptOutcome outcome{true, json ? json : "null"};
    g_free(json);
    g_object_unref(value);
    (void)std::move(*sender).send(std::move(outcome));
}

// Runs an async function body in the page of a window and answers its JSON result.
ScriptResult run_script(GtkShell& shell, std::string label, std::string body)
{
    auto [sender, receiver] = util::oneshot<ScriptOutcome>();
    auto* slot = new util::OneShotSender<ScriptOutcome>(std::move(sender));
    shell.run_on_main([label = std::move(label), body = std::move(body), slot] {
        WebKitWebView* view = find_view(label);
        if (!view) {
            (void)std::move(*slot).send(ScriptOutcome{false, "no web view"});
            delete slot;
            return;
        }
        webkit_web_view_call_async_javascript_function(view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                       script_finished, slot);
    });
    auto outcome = receiver.recv_for(start_timeout);
    if (!outcome)
        return std::unexpected(std::string("the script did not finish"));
    if (!outcome->ok)
        return std::unexpected(outcome->text);
    return nlohmann::json::parse(outcome->text, nullptr, false);
}

// The result as JSON text, or "error: " and the error, for comparisons that print well.
std::string shown(const ScriptResult& result)
{
    return result ? result->dump() : "error: " + result.error();
}

bool page_loaded(GtkShell& shell, const std::string& label, const std::string& title)
{
    const auto state = run_script(shell, label, "return document.readyState === 'complete' ? document.title : null;");
    return state && *state == title;
}

std::vector<pid_t> web_process_ids()
{
    return web_processes_of(::getpid());
}

int web_processes()
{
    return static_cast<int>(web_process_ids().size());
}

// The pages' web process; 0 when there is none.
pid_t web_process()
{
    const std::vector<pid_t> found = web_process_ids();
    return found.empty() ? 0 : found.front();
}

// What a window's view holds, for a failed wait's message: its document as the page sees it, the
// view's own address, load and progress, and the web processes there are.
std::string view_state(GtkShell& shell, const std::string& label)
{
    const std::string page = shown(run_script(
        shell, label,
        "return JSON.stringify({readyState: document.readyState, title: document.title, href: location.href});"));
    auto [sender, receiver] = util::oneshot<std::string>();
    auto slot = std::make_shared<util::OneShotSender<std::string>>(std::move(sender));
    shell.run_on_main([label, slot] {
        WebKitWebView* view = find_view(label);
        if (!view) {
            (void)std::move(*slot).send("no web view");
            return;
        }
        const char* uri = webkit_web_view_get_uri(view);
        (void)std::move(*slot).send(nlohmann::json{
            {"uri", uri ? nlohmann::json(uri) : nlohmann::json()},
            {"loading", webkit_web_view_is_loading(view) != FALSE},
            {"progress", webkit_web_view_get_estimated_load_progress(view)},
            {"responsive", webkit_web_view_get_is_web_process_responsive(view) !=
                               FALSE}}.dump());
    });
    const auto held = receiver.recv_for(start_timeout);
    return util::str_cat("page ", page, ", view ", held ? *held : std::string("(the main loop did not answer)"),
                         ", web processes ", web_process_ids().size());
}

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A text clip as the core hands it to the page.
nlohmann::ordered_json clip_record(const std::string& id, const std::string& text, std::int64_t ts)
{
    return nlohmann::ordered_json{{"id", id},
                                  {"kind", "text"},
                                  {"text", text},
                                  {"source_app", nullptr},
                                  {"ts", ts},
                                  {"pinned", false},
                                  {"redacted_reason", nullptr},
                                  {"char_count", 12},
                                  {"image_width", nullptr},
                                  {"image_height", nullptr},
                                  {"image_bytes", nullptr}};
}

// The window shell's own page module, as the pages use it.
constexpr const char* import_bridge = "const { invoke, listen } = await import('/lib/event.js');\n";

// How long a page may take to load in a new web process: starting one on a loaded machine alone
// can take tens of seconds.
constexpr auto page_load_timeout = std::chrono::seconds(60);

class ShellPages : public ::testing::Test {
protected:
    explicit ShellPages(util::Clock& clock = util::system_clock())
        : loop(
              session.display(), config::run_inner(config::builtin_assets()),
              [this](Invocation&& call) { return serve(std::move(call)); }, clock)
    {
    }

    GtkShell& shell() { return loop.shell(); }

    // What the main page asks the core at start, answered as the core would: two clips, one of
    // them text that looks like markup.
    static std::optional<nlohmann::ordered_json> start_up_answer(const std::string& command)
    {
        const std::int64_t now = now_ms();
        if (command == "list_clips")
            return nlohmann::ordered_json::array(
                {clip_record("c2", "<b>not bold</b>", now - 1000), clip_record("c1", "an older clip", now - 120000)});
        if (command == "list_dictations" || command == "get_hotkeys")
            return nlohmann::ordered_json::array();
        if (command == "signed_in" || command == "db_was_reset")
            return false;
        if (command == "accessibility_trusted")
            return true;
        if (command == "get_pending_update")
            return nullptr;
        return std::nullopt;
    }

    // The program's commands, played: answered at once, refused, answered later from a thread.
    bool serve(Invocation&& call)
    {
        if (auto answer = start_up_answer(call.command)) {
            call.responder.resolve(std::move(*answer));
            return true;
        }
        {
            std::lock_guard lock(mutex);
            callers.push_back(call.window);
        }
        if (call.command == "echo") {
            call.responder.resolve(nlohmann::ordered_json::parse(std::get<JsonPayload>(call.args).text));
            return true;
        }
        if (call.command == "size") {
            call.responder.resolve(std::get<JsonPayload>(call.args).text.size());
            return true;
        }
        if (call.command == "bytes") {
            const auto* sent = std::get_if<BytesPayload>(&call.args);
            call.responder.resolve(sent ? nlohmann::ordered_json(sent->bytes) : nlohmann::ordered_json("not bytes"));
            return true;
        }
        if (call.command == "fail") {
            const auto args = nlohmann::json::parse(std::get<JsonPayload>(call.args).text);
            call.responder.reject("it failed: " + args.value("why", std::string()));
            return true;
        }
        if (call.command == "later") {
            std::thread([responder = std::move(call.responder)]() mutable {
                responder.resolve("from another thread");
            }).detach();
            return true;
        }
        if (call.command == "set_hotkey" && hotkeys_app) {
            set_hotkey(std::move(call));
            return true;
        }
        return false;
    }

    // set_hotkey as the core runs it, short of storing the binding: the combo moved on the real
    // shortcuts of hotkeys_app, on the hotkeys' own thread, and a refusal answered unchanged.
    void set_hotkey(Invocation&& call)
    {
        const auto args = nlohmann::json::parse(std::get<JsonPayload>(call.args).text);
        const auto action = hotkeys::action_from_name(args.value("action", std::string()));
        auto combo = hotkeys::parse_combo(args.value("combo", std::string()));
        if (!action || !combo) {
            call.responder.reject(combo ? std::string("Unknown action") : combo.error());
            return;
        }
        hotkeys::post_in_order(
            [app = hotkeys_app, responder = std::move(call.responder), action = *action, combo = *combo]() mutable {
                const auto bound = hotkeys::rebind(app, action, combo.modifiers, combo.code);
                if (!bound) {
                    responder.reject(bound.error());
                    return;
                }
                responder.resolve(commands::to_json(commands::HotkeyInfo{
                    std::string(hotkeys::action_name(action)), hotkeys::serialize_combo(bound->modifiers, bound->code),
                    hotkeys::display_combo(bound->modifiers, bound->code)}));
            });
    }

    // Shows main and waits for both pages: the hidden overlay loads its page too. The first load
    // starts the web process, which on a loaded machine alone can take tens of seconds.
    void show_main_and_wait()
    {
        ASSERT_OK(shell().show_window("main"));
        ASSERT_TRUE(eventually([&] { return page_loaded(shell(), "overlay", "Talvine dictation"); }, page_load_timeout))
            << "the overlay page did not load: " << view_state(shell(), "overlay");
        ASSERT_TRUE(eventually([&] { return page_loaded(shell(), "main", "Talvine"); }, page_load_timeout))
            << "the main page did not load: " << view_state(shell(), "main");
    }

    // Shows main and gives it the focus, as another client on display d sees it.
    void show_main_focused(Display* d)
    {
        show_main_and_wait();
        Window main = 0;
        ASSERT_TRUE(eventually([&] {
            for (const TopLevel& window : top_levels(d))
                if (window.role == "main" && window.mapped)
                    main = window.id;
            return main != 0;
        }));
        XSetInputFocus(d, main, RevertToParent, CurrentTime);
        XSync(d, False);
    }

    DesktopSession session;
    std::mutex mutex;
    std::vector<std::string> callers;
    GtkLoop loop;
    // The shell's platform with the program's hotkeys on this display, once a test sets it; its
    // shortcuts let go of the display before the display stops.
    AppHandle hotkeys_app;
};

TEST_F(ShellPages, BothWindowsExistHiddenAndShowingMainShowsItsPage)
{
    EXPECT_TRUE(shell().has_window("main"));
    EXPECT_TRUE(shell().has_window("overlay"));
    EXPECT_EQ(contract::visibility(shell(), "main"), "hidden");
    EXPECT_EQ(contract::visibility(shell(), "overlay"), "hidden");

    const XClient x = require(XClient::open(session.display()), "an X client");
    auto roles = [&] {
        std::map<std::string, bool> mapped;
        for (const TopLevel& window : top_levels(x.display()))
            if (!window.role.empty())
                mapped[window.role] = window.mapped;
        return mapped;
    };
    EXPECT_EQ(roles(), (std::map<std::string, bool>{{"main", false}, {"overlay", false}}));

    show_main_and_wait();
    EXPECT_TRUE(eventually([&] { return roles()["main"]; })) << "main was never mapped";
    EXPECT_FALSE(roles()["overlay"]);
    const auto data_dir = shell().app_data_dir();
    ASSERT_OK(data_dir);
    EXPECT_EQ(*data_dir, std::filesystem::path(std::getenv("HOME")) / ".local/share/com.talvine.desktop");
    EXPECT_OK(shell().updater());
    const auto size = shell().window_rect("main");
    ASSERT_OK(size);
    EXPECT_EQ(size->size, (PhysicalSize{440, 600}));
}

TEST_F(ShellPages, APageInvokesCommandsAndGetsValuesAndErrorTexts)
{
    show_main_and_wait();
    const auto answers = run_script(shell(), "main", std::string(import_bridge) + R"JS(
        const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
        return {
          echo: await settle(invoke('echo', { n: 41, text: 'grüße', list: [1, null] })),
          empty: await settle(invoke('echo')),
          bytes: await settle(invoke('bytes', new Uint8Array([7, 0, 255]))),
          fail: await settle(invoke('fail', { why: 'no disk' })),
          later: await settle(invoke('later')),
          missing: await settle(invoke('nope')),
          shell: await settle(invoke('plugin:updater|check')),
          badListen: await settle(invoke('plugin:event|listen', { event: 'bad name', handler: 1 })),
        };)JS");
    ASSERT_OK(answers);
    const nlohmann::json expected = {
        {"echo", {{"value", {{"n", 41}, {"text", "grüße"}, {"list", {1, nullptr}}}}}},
        {"empty", {{"value", nlohmann::json::object()}}},
        {"bytes", {{"value", {7, 0, 255}}}},
        {"fail", {{"error", "it failed: no disk"}}},
        {"later", {{"value", "from another thread"}}},
        {"missing", {{"error", "Command nope not found"}}},
        {"shell", {{"error", "Command plugin:updater|check not allowed by ACL"}}},
        {"badListen", {{"error", "invalid args `event` for command `listen`: not a valid event name"}}},
    };
    EXPECT_EQ(*answers, expected);
    std::lock_guard lock(mutex);
    EXPECT_EQ(callers, (std::vector<std::string>{"main", "main", "main", "main", "main", "main"}));
}

// Outside JSON nests at most 128 deep. The shell reads a shell command's arguments within that
// bound, so nothing copies a deeper value; a command of the program gets the text unread.
TEST_F(ShellPages, DeeplyNestedArgumentsAreRefusedWithoutWalkingThem)
{
    show_main_and_wait();
    const auto answers = run_script(shell(), "main", std::string(import_bridge) + R"JS(
        const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
        const deep = (depth, wrap) => { let value = 1; for (let i = 0; i < depth; ++i) value = wrap(value); return value; };
        // WebKit itself does not carry a message much deeper from the page.
        const depth = 20000;
        return {
          arrays: await settle(invoke('plugin:event|listen', deep(depth, (v) => [v]))),
          objects: await settle(invoke('plugin:event|listen', { event: 'test:x', handler: 1, more: deep(depth, (v) => ({ a: v })) })),
          size: await settle(invoke('size', deep(depth, (v) => [v]))),
          bound: await settle(invoke('plugin:event|listen', { event: 'test:x', handler: 2, more: deep(127, (v) => [v]) })),
        };)JS");
    ASSERT_OK(answers);
    const std::string refused = "invalid args for command `plugin:event|listen`: JSON nested deeper than 128 levels";
    const nlohmann::json expected = {
        {"arrays", {{"error", refused}}},
        {"objects", {{"error", refused}}},
        {"size", {{"value", 40001}}},
        {"bound", {{"value", 2}}},
    };
    EXPECT_EQ(*answers, expected);
}

// The overlay's view is related to the main one: one web process holds both pages, and each
// page's commands still come from its own window.
TEST_F(ShellPages, BothPagesShareOneWebProcessAndEachStaysItsOwnCaller)
{
    show_main_and_wait();
    for (const char* label : {"main", "overlay"}) {
        const auto answer =
            run_script(shell(), label, std::string(import_bridge) + "return await invoke('echo', { n: 1 });");
        ASSERT_OK(answer) << label;
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(callers, (std::vector<std::string>{"main", "overlay"}));
    }
    EXPECT_EQ(web_processes(), 1);
}

TEST_F(ShellPages, EventsReachTheSubscribedPagesInOrderUntilTheyUnsubscribe)
{
    show_main_and_wait();
    const std::string subscribe = std::string(import_bridge) + R"JS(
        window.got = [];
        window.stopPing = await listen('test:ping', (e) => window.got.push([e.event, e.payload]));
        await listen('test:barrier', (e) => window.got.push([e.event, e.payload]));
        return true;)JS";
    ASSERT_EQ(shown(run_script(shell(), "main", subscribe)), "true");
    // The overlay listens while hidden, as it does before a dictation shows it.
    ASSERT_EQ(shown(run_script(shell(), "overlay", subscribe)), "true");

    ASSERT_OK(shell().emit("test:ping", {{"n", 1}, {"text", "ä"}}));
    ASSERT_OK(shell().emit("test:unheard", 5));
    ASSERT_OK(shell().emit("test:ping", nullptr));
    ASSERT_OK(shell().emit("test:barrier", "first"));
    // Text, not a JSON literal in C++: a list of pairs there would read as an object.
    const std::string ping = R"(["test:ping",{"n":1,"text":"ä"}],["test:ping",null])";
    const std::string first = "[" + ping + R"(,["test:barrier","first"]])";
    auto got = [&](const char* label) { return shown(run_script(shell(), label, "return window.got;")); };
    for (const char* label : {"main", "overlay"})
        EXPECT_TRUE(eventually([&] { return got(label) == first; })) << label << " got " << got(label);

    ASSERT_EQ(shown(run_script(shell(), "main", "await window.stopPing(); return true;")), "true");
    ASSERT_OK(shell().emit("test:ping", 2));
    ASSERT_OK(shell().emit("test:barrier", "second"));
    const std::string main_after = "[" + ping + R"(,["test:barrier","first"],["test:barrier","second"]])";
    const std::string overlay_after =
        "[" + ping + R"(,["test:barrier","first"],["test:ping",2],["test:barrier","second"]])";
    EXPECT_TRUE(eventually([&] { return got("main") == main_after; })) << "main got " << got("main");
    EXPECT_TRUE(eventually([&] { return got("overlay") == overlay_after; })) << "overlay got " << got("overlay");
}

// While the main thread is busy, a flood of running texts waits as the newest one alone; one that
// comes after another event still comes after it.
TEST_F(ShellPages, RunningTextsWaitingForTheMainThreadAreOnlyTheNewest)
{
    show_main_and_wait();
    const std::string subscribe = std::string(import_bridge) + R"JS(
        window.got = [];
        await listen('dictation:interim', (e) => window.got.push(e.payload.text));
        await listen('test:barrier', (e) => window.got.push(e.payload));
        return true;)JS";
    ASSERT_EQ(shown(run_script(shell(), "main", subscribe)), "true");
    auto got = [&] { return shown(run_script(shell(), "main", "return window.got;")); };

    std::promise<void> release;
    std::promise<void> held;
    shell().run_on_main([&held, busy = release.get_future().share()] {
        held.set_value();
        busy.wait();
    });
    held.get_future().wait();
    for (int i = 1; i <= 2000; ++i)
        ASSERT_OK(shell().emit("dictation:interim", {{"text", "text " + std::to_string(i)}}));
    ASSERT_OK(shell().emit("test:barrier", "between"));
    ASSERT_OK(shell().emit("dictation:interim", {{"text", "after"}}));
    ASSERT_OK(shell().emit("dictation:interim", {{"text", "after, newest"}}));
    ASSERT_OK(shell().emit("test:barrier", "end"));
    release.set_value();

    const std::string expected = R"(["text 2000","between","after, newest","end"])";
    EXPECT_TRUE(eventually([&] { return got() == expected; })) << "got " << got();
}

// Where the main build tree keeps it: the build directory is where the program is.
std::filesystem::path screenshot_path()
{
    return std::filesystem::path(TALVINE_BINARY).parent_path() / "e2e" / "main-window.png";
}

struct Snapshot {
    std::string error;
    int width = 0;
    int height = 0;
    // A pixel inside the page's card, and how many pixels near the top are light (the title).
    std::uint32_t card_pixel = 0;
    int light_pixels = 0;
};

void snapshot_taken(GObject* view, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<std::promise<Snapshot>> done(static_cast<std::promise<Snapshot>*>(data));
    Snapshot shot;
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!surface) {
        shot.error = error->message;
        g_error_free(error);
        done->set_value(shot);
        return;
    }
    cairo_surface_flush(surface);
    shot.width = cairo_image_surface_get_width(surface);
    shot.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    auto pixel = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(pixels + y * stride + x * 4); };
    shot.card_pixel = pixel(shot.width / 2, shot.height - 80);
    for (int y = 0; y < std::min(shot.height, 40); ++y) {
        for (int x = 0; x < shot.width; ++x) {
            if ((pixel(x, y) & 0xff) > 0xc0)
                ++shot.light_pixels;
        }
    }
    std::filesystem::create_directories(screenshot_path().parent_path());
    if (cairo_surface_write_to_png(surface, screenshot_path().c_str()) != CAIRO_STATUS_SUCCESS)
        shot.error = "cannot write " + screenshot_path().string();
    cairo_surface_destroy(surface);
    done->set_value(shot);
}

// What the main page lists, read back from its DOM; and what it lists of the core's answers at start.
std::string listed(GtkShell& shell)
{
    return shown(run_script(shell, "main", R"JS(
        const texts = [...document.querySelectorAll('.row .row-text')].map((e) => e.textContent);
        return { texts, markup: document.querySelector('.row-text b') !== null,
                 counts: [...document.querySelectorAll('.tab-count')].map((e) => e.textContent) };)JS"));
}

const std::string listed_at_start =
    R"({"counts":["2","0","0","2"],"markup":false,"texts":["<b>not bold</b>","an older clip"]})";

// The main page draws its list from the core's answers in WebKitGTK too: its own DOM, read back.
TEST_F(ShellPages, TheMainPageRendersTheListTheCoreAnswered)
{
    show_main_and_wait();
    EXPECT_TRUE(eventually([&] { return listed(shell()) == listed_at_start; })) << listed(shell());

    auto* promise = new std::promise<Snapshot>();
    auto taken = promise->get_future();
    shell().run_on_main([promise] {
        webkit_web_view_get_snapshot(find_view("main"), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                     WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, snapshot_taken, promise);
    });
    ASSERT_EQ(taken.wait_for(start_timeout), std::future_status::ready);
    const Snapshot shot = taken.get();
    ASSERT_EQ(shot.error, "");
    EXPECT_EQ(shot.width, 440);
    EXPECT_EQ(shot.height, 600);
    // The card's translucent dark background: mostly opaque, and dark.
    EXPECT_GT(shot.card_pixel >> 24, 0xc0u) << std::hex << shot.card_pixel;
    EXPECT_LT(shot.card_pixel & 0xff, 0x40u) << std::hex << shot.card_pixel;
    EXPECT_GT(shot.light_pixels, 50) << "no title drawn";
    EXPECT_TRUE(std::filesystem::exists(screenshot_path()));
}

// Kills the pages' web process and waits until a new one has loaded both pages again.
void kill_pages_and_wait_for_new_ones(GtkShell& shell)
{
    const pid_t pages = web_process();
    ASSERT_NE(pages, 0) << "no web process";
    ASSERT_EQ(::kill(pages, SIGKILL), 0);
    ASSERT_TRUE(eventually(
        [&] {
            const pid_t now = web_process();
            return now != 0 && now != pages;
        },
        page_load_timeout))
        << "no new web process";
    ASSERT_TRUE(eventually([&] { return page_loaded(shell, "overlay", "Talvine dictation"); }, page_load_timeout))
        << "the overlay page did not load again: " << view_state(shell, "overlay");
    ASSERT_TRUE(eventually([&] { return page_loaded(shell, "main", "Talvine"); }, page_load_timeout))
        << "the main page did not load again: " << view_state(shell, "main");
}

// Sends the overlay a dictation's running text until its page shows it: the page hears events
// only once it has subscribed again.
bool overlay_shows(GtkShell& shell, const std::string& text)
{
    return eventually([&] {
        (void)shell.emit("dictation:interim", {{"text", text}});
        return shown(run_script(shell, "overlay", "return document.getElementById('text').textContent;")) ==
               nlohmann::json(text).dump();
    });
}

// The shell's own console lines.
std::vector<std::string> shell_lines(const util::LogCapture& console)
{
    std::vector<std::string> lines;
    for (const util::LogLine& line : console.lines())
        if (line.tag == "talvine/desktop")
            lines.push_back(line.text);
    return lines;
}

const std::string reloading = "the pages' web process crashed: loading the pages again";

// The web process both pages share ends as the kernel's OOM killer ends it: both pages load again
// in one new process, the main page asks the core for its list as at start, the overlay hears a
// dictation, and one line says what happened.
TEST_F(ShellPages, WhenTheWebProcessIsKilledBothPagesLoadAgainInANewOneAndReadTheirState)
{
    const util::LogCapture console;
    show_main_and_wait();
    ASSERT_TRUE(eventually([&] { return listed(shell()) == listed_at_start; })) << listed(shell());

    kill_pages_and_wait_for_new_ones(shell());
    EXPECT_TRUE(eventually([&] { return listed(shell()) == listed_at_start; })) << listed(shell());
    EXPECT_TRUE(overlay_shows(shell(), "after the crash"));
    EXPECT_EQ(web_processes(), 1);
    EXPECT_EQ(shell_lines(console), std::vector<std::string>{reloading});
    EXPECT_EQ(contract::visibility(shell(), "main"), "visible");
}

// On a loaded machine WebKit can drop a hidden page's committed document with no crash said, and
// leave its view with no address and no load; an end of the web process that the shell hears only
// as asked for leaves the views so too. The pages load again, in one new web process.
TEST_F(ShellPages, PagesLeftWithNoDocumentAndNoCrashSaidLoadAgain)
{
    show_main_and_wait();
    const pid_t pages = web_process();
    ASSERT_NE(pages, 0) << "no web process";
    shell().run_on_main([] { webkit_web_view_terminate_web_process(find_view("overlay")); });
    ASSERT_TRUE(eventually([&] { return web_process() != pages; })) << "the web process did not end";
    EXPECT_TRUE(eventually([&] { return page_loaded(shell(), "overlay", "Talvine dictation"); }, page_load_timeout))
        << "the overlay page did not load again: " << view_state(shell(), "overlay");
    EXPECT_TRUE(eventually([&] { return page_loaded(shell(), "main", "Talvine"); }, page_load_timeout))
        << "the main page did not load again: " << view_state(shell(), "main");
    EXPECT_TRUE(overlay_shows(shell(), "after the end"));
    EXPECT_EQ(web_processes(), 1);
}

// The ends are timed on the shell's clock: ends a minute apart are each followed by a reload, and
// only the third end within one minute leaves the pages as they are, said once.
// The clock is made before the shell that keeps it, as a base's is.
struct HandClock {
    util::ManualClock clock;
};

class PagesOnAHandClock : private HandClock, public ShellPages {
protected:
    PagesOnAHandClock()
        : ShellPages(HandClock::clock)
    {
    }

    using HandClock::clock;
};

TEST_F(PagesOnAHandClock, ThreeEndsWithinAMinuteStopTheReloadingAndSaySoOnce)
{
    const util::LogCapture console;
    show_main_and_wait();
    kill_pages_and_wait_for_new_ones(shell());
    clock.advance(std::chrono::seconds(61));
    kill_pages_and_wait_for_new_ones(shell());
    clock.advance(std::chrono::seconds(30));
    // The first end is over a minute ago: this is the second within one.
    kill_pages_and_wait_for_new_ones(shell());
    EXPECT_EQ(shell_lines(console), (std::vector<std::string>{reloading, reloading, reloading}));

    const pid_t pages = web_process();
    ASSERT_NE(pages, 0);
    ASSERT_EQ(::kill(pages, SIGKILL), 0);
    const std::string given_up =
        "the pages' web process crashed, its third end within a minute: the pages are not loaded again";
    EXPECT_TRUE(console.wait_for_line(given_up, start_timeout));
    EXPECT_TRUE(eventually([] { return web_processes() == 0; }));
    EXPECT_FALSE(page_loaded(shell(), "main", "Talvine"));
    EXPECT_EQ(shell_lines(console), (std::vector<std::string>{reloading, reloading, reloading, given_up}));
}

// The icon name the tray item tells a host over D-Bus, as a StatusNotifier host reads it.
std::string tray_icon_name(const std::string& id)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return "(no bus)";
    std::string path = "/org/ayatana/NotificationItem/" + id;
    std::ranges::replace(path, '-', '_');
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, g_dbus_connection_get_unique_name(bus), path.c_str(),
                                                  "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "IconName"),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        std::string text = std::string("(") + error->message + ")";
        g_error_free(error);
        return text;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string name = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return name;
}

config::RgbaImage tray_image()
{
    config::RgbaImage image{72, 88, std::vector<std::uint8_t>(72 * 88 * 4, 0)};
    for (std::size_t i = 3; i < image.rgba.size(); i += 8)
        image.rgba[i] = 0xff;
    return image;
}

// Main thread only: the menu item of any menu with that label.
GtkMenuItem* find_menu_item(GtkWidget* widget, std::string_view label)
{
    if (GTK_IS_MENU_ITEM(widget)) {
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        if (text && text == label)
            return GTK_MENU_ITEM(widget);
    }
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkMenuItem* found = nullptr;
    for (GList* child = children; child && !found; child = child->next)
        found = find_menu_item(GTK_WIDGET(child->data), label);
    g_list_free(children);
    return found;
}

bool click_menu_item(GtkShell& shell, std::string label)
{
    bool clicked = false;
    run_on_main_sync(shell, [&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* item = all; item && !clicked; item = item->next) {
            if (GtkMenuItem* menu_item = find_menu_item(GTK_WIDGET(item->data), label)) {
                gtk_menu_item_activate(menu_item);
                clicked = true;
            }
        }
        g_list_free(all);
    });
    return clicked;
}

TEST_F(ShellPages, TheTrayShowsItsIconAndMenuAndReportsClicks)
{
    auto clicks = util::channel<std::string>();
    TrayIconSpec tray{.id = "talvine-tray",
                      .icon = tray_image(),
                      .icon_as_template = true,
                      .menu = {{MenuItem{"open", "Open Talvine"}, MenuSeparator{}, MenuItem{"quit", "Quit"}}},
                      .menu_on_left_click = true,
                      .on_menu_event = [sender = clicks.sender](const AppHandle& app, const std::string& id) {
                          (void)sender.send(id + (app ? " with app" : " without app"));
                      }};
    ASSERT_OK(shell().create_tray(tray));
    EXPECT_TRUE(shell().has_tray("talvine-tray"));
    EXPECT_FALSE(shell().has_tray("other"));
    EXPECT_EQ(shell().tray_rect("talvine-tray"), std::nullopt);
    const auto twice = shell().create_tray(tray);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message, "tray already exists: talvine-tray");

    // The template's two variants: its dark glyph for light panels, the glyph in white for dark ones.
    std::vector<std::filesystem::path> dirs;
    for (const auto& entry : std::filesystem::directory_iterator(session.runtime_dir()))
        if (entry.path().filename().string().starts_with("talvine-tray-"))
            dirs.push_back(entry.path());
    ASSERT_EQ(dirs.size(), 1u);
    const config::RgbaImage given = tray_image();
    for (const auto& [variant, colour] : {std::pair{"dark", 0x00}, std::pair{"light", 0xff}}) {
        const std::filesystem::path file = dirs[0] / (std::string("talvine-tray-icon-") + variant + ".png");
        GdkPixbuf* written = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        ASSERT_NE(written, nullptr) << file;
        ASSERT_EQ(gdk_pixbuf_get_width(written), 72);
        ASSERT_EQ(gdk_pixbuf_get_height(written), 88);
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(written));
        const guchar* pixels = gdk_pixbuf_get_pixels(written);
        const int stride = gdk_pixbuf_get_rowstride(written);
        std::size_t wrong = 0;
        for (std::size_t y = 0; y < 88; ++y)
            for (std::size_t x = 0; x < 72; ++x) {
                const guchar* pixel = pixels + y * static_cast<std::size_t>(stride) + x * 4;
                const std::uint8_t alpha = given.rgba[(y * 72 + x) * 4 + 3];
                wrong += pixel[3] != alpha ||
                         (alpha != 0 && (pixel[0] != colour || pixel[1] != colour || pixel[2] != colour));
            }
        EXPECT_EQ(wrong, 0u) << variant;
        g_object_unref(written);
    }

    // The one a host shows follows the theme: Adwaita's panels are light, its dark variant's dark.
    EXPECT_TRUE(eventually([] { return tray_icon_name("talvine-tray") == "talvine-tray-icon-dark"; }))
        << tray_icon_name("talvine-tray");
    run_on_main_sync(
        shell(), [] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr); });
    EXPECT_TRUE(eventually([] { return tray_icon_name("talvine-tray") == "talvine-tray-icon-light"; }))
        << tray_icon_name("talvine-tray");
    run_on_main_sync(
        shell(), [] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr); });

    ASSERT_TRUE(click_menu_item(shell(), "Open Talvine"));
    EXPECT_EQ(clicks.receiver.recv_for(start_timeout).value_or("(no click)"), "open with app");

    ASSERT_OK(shell().set_tray_menu("talvine-tray", {{MenuItem{"sign_in", "Sign in…"}}}));
    ASSERT_TRUE(click_menu_item(shell(), "Sign in…"));
    EXPECT_EQ(clicks.receiver.recv_for(start_timeout).value_or("(no click)"), "sign_in with app");
    const auto unknown = shell().set_tray_menu("other", {});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message, "tray not found: other");

    TrayIconSpec broken = tray;
    broken.id = "broken";
    broken.icon.rgba.pop_back();
    EXPECT_FALSE(shell().create_tray(broken).has_value());
    EXPECT_FALSE(shell().has_tray("broken"));
}

TEST_F(ShellPages, APanelLosingTheFocusIsToldSoOnTheMainThread)
{
    GtkPanels panels(loop.shared_shell());
    std::atomic<int> resigned = 0;
    std::atomic<bool> off_main = false;
    ASSERT_OK(panels.make_panel("main", [&] {
        if (!shell().on_main_thread())
            off_main = true;
        ++resigned;
    }));
    EXPECT_TRUE(panels.is_panel("main"));
    EXPECT_FALSE(panels.is_panel("overlay"));
    const auto unknown = panels.make_panel("nope", [] {});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "window not found: nope");

    const XClient x = require(XClient::open(session.display()), "an X client");
    auto main_window = [&]() -> std::optional<TopLevel> {
        for (const TopLevel& window : top_levels(x.display()))
            if (window.role == "main")
                return window;
        return std::nullopt;
    };
    show_main_and_wait();
    ASSERT_TRUE(eventually([&] { return main_window() && main_window()->mapped; }));
    XSetInputFocus(x.display(), main_window()->id, RevertToParent, CurrentTime);
    XSync(x.display(), False);
    auto has_focus = [&] {
        bool focused = false;
        run_on_main_sync(shell(), [&] { focused = gtk_window_has_toplevel_focus(find_window("main")); });
        return focused;
    };
    ASSERT_TRUE(eventually(has_focus)) << "main never had the focus";
    EXPECT_EQ(resigned.load(), 0);

    // Another application takes the focus.
    auto other = require(FocusedWindow::open(session.display()), "another window");
    EXPECT_TRUE(eventually([&] { return resigned.load() >= 1; }));
    EXPECT_FALSE(off_main.load());

    ASSERT_OK(panels.order_out("main"));
    EXPECT_EQ(contract::visibility(shell(), "main"), "hidden");
}

// Runs after every idle job the main loop already holds, such as the check of a focus loss.
void after_pending_idle_jobs()
{
    auto* done = new std::promise<void>();
    auto finished = done->get_future();
    g_idle_add(
        [](gpointer data) {
            static_cast<std::promise<void>*>(data)->set_value();
            delete static_cast<std::promise<void>*>(data);
            return G_SOURCE_REMOVE;
        },
        done);
    ASSERT_EQ(finished.wait_for(start_timeout), std::future_status::ready);
}

TEST_F(ShellPages, AHotkeyHeldDownIsNoLossOfThePanelsFocusButAnotherWindowTakingItIs)
{
    GtkPanels panels(loop.shared_shell());
    std::atomic<int> resigned = 0;
    ASSERT_OK(panels.make_panel("main", [&] { ++resigned; }));
    const XClient x = require(XClient::open(session.display()), "an X client");
    Display* d = x.display();
    show_main_focused(d);
    auto has_focus = [&] {
        bool focused = false;
        run_on_main_sync(shell(), [&] { focused = gtk_window_has_toplevel_focus(find_window("main")); });
        return focused;
    };
    ASSERT_TRUE(eventually(has_focus)) << "main never had the focus";

    // Another program's hotkey, held: its key grab takes the keyboard while the focus stays put.
    XGrabKey(d, XKeysymToKeycode(d, XK_v), Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    x.chord_down(modifier::alt, XK_v);
    ASSERT_TRUE(eventually([&] { return !has_focus(); })) << "the grab never took the keyboard";
    after_pending_idle_jobs();
    EXPECT_EQ(resigned.load(), 0);
    EXPECT_EQ(contract::visibility(shell(), "main"), "visible");

    // While it is still held, another window takes the focus: that is a loss.
    auto other = require(FocusedWindow::open(session.display()), "another window");
    EXPECT_TRUE(eventually([&] { return resigned.load() >= 1; }));
    x.chord_up(modifier::alt, XK_v);
}

// Whether a client other than this one holds the keyboard with an active grab.
bool keyboard_held_elsewhere(Display* display)
{
    const int status =
        XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess)
        XUngrabKeyboard(display, CurrentTime);
    XSync(display, False);
    return status == AlreadyGrabbed;
}

// The stage of a restart test's own process, which the restart starts again, and the file where
// each stage writes what it saw.
constexpr const char* restart_stage = "TALVINE_E2E_RESTART_STAGE";
constexpr const char* restart_record = "TALVINE_E2E_RESTART_RECORD";

void record_line(const char* record, std::string_view line)
{
    std::ofstream(record, std::ios::app) << line << "\n";
}

// A restart (after an installed update) ends the loop and runs the program's end step, which
// checkpoints and closes its store and hands its clipboard over, on the main thread; only then is
// the process replaced by a new start of the same program and arguments.
TEST(ShellRestart, TheProgramsEndStepRunsBeforeTheNewStart)
{
    const char* stage = std::getenv(restart_stage);
    const char* record = std::getenv(restart_record);
    if (stage && std::string_view(stage) == "again") {
        record_line(record, "a new start");
        return;
    }
    if (stage && std::string_view(stage) == "first") {
        ASSERT_EQ(::setenv(restart_stage, "again", 1), 0);
        const std::shared_ptr<GtkShell> shell =
            require(GtkShell::create(updates::minisign_check, util::system_clock()), "the shell");
        Platform platform;
        platform.shell = shell;
        const auto app = std::make_shared<const Platform>(std::move(platform));
        AppSpec spec;
        spec.setup = [&](const AppHandle&) -> std::expected<void, std::string> {
            shell->restart();
            return {};
        };
        spec.at_end = [&] {
            record_line(record,
                        shell->on_main_thread() ? "the end step, on the main thread" : "the end step, elsewhere");
        };
        const auto status = shell->run(std::move(spec), app);
        ADD_FAILURE() << "run answered instead of starting again: "
                      << (status ? std::to_string(*status) : status.error().message);
        return;
    }
    const DesktopSession session;
    const TempDir dir("restart");
    const std::filesystem::path file = dir.path() / "record";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    Child own = require(Child::start(Launch{.argv = {"/proc/self/exe", filter},
                                            .env = {{restart_stage, "first"}, {restart_record, file.string()}}}),
                        "the test's own process");
    EXPECT_EQ(require(own.wait(run_timeout), "its end"), 0) << "its output is above";
    std::ifstream in(file);
    std::stringstream lines;
    lines << in.rdbuf();
    EXPECT_EQ(lines.str(), "the end step, on the main thread\na new start\n");
}

// The Settings sheet's row of the read hotkey.
const std::string read_row = "document.querySelectorAll('.hotkey-card')[2]";

// Opens the Settings sheet of the shown main page and starts the read row's capture, until the
// main window holds the keyboard as another client on display d sees it.
void start_read_row_capture(GtkShell& shell, Display* d)
{
    ASSERT_EQ(shown(run_script(shell, "main", "document.querySelector('.gear').click(); return true;")), "true");
    ASSERT_TRUE(eventually([&] {
        return shown(run_script(shell, "main", "return document.querySelector('.settings .hotkey-card') !== null;")) ==
               "true";
    }));
    ASSERT_EQ(shown(run_script(shell, "main", read_row + ".querySelector('.combo-chip').click(); return true;")),
              "true");
    ASSERT_TRUE(eventually([&] { return keyboard_held_elsewhere(d); }, 5s)) << "the capture never held the keyboard";
}

bool read_row_captures(GtkShell& shell)
{
    return shown(run_script(shell, "main",
                            "return " + read_row + ".querySelector('.combo-chip').classList.contains('capturing');")) ==
           "true";
}

// Another program holds Alt+Q with a key grab, which would take the press from the page; while a
// row captures, the main window holds the keyboard, so the page sees the combo and the core's
// refusal appears under the row. Escape ends the capture and lets the keyboard go.
TEST_F(ShellPages, TheSettingsSheetCapturesAComboAnotherProgramHoldsAndShowsTheRefusal)
{
    const XClient other = require(XClient::open(session.display()), "another program");
    Display* d = other.display();
    XGrabKey(d, XKeysymToKeycode(d, XK_q), Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    auto post_to_main = [shell = loop.shared_shell()](std::function<void()> job) {
        shell->run_on_main(std::move(job));
    };
    Platform desktop = *loop.app();
    desktop.shortcuts = require(X11Shortcuts::create(session.display(), std::move(post_to_main), util::system_clock()),
                                "the shortcuts");
    hotkeys_app = std::make_shared<const Platform>(std::move(desktop));
    std::vector<hotkeys::Binding> defaults;
    for (const hotkeys::Action action :
         {hotkeys::Action::Popup, hotkeys::Action::Dictate, hotkeys::Action::Read, hotkeys::Action::Stop})
        defaults.push_back(hotkeys::default_binding(action));
    ASSERT_OK(hotkeys::register_all(hotkeys_app, defaults));

    // The program's main window is a panel that hides when it loses the focus.
    GtkPanels panels(loop.shared_shell());
    std::atomic<int> resigned = 0;
    ASSERT_OK(panels.make_panel("main", [&] { ++resigned; }));
    show_main_focused(d);

    start_read_row_capture(shell(), d);

    other.chord_down(modifier::alt, XK_q);
    other.chord_up(modifier::alt, XK_q);
    const std::string row =
        "const row = " + read_row +
        ";\nreturn [row.querySelector('.combo-chip').textContent, row.querySelector('.row-error').textContent];";
    const std::string refused =
        nlohmann::json::array(
            {"press combo\u2026", "OS rejected combo: alt+KeyQ is already taken by another application"})
            .dump();
    EXPECT_TRUE(eventually([&] { return shown(run_script(shell(), "main", row)) == refused; }, 10s))
        << shown(run_script(shell(), "main", row));
    EXPECT_EQ(hotkeys::action_for(hotkeys::modifier::alt, *hotkeys::key_code("KeyR")), hotkeys::Action::Read);

    other.key(XK_Escape, true);
    other.key(XK_Escape, false);
    EXPECT_TRUE(eventually([&] { return !keyboard_held_elsewhere(d); })) << "the keyboard was not let go";
    EXPECT_FALSE(read_row_captures(shell()));
    after_pending_idle_jobs();
    EXPECT_EQ(resigned.load(), 0) << "holding the keyboard counted as a loss of the focus";
    EXPECT_EQ(contract::visibility(shell(), "main"), "visible");
}

// Whether the next key press on display d, within a few seconds, is of keysym.
bool next_press_is(Display* d, KeySym keysym)
{
    while (const auto event = next_event(d, 5s)) {
        if (event->type == KeyPress)
            return XLookupKeysym(const_cast<XKeyEvent*>(&event->xkey), 0) == keysym;
    }
    return false;
}

// What ends a capture before the page can: its web process dies, or its window hides.
enum class CaptureCut { WebProcessKilled, WindowHidden };

class CutCapture : public ShellPages, public ::testing::WithParamInterface<CaptureCut> {};

// The shell itself lets the keyboard go, so the desktop's hotkeys (passive grabs, which an active
// grab of another client starves) work again.
TEST_P(CutCapture, TheShellLetsTheKeyboardGoAndAnotherProgramsHotkeyWorksAgain)
{
    const XClient other = require(XClient::open(session.display()), "another program");
    Display* d = other.display();
    XGrabKey(d, XKeysymToKeycode(d, XK_q), Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    show_main_focused(d);
    start_read_row_capture(shell(), d);

    switch (GetParam()) {
    case CaptureCut::WebProcessKilled: {
        const pid_t pages = web_process();
        ASSERT_NE(pages, 0) << "no web process";
        ASSERT_EQ(::kill(pages, SIGKILL), 0);
        break;
    }
    case CaptureCut::WindowHidden:
        ASSERT_OK(shell().hide_window("main"));
        break;
    }
    EXPECT_TRUE(eventually([&] { return !keyboard_held_elsewhere(d); })) << "the keyboard is still held";
    other.chord_down(modifier::alt, XK_q);
    EXPECT_TRUE(next_press_is(d, XK_q)) << "the other program's hotkey did not fire";
    other.chord_up(modifier::alt, XK_q);
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutCapture, ::testing::Values(CaptureCut::WebProcessKilled, CaptureCut::WindowHidden),
                         [](const ::testing::TestParamInfo<CaptureCut>& info) {
                             return info.param == CaptureCut::WebProcessKilled ? "WebProcessKilled" : "WindowHidden";
                         });

// A key press renews the hold; ten seconds without one end it. The capture itself goes on in the
// page, as it does whenever the keyboard cannot be held.
TEST_F(ShellPages, ACaptureLeftAloneGivesTheKeyboardBackAfterTenQuietSeconds)
{
    const XClient other = require(XClient::open(session.display()), "another program");
    Display* d = other.display();
    show_main_focused(d);
    start_read_row_capture(shell(), d);
    const auto quiet = GtkShell::keyboard_quiet_limit;

    std::this_thread::sleep_for(quiet * 6 / 10);
    // Read before the press is sent, since the shell may hear it before the call returns: its ten
    // seconds start no earlier than this.
    const auto pressed = std::chrono::steady_clock::now();
    // A modifier alone: the page ignores it and keeps capturing.
    other.key(XK_Shift_L, true);
    other.key(XK_Shift_L, false);
    std::this_thread::sleep_until(pressed + quiet * 6 / 10);
    EXPECT_TRUE(keyboard_held_elsewhere(d)) << "the press did not renew the hold";
    EXPECT_TRUE(eventually([&] { return !keyboard_held_elsewhere(d); }, quiet)) << "the keyboard is still held";
    EXPECT_GE(std::chrono::steady_clock::now() - pressed, quiet);
    EXPECT_TRUE(read_row_captures(shell()));
    EXPECT_EQ(contract::visibility(shell(), "main"), "visible");
}

// While the main window holds the keyboard GTK hears nothing of the focus moving: the shell
// watches it itself, so a click into another window ends the hold and the panel hides as it
// always does when it loses the focus.
TEST_F(ShellPages, AClickIntoAnotherWindowDuringACaptureLetsTheKeyboardGoAndHidesThePanel)
{
    const XClient other = require(XClient::open(session.display()), "another program");
    Display* d = other.display();
    // Mapped before the panel shows, right of where the panel goes.
    const Window elsewhere = XCreateSimpleWindow(d, DefaultRootWindow(d), 500, 100, 250, 200, 0, 0, 0xffffff);
    XSizeHints place{};
    place.flags = USPosition | USSize;
    place.x = 500;
    place.y = 100;
    place.width = 250;
    place.height = 200;
    XSetWMNormalHints(d, elsewhere, &place);
    XMapWindow(d, elsewhere);
    XSync(d, False);
    ASSERT_TRUE(eventually([&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(d, elsewhere, &attributes) && attributes.map_state == IsViewable;
    }));

    GtkPanels panels(loop.shared_shell());
    std::atomic<int> resigned = 0;
    ASSERT_OK(panels.make_panel("main", [&] {
        ++resigned;
        (void)shell().hide_window("main");
    }));
    ASSERT_OK(shell().set_window_position("main", {0, 0}));
    show_main_focused(d);
    start_read_row_capture(shell(), d);
    after_pending_idle_jobs();
    ASSERT_EQ(resigned.load(), 0);

    int left = 0;
    int top = 0;
    Window child = 0;
    XTranslateCoordinates(d, elsewhere, DefaultRootWindow(d), 125, 100, &left, &top, &child);
    other.click(left, top);
    // A bare server has no window manager to move the focus on a click: done as one would.
    if (!session.has_window_manager()) {
        XSetInputFocus(d, elsewhere, RevertToParent, CurrentTime);
        XSync(d, False);
    }
    EXPECT_TRUE(eventually([&] { return !keyboard_held_elsewhere(d); })) << "the keyboard is still held";
    EXPECT_TRUE(eventually([&] { return resigned.load() >= 1; })) << "the panel was not told it lost the focus";
    EXPECT_EQ(contract::visibility(shell(), "main"), "hidden");
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e

namespace talvine::platform::linux_desktop::e2e {
namespace {

// What the screen shows of a window, as 0xRRGGBB pixels row by row, read from the root window
// (the part of the window on the screen; coordinates stay the window's own).
struct ScreenShot {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    [[nodiscard]] std::uint32_t at(int wx, int wy) const
    {
        return pixels[static_cast<std::size_t>(wy - y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(wx - x)];
    }
};

std::optional<ScreenShot> screen_shot(Display* display, Window window)
{
    XSync(display, False);
    XWindowAttributes window_attributes;
    XWindowAttributes root_attributes;
    if (!XGetWindowAttributes(display, window, &window_attributes) ||
        !XGetWindowAttributes(display, window_attributes.root, &root_attributes))
        return std::nullopt;
    int left = 0;
    int top = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, window_attributes.root, 0, 0, &left, &top, &child);
    ScreenShot shot;
    shot.x = std::max(0, -left);
    shot.y = std::max(0, -top);
    shot.width = std::min(window_attributes.width, root_attributes.width - left) - shot.x;
    shot.height = std::min(window_attributes.height, root_attributes.height - top) - shot.y;
    if (shot.width <= 0 || shot.height <= 0)
        return std::nullopt;
    XImage* image =
        XGetImage(display, window_attributes.root, left + shot.x, top + shot.y, static_cast<unsigned>(shot.width),
                  static_cast<unsigned>(shot.height), AllPlanes, ZPixmap);
    if (!image)
        return std::nullopt;
    shot.pixels.reserve(static_cast<std::size_t>(shot.width) * static_cast<std::size_t>(shot.height));
    for (int row = 0; row < shot.height; ++row) {
        for (int column = 0; column < shot.width; ++column)
            shot.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xffffff));
    }
    XDestroyImage(image);
    return shot;
}

struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    [[nodiscard]] bool holds(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

std::vector<Box> boxes_of(const nlohmann::json& rects)
{
    std::vector<Box> boxes;
    for (const auto& rect : rects)
        boxes.push_back({rect[0].get<int>(), rect[1].get<int>(), rect[2].get<int>(), rect[3].get<int>()});
    return boxes;
}

// Pixels of one colour but for a blend of a few per cent: the same pixel of old text faded
// under a new translucent card differs from the card by more than this.
bool near(std::uint32_t a, std::uint32_t b)
{
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 4)
            return false;
    }
    return true;
}

// A colour laid at the opacity given over another, as a compositor lays a translucent pixel.
std::uint32_t blend(std::uint32_t over, std::uint32_t under, double alpha)
{
    std::uint32_t colour = 0;
    for (int shift : {0, 8, 16}) {
        const double mixed = alpha * ((over >> shift) & 0xff) + (1 - alpha) * ((under >> shift) & 0xff);
        colour |= static_cast<std::uint32_t>(std::lround(mixed)) << shift;
    }
    return colour;
}

// The points of the area inside the boxes and outside those left out where unlike(x, y) holds.
template <class Unlike>
int points_where(const Box& area, const std::vector<Box>& boxes, const std::vector<Box>& except, Unlike unlike)
{
    int count = 0;
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            const auto holds = [&](const Box& box) { return box.holds(x, y); };
            if (std::ranges::any_of(boxes, holds) && !std::ranges::any_of(except, holds) && unlike(x, y))
                ++count;
        }
    }
    return count;
}

// The pixels of a shot inside the boxes and outside those left out where unlike(x, y) holds.
template <class Unlike>
int pixels_where(const ScreenShot& shot, const std::vector<Box>& boxes, const std::vector<Box>& except, Unlike unlike)
{
    return points_where({shot.x, shot.y, shot.x + shot.width, shot.y + shot.height}, boxes, except, unlike);
}

// The pixels inside the boxes, outside those left out, that differ from the colour given.
int pixels_unlike(const ScreenShot& shot, const std::vector<Box>& boxes, const std::vector<Box>& except,
                  std::uint32_t colour)
{
    return pixels_where(shot, boxes, except, [&](int x, int y) { return !near(shot.at(x, y), colour); });
}

// The pixels inside the boxes, outside those left out, where two shots of one window differ.
int pixels_changed(const ScreenShot& before, const ScreenShot& after, const std::vector<Box>& boxes,
                   const std::vector<Box>& except)
{
    return pixels_where(after, boxes, except, [&](int x, int y) { return !near(before.at(x, y), after.at(x, y)); });
}

Box grown(const Box& box, int by)
{
    return {box.left - by, box.top - by, box.right + by, box.bottom + by};
}

Window window_with_role(Display* display, const std::string& role)
{
    for (const TopLevel& window : top_levels(display)) {
        if (window.role == role && window.mapped)
            return window.id;
    }
    return 0;
}

// The boxes of the elements a selector finds, in window points, once the page has drawn a frame
// with what it holds now.
std::string boxes_of_script(const std::string& selector)
{
    return R"JS(
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return [...document.querySelectorAll(')JS" +
           selector + R"JS(')].map((element) => {
            const r = element.getBoundingClientRect();
            return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)];
        });)JS";
}

// Under metacity with its compositor as given: "none", as openbox, i3 or metacity without its
// own draw, or "xrender", as most users' desktops are.
class ManagedPages : public ShellPages {
protected:
    explicit ManagedPages(const std::string& compositor)
        : x(require(XClient::open(session.display()), "an X client"))
        , window_manager(start_window_manager(compositor))
    {
        Display* d = x.display();
        // The pointer away from the windows, so nothing under it is drawn hovered.
        XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, 790, 590);
        // A desktop in a colour of its own beneath every window, told apart from anything the
        // windows draw; it shows through where they are transparent.
        XSetWindowAttributes attributes{};
        attributes.background_pixel = desktop;
        backdrop =
            XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, DefaultScreen(d))),
                          static_cast<unsigned>(DisplayHeight(d, DefaultScreen(d))), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel, &attributes);
        Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        XChangeProperty(d, backdrop, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&type), 1);
        XMapWindow(d, backdrop);
        XSync(d, False);
        (void)eventually([&] {
            XWindowAttributes now{};
            return XGetWindowAttributes(d, backdrop, &now) && now.map_state == IsViewable;
        });
    }

    ~ManagedPages() override
    {
        XDestroyWindow(x.display(), backdrop);
        XSync(x.display(), False);
    }

    // Replaces the display's window manager with metacity and its compositor as given, and waits
    // until it manages the display, its compositor (or none) holds the screen and the shell has
    // heard of it. A compositor that goes hands the screen over through a moment of none: had the
    // shell heard of that only later, it would draw its windows for no compositor under the new one.
    Child start_window_manager(const std::string& compositor)
    {
        const Window previous = x.owner("WM_S0");
        const Window previous_compositor = x.owner("_NET_WM_CM_S0");
        // metacity stores its compositor option as a setting: on a bus without dconf the write
        // fails and the default compositor comes back, so its settings stay in memory.
        Child child = require(Child::start(Launch{.argv = {"metacity", "--replace", "--compositor=" + compositor},
                                                  .env = {{"GSETTINGS_BACKEND", "memory"}}}),
                              "metacity");
        if (!x.wait_for_owner("WM_S0", previous, start_timeout))
            throw std::runtime_error("metacity never managed the display");
        const bool held = compositor == "none"
                              ? eventually([&] { return x.owner("_NET_WM_CM_S0") == 0; }, start_timeout)
                              : x.wait_for_owner("_NET_WM_CM_S0", previous_compositor, start_timeout);
        if (!held)
            throw std::runtime_error("metacity's compositor never took the screen as asked");
        shell_caught_up();
        return child;
    }

    // Waits until the shell has handled every X event the server sent it so far: a property of
    // the main window changed on this connection reaches it after them.
    void shell_caught_up()
    {
        Display* d = x.display();
        const Atom marker = XInternAtom(d, "TALVINE_TEST_MARKER", False);
        std::atomic<bool> seen = false;
        Window main = 0;
        gulong handler = 0;
        const auto on_property = +[](GtkWidget*, GdkEventProperty* event, gpointer data) -> gboolean {
            auto* watch = static_cast<std::pair<Atom, std::atomic<bool>*>*>(data);
            if (gdk_x11_atom_to_xatom(event->atom) == watch->first)
                *watch->second = true;
            return FALSE;
        };
        std::pair<Atom, std::atomic<bool>*> watch{marker, &seen};
        run_on_main_sync(shell(), [&] {
            GtkWidget* window = GTK_WIDGET(find_window("main"));
            gtk_widget_add_events(window, GDK_PROPERTY_CHANGE_MASK);
            handler = g_signal_connect(window, "property-notify-event", G_CALLBACK(on_property), &watch);
            main = GDK_WINDOW_XID(gtk_widget_get_window(window));
        });
        const long value = 1;
        XChangeProperty(d, main, marker, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(d, False);
        const bool heard = eventually([&] { return seen.load(); }, start_timeout);
        run_on_main_sync(shell(), [&] { g_signal_handler_disconnect(find_window("main"), handler); });
        if (!heard)
            throw std::runtime_error("the shell never heard of a property change");
    }

    bool composited()
    {
        bool composited = true;
        run_on_main_sync(shell(), [&] { composited = gdk_screen_is_composited(gdk_screen_get_default()); });
        return composited;
    }

    double background_alpha()
    {
        GdkRGBA colour{};
        run_on_main_sync(shell(), [&] { webkit_web_view_get_background_color(find_view("main"), &colour); });
        return colour.alpha;
    }

    // What the screen shows of a window once it has stopped changing there, but for the boxes
    // left out (a caret that blinks, a dot that pulses).
    std::optional<ScreenShot> settled_shot(const std::string& role, const std::vector<Box>& moving = {})
    {
        std::optional<ScreenShot> last;
        for (int tries = 0; tries < 50; ++tries) {
            std::this_thread::sleep_for(100ms);
            const Window window = window_with_role(x.display(), role);
            auto shot = window ? screen_shot(x.display(), window) : std::nullopt;
            if (!shot)
                continue;
            const std::vector<Box> whole = {{shot->x, shot->y, shot->x + shot->width, shot->y + shot->height}};
            if (last && last->width == shot->width && last->height == shot->height &&
                pixels_changed(*last, *shot, whole, moving) == 0)
                return shot;
            last = std::move(shot);
        }
        return std::nullopt;
    }

    // Hides the window and shows it again: what it then draws is drawn afresh.
    void show_again(const std::string& label)
    {
        ASSERT_OK(shell().hide_window(label));
        ASSERT_TRUE(eventually([&] { return window_with_role(x.display(), label) == 0; }));
        ASSERT_OK(shell().show_window(label));
        ASSERT_TRUE(eventually([&] { return window_with_role(x.display(), label) != 0; }));
    }

    // The Settings sheet open over eight rows and over none: what lies beneath does not read
    // through it.
    void sheet_hides_the_list(const std::string& name);
    // The Voice drop-down of the Settings sheet, closed and open: dark, its text readable on it.
    void voice_list_is_readable(const std::string& name);
    // The panel with its list and the overlay with a dictation's text, each freshly shown, as the
    // screen shows them; the shots are kept as NAME-main-WHEN.png and NAME-overlay-WHEN.png.
    // The panel and the overlay draw as before once their web process was killed.
    void pages_draw_as_before_after_a_kill(const std::string& name);
    void shoot_both_pages(const std::string& name, const std::string& when, ScreenShot& panel, ScreenShot& overlay,
                          std::vector<Box>& moving);
    // The gear's tooltip, shown while the pointer rests on it, goes when a click there opens the
    // Settings sheet over it, and does not come back while the pointer stays.
    void the_tooltip_goes_with_the_open_sheet(const std::string& name);
    // Clicks on the overlay's window beside its pill reach the window beneath; one on the pill
    // does not.
    void clicks_beside_the_pill_reach_the_window_beneath(const std::string& name);

    // The overlay shown at the screen's corner once both pages have loaded, the main window
    // hidden; overlay becomes its X window.
    void show_the_overlay_alone(Window& overlay)
    {
        ASSERT_OK(shell().set_window_position("overlay", {0, 0}));
        show_main_and_wait();
        ASSERT_OK(shell().hide_window("main"));
        ASSERT_OK(shell().show_window("overlay"));
        ASSERT_TRUE(eventually([&] { return window_with_role(x.display(), "overlay") != 0; }));
        overlay = window_with_role(x.display(), "overlay");
    }

    // Where a point of a window is on the screen.
    std::pair<int, int> on_screen(Window window, int wx, int wy)
    {
        int sx = 0;
        int sy = 0;
        Window child = 0;
        XTranslateCoordinates(x.display(), window, DefaultRootWindow(x.display()), wx, wy, &sx, &sy, &child);
        return {sx, sy};
    }

    // Hides the window, shows it again and looks at every frame of the first second after: the
    // first the predicate finds wrong. It fails the test if the window never shows again.
    template <class Wrong>
    std::optional<ScreenShot> wrong_frame_after_showing_again(const std::string& role, Wrong wrong)
    {
        EXPECT_OK(shell().hide_window(role));
        EXPECT_TRUE(eventually([&] { return window_with_role(x.display(), role) == 0; }));
        EXPECT_OK(shell().show_window(role));
        std::optional<ScreenShot> found;
        int frames = 0;
        for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;) {
            const Window window = window_with_role(x.display(), role);
            auto shot = window ? screen_shot(x.display(), window) : std::nullopt;
            if (!shot)
                continue;
            ++frames;
            if (!found && wrong(*shot))
                found = std::move(shot);
        }
        EXPECT_GT(frames, 0) << role << " never showed again";
        return found;
    }

    static constexpr std::uint32_t desktop = 0xff00ff;
    XClient x;
    std::optional<Child> window_manager;
    Window backdrop = 0;
};

class UncompositedPages : public ManagedPages {
protected:
    UncompositedPages()
        : ManagedPages("none")
    {
    }
};

class CompositedPages : public ManagedPages {
protected:
    CompositedPages()
        : ManagedPages("xrender")
    {
    }
};

// Without a compositor the X server keeps what a transparent pixel covered: rows a search hides
// would stay on the screen. Drawn opaque, the window shows only what the page draws now.
TEST_F(UncompositedPages, AWindowWithoutACompositorIsOpaqueAndKeepsNoStalePixels)
{
    // The card's colour, rgba(20, 20, 28) drawn opaque.
    constexpr std::uint32_t card = 0x14141c;
    ASSERT_TRUE(eventually([&] { return !composited(); })) << "the screen is composited";
    ASSERT_OK(shell().set_window_position("main", {0, 0}));
    show_main_and_wait();
    const std::string rows = R"JS(
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return [...document.querySelectorAll('.row')].map((row) => {
            const r = row.getBoundingClientRect();
            return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)];
        });)JS";
    std::vector<Box> drawn;
    ASSERT_TRUE(eventually([&] {
        const auto found = run_script(shell(), "main", rows);
        if (!found || found->size() != 2)
            return false;
        drawn = boxes_of(*found);
        return true;
    })) << shown(run_script(shell(), "main", rows));
    const Window main = window_with_role(x.display(), "main");
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(eventually([&] {
        const auto shot = screen_shot(x.display(), main);
        return shot && pixels_unlike(*shot, drawn, {}, card) > 50;
    })) << "the rows were never on the screen";

    const std::string search = R"JS(
        const input = document.querySelector('.search-input');
        input.value = 'no row holds this';
        input.dispatchEvent(new Event('input'));
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const empty = document.querySelector('.empty');
        if (empty.hidden) return null;
        const range = document.createRange();
        range.selectNodeContents(empty);
        const r = range.getBoundingClientRect();
        return [[Math.floor(r.left) - 2, Math.floor(r.top) - 2, Math.ceil(r.right) + 2, Math.ceil(r.bottom) + 2]];)JS";
    const auto message = run_script(shell(), "main", search);
    ASSERT_TRUE(message && message->is_array()) << shown(message);
    const Box message_box = boxes_of(*message).front();
    int stale = -1;
    EXPECT_TRUE(eventually(
        [&] {
            const auto shot = screen_shot(x.display(), main);
            stale = shot ? pixels_unlike(*shot, drawn, {message_box}, card) : -1;
            return stale == 0;
        },
        std::chrono::seconds(5)))
        << stale << " pixels where the hidden rows were are not the card's";
    // The corners are square: the corner pixel is the card's border, as the middle of its top edge.
    const auto shot = screen_shot(x.display(), main);
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->at(0, 0), shot->at(220, 0)) << std::hex << shot->at(0, 0) << " " << shot->at(220, 0);
    EXPECT_EQ(background_alpha(), 1.0);

    // A compositor that starts later makes the windows transparent, past the card's rounded
    // corners, and one that goes opaque again.
    const auto corner = [&] {
        const auto now = screen_shot(x.display(), window_with_role(x.display(), "main"));
        return now ? now->at(0, 0) : 0;
    };
    const std::uint32_t square = shot->at(0, 0);
    window_manager.emplace(start_window_manager("xrender"));
    ASSERT_TRUE(eventually([&] { return composited(); })) << "metacity's compositor did not start";
    EXPECT_TRUE(eventually([&] { return corner() == desktop; })) << std::hex << corner();
    window_manager.emplace(start_window_manager("none"));
    ASSERT_TRUE(eventually([&] { return !composited(); }));
    EXPECT_TRUE(eventually([&] { return corner() == square; })) << std::hex << corner();
    EXPECT_EQ(background_alpha(), 1.0);
}

// A shot kept as a PNG beside the pages' screenshots, to be looked at.
void keep(const ScreenShot& shot, const std::string& name)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, shot.width, shot.height);
    cairo_surface_flush(surface);
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < shot.height; ++y) {
        for (int x = 0; x < shot.width; ++x)
            std::memcpy(pixels + y * stride + x * 4,
                        &shot.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(shot.width) +
                                     static_cast<std::size_t>(x)],
                        4);
    }
    cairo_surface_mark_dirty(surface);
    std::filesystem::create_directories(screenshot_path().parent_path());
    (void)cairo_surface_write_to_png(surface, (screenshot_path().parent_path() / name).c_str());
    cairo_surface_destroy(surface);
}

// Rows copied one after another, as the clipboard monitor announces them: eight with the two the
// page loaded. Answers their boxes.
std::vector<Box> copy_rows(GtkShell& shell)
{
    const std::int64_t now = now_ms();
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        if (!shell.emit("clipboard:new", clip_record("n" + n, "copied row " + n + " with a few more words", now - i)))
            return {};
    }
    std::vector<Box> drawn;
    (void)eventually([&] {
        const auto found = run_script(shell, "main", boxes_of_script(".row"));
        if (found && found->size() == 8)
            drawn = boxes_of(*found);
        return !drawn.empty();
    });
    return drawn;
}

// Types the query into the search box and lets the box go, as a click elsewhere would. Answers
// the box of the "searching…" indicator while it shows.
std::optional<Box> search_for(GtkShell& shell, const std::string& query)
{
    const auto indicator = run_script(shell, "main",
                                      R"JS(
        const input = document.querySelector('.search-input');
        input.value = )JS" + nlohmann::json(query).dump() +
                                          R"JS(;
        input.dispatchEvent(new Event('input'));
        input.blur();
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const r = document.querySelector('.searching').getBoundingClientRect();
        return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)];)JS");
    if (!indicator || !indicator->is_array() || indicator->size() != 4)
        return std::nullopt;
    return boxes_of(nlohmann::json::array({*indicator})).front();
}

// A search under a compositor: the rows it filtered out, their actions and the indicator leave
// nothing behind the one row left; where they were, the screen shows what a freshly shown panel
// shows there, the bare card.
TEST_F(CompositedPages, RowsASearchFiltersOutLeaveNothingBehindTheResult)
{
    ASSERT_TRUE(eventually([&] { return composited(); })) << "metacity's compositor did not start";
    EXPECT_NE(x.owner("_NET_WM_CM_S0"), 0u) << "no compositor holds the screen";
    ASSERT_OK(shell().set_window_position("main", {0, 0}));
    show_main_and_wait();
    const std::vector<Box> drawn = copy_rows(shell());
    ASSERT_EQ(drawn.size(), 8u) << shown(run_script(shell(), "main", boxes_of_script(".row")));
    const auto all_rows = settled_shot("main");
    ASSERT_TRUE(all_rows.has_value());
    keep(*all_rows, "composited-main.png");

    const auto indicator = search_for(shell(), "copied row 3");
    ASSERT_TRUE(indicator.has_value());
    ASSERT_TRUE(eventually([&] {
        return shown(run_script(shell(), "main", "return document.querySelector('.searching').hidden;")) == "true";
    })) << "the indicator never went";
    const auto kept = run_script(shell(), "main", boxes_of_script(".row"));
    ASSERT_TRUE(kept && kept->size() == 1) << shown(kept);
    const std::vector<Box> left_out = {grown(boxes_of(*kept).front(), 2)};
    std::vector<Box> where = drawn;
    where.push_back(*indicator);
    const auto filtered = settled_shot("main");
    ASSERT_TRUE(filtered.has_value());
    keep(*filtered, "composited-main-filtered.png");

    // Every frame from the moment the panel is shown again, not only the one it settles on: past
    // the card's rounded corner each shows the desktop, never a backing drawn before the page.
    const auto backing =
        wrong_frame_after_showing_again("main", [](const ScreenShot& shot) { return shot.at(0, 0) != desktop; });
    if (backing)
        keep(*backing, "composited-main-first-frames.png");
    EXPECT_FALSE(backing.has_value()) << "a frame after showing the panel again drew 0x" << std::hex
                                      << (backing ? backing->at(0, 0) : 0) << " past the card's corner";
    const auto fresh = settled_shot("main");
    ASSERT_TRUE(fresh.has_value());
    keep(*fresh, "composited-main-fresh.png");
    const std::uint32_t card = fresh->at(drawn.back().right - 4, drawn.back().bottom - 4);
    EXPECT_EQ(pixels_unlike(*fresh, drawn, left_out, card), 0) << "a freshly shown panel draws more than the card";
    EXPECT_EQ(pixels_changed(*fresh, *filtered, where, left_out), 0)
        << "where the filtered rows were the screen is not what a freshly shown panel draws";
    // The card stays translucent: the desktop shows through it as much as the card lets it, and
    // wholly past its rounded corners.
    EXPECT_TRUE(near(card, blend(0x14141c, desktop, 0.92))) << std::hex << card;
    EXPECT_EQ(fresh->at(0, 0), desktop) << std::hex << fresh->at(0, 0);
}

// How opaque each point of a window is as it draws itself now, row by row.
struct Painted {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> alpha;

    [[nodiscard]] std::uint8_t at(int x, int y) const
    {
        return alpha[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
    }
};

// What the window draws when GTK asks it for a frame, caught on an image of its own.
Painted painted(GtkShell& shell, const std::string& label)
{
    Painted out;
    run_on_main_sync(shell, [&] {
        GtkWidget* window = GTK_WIDGET(find_window(label));
        out.width = gtk_widget_get_allocated_width(window);
        out.height = gtk_widget_get_allocated_height(window);
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, out.width, out.height);
        cairo_t* cr = cairo_create(image);
        gtk_widget_draw(window, cr);
        cairo_destroy(cr);
        cairo_surface_flush(image);
        const unsigned char* pixels = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        for (int y = 0; y < out.height; ++y) {
            for (int x = 0; x < out.width; ++x) {
                std::uint32_t pixel = 0;
                std::memcpy(&pixel, pixels + y * stride + x * 4, 4);
                out.alpha.push_back(static_cast<std::uint8_t>(pixel >> 24));
            }
        }
        cairo_surface_destroy(image);
    });
    return out;
}

// The points of what a window draws outside the box that are not wholly transparent.
int drawn_outside(const Painted& painted, const Box& box)
{
    return points_where({0, 0, painted.width, painted.height}, {{0, 0, painted.width, painted.height}}, {box},
                        [&](int x, int y) { return painted.at(x, y) != 0; });
}

// The shell hears nothing more of where the window's page marks its content; false when it had
// nothing listening there.
bool hold_back_shapes(GtkShell& shell, const std::string& label)
{
    bool held = false;
    run_on_main_sync(shell, [&] {
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(find_view(label));
        const gulong handler =
            g_signal_handler_find(content, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DETAIL),
                                  g_signal_lookup("script-message-received", WEBKIT_TYPE_USER_CONTENT_MANAGER),
                                  g_quark_from_string("talvineContent"), nullptr, nullptr, nullptr);
        if (handler != 0)
            g_signal_handler_block(content, handler);
        held = handler != 0;
    });
    return held;
}

// Under a compositor a window shows its page only through the shapes its page marked last, for as
// long as new ones are late: shown again, with its page loaded again, and under a compositor that
// took over from another. The shapes are the test's own, one box in the card's middle; what the
// page marks afterwards never reaches the shell.
TEST_F(CompositedPages, AWindowDrawsNothingPastThePagesLastShapesWhileNewOnesAreLate)
{
    ASSERT_TRUE(eventually([&] { return composited(); })) << "metacity's compositor did not start";
    ASSERT_OK(shell().set_window_position("main", {0, 0}));
    show_main_and_wait();
    const Box box{100, 150, 260, 250};
    // A point antialiased at the box's edge may fall just outside it.
    const Box edges = grown(box, 1);
    const std::string mark_the_box =
        "window.webkit.messageHandlers.talvineContent.postMessage({content: [[1, 0, 0, 1, 100, 150, 160, 100, 0, 1]]});"
        "return true;";
    ASSERT_TRUE(eventually([&] {
        (void)run_script(shell(), "main", mark_the_box);
        return drawn_outside(painted(shell(), "main"), edges) == 0;
    })) << "the window never took the box as its page's shape";
    ASSERT_TRUE(hold_back_shapes(shell(), "main"));
    const auto drawn_as_marked = [&](const std::string& when) {
        const Painted now = painted(shell(), "main");
        EXPECT_EQ(drawn_outside(now, edges), 0) << when << ": the window draws past its page's last shape";
        EXPECT_GT(now.at(180, 200), 0) << when << ": the window draws nothing of its page";
    };
    const auto past_the_box = [&](const ScreenShot& shot) {
        return pixels_unlike(shot, {{shot.x, shot.y, shot.x + shot.width, shot.y + shot.height}}, {edges}, desktop);
    };

    const auto shown_again =
        wrong_frame_after_showing_again("main", [&](const ScreenShot& shot) { return past_the_box(shot) > 0; });
    if (shown_again)
        keep(*shown_again, "late-shapes-shown-again.png");
    EXPECT_FALSE(shown_again.has_value()) << (shown_again ? past_the_box(*shown_again) : 0)
                                          << " points past the box were not the desktop in a frame after showing again";
    drawn_as_marked("shown again");

    // The document loaded again starts with no shapes of its own: the window keeps the last.
    run_on_main_sync(shell(), [&] { webkit_web_view_reload(find_view("main")); });
    for (const auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;)
        ASSERT_EQ(drawn_outside(painted(shell(), "main"), edges), 0) << "the page loading again drew past the box";
    ASSERT_TRUE(eventually([&] { return page_loaded(shell(), "main", "Talvine"); })) << "the page did not load again";
    drawn_as_marked("loaded again");

    window_manager.emplace(start_window_manager("xrender"));
    ASSERT_TRUE(eventually([&] { return composited(); })) << "the new compositor did not start";
    drawn_as_marked("under a new compositor");
    const auto settled = settled_shot("main");
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(past_the_box(*settled), 0) << "under a new compositor the screen shows more than the box";
}

// Pixels of one colour but for the part given of the whole range of a channel.
bool within(std::uint32_t a, std::uint32_t b, double part)
{
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > part * 255)
            return false;
    }
    return true;
}

// Awaited in a page's script after a click or an input: the page's transitions begin, finish, and
// two frames are drawn after them, so a shot taken then shows the page at rest.
constexpr std::string_view settle_page = R"JS(
        await new Promise((resolve) => setTimeout(resolve, 400));
        await Promise.all(document.getAnimations().map((a) => a.finished));
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));)JS";

void ManagedPages::sheet_hides_the_list(const std::string& name)
{
    GtkShell& shell = this->shell();
    ASSERT_OK(shell.set_window_position("main", {0, 0}));
    show_main_and_wait();
    const std::vector<Box> drawn = copy_rows(shell);
    ASSERT_EQ(drawn.size(), 8u);
    const std::string open_sheet = util::str_cat(R"JS(
        document.querySelector('.header-button.gear').click();)JS",
                                                 settle_page, R"JS(
        return !document.querySelector('.sheet').hidden;)JS");
    const std::string close_sheet = R"JS(
        document.querySelector('.sheet .done').click();
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        return document.querySelector('.sheet').hidden;)JS";
    ASSERT_EQ(shown(run_script(shell, "main", open_sheet)), "true");
    const auto over_rows = settled_shot("main");
    ASSERT_TRUE(over_rows.has_value());
    keep(*over_rows, name + "-settings.png");
    ASSERT_EQ(shown(run_script(shell, "main", close_sheet)), "true");

    // The rows filtered out, and the search box and the message of the empty list left out.
    const auto left_out = run_script(shell, "main",
                                     util::str_cat(R"JS(
        const input = document.querySelector('.search-input');
        input.value = 'no row holds this';
        input.dispatchEvent(new Event('input'));
        input.blur();)JS",
                                                   settle_page, R"JS(
        const message = document.createRange();
        message.selectNodeContents(document.querySelector('.empty'));
        return [document.querySelector('.search').getBoundingClientRect(), message.getBoundingClientRect()].map(
            (r) => [Math.floor(r.left) - 2, Math.floor(r.top) - 2, Math.ceil(r.right) + 2, Math.ceil(r.bottom) + 2]);)JS"));
    ASSERT_TRUE(left_out && left_out->size() == 2) << shown(left_out);
    ASSERT_EQ(shown(run_script(shell, "main", "return document.querySelectorAll('.row').length;")), "0");
    ASSERT_EQ(shown(run_script(shell, "main", open_sheet)), "true");
    const auto over_none = settled_shot("main");
    ASSERT_TRUE(over_none.has_value());
    // Through the 3 % of a sheet 97 % opaque the rows stay legible where no blur is drawn: the two
    // differ by a level of rounding at most.
    const int through = pixels_where(*over_none, drawn, boxes_of(*left_out), [&](int x, int y) {
        return !within(over_rows->at(x, y), over_none->at(x, y), 0.01);
    });
    EXPECT_EQ(through, 0) << "the rows beneath read through the sheet";
}

// The relative luminance of an sRGB colour, and the contrast ratio of two, as WCAG 2 measures them.
double luminance(std::uint32_t colour)
{
    const auto linear = [&](int shift) {
        const double c = ((colour >> shift) & 0xff) / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(16) + 0.7152 * linear(8) + 0.0722 * linear(0);
}

double contrast(std::uint32_t a, std::uint32_t b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// What a piece of a shot holding text shows: its commonest colour, the background, and the
// contrast of the pixel that stands out from it most, the text's own colour.
struct Legibility {
    std::uint32_t background = 0;
    double contrast = 1;
};

Legibility legibility(const ScreenShot& shot, const Box& area)
{
    std::map<std::uint32_t, int> counts;
    for (int y = area.top; y < area.bottom; ++y)
        for (int x = area.left; x < area.right; ++x)
            ++counts[shot.at(x, y)];
    Legibility seen;
    int most = 0;
    for (const auto& [colour, count] : counts) {
        if (count > most) {
            most = count;
            seen.background = colour;
        }
    }
    for (const auto& [colour, count] : counts)
        seen.contrast = std::max(seen.contrast, contrast(colour, seen.background));
    return seen;
}

std::ostream& operator<<(std::ostream& out, const Legibility& seen)
{
    return out << "background #" << std::hex << seen.background << std::dec << ", text contrast " << seen.contrast;
}

// A background at most this luminous is dark (GTK's dark theme draws its lists at about 0.03).
constexpr double dark = 0.05;

void ManagedPages::voice_list_is_readable(const std::string& name)
{
    GtkShell& shell = this->shell();
    ASSERT_OK(shell.set_window_position("main", {0, 0}));
    show_main_and_wait();
    const auto select = run_script(shell, "main",
                                   util::str_cat(R"JS(
        document.querySelector('.header-button.gear').click();)JS",
                                                 settle_page, R"JS(
        const r = document.querySelector('.voice-select').getBoundingClientRect();
        return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)];)JS"));
    ASSERT_TRUE(select && select->is_array() && select->size() == 4) << shown(select);
    const Box box = boxes_of(nlohmann::json::array({*select})).front();
    const auto closed = settled_shot("main");
    ASSERT_TRUE(closed.has_value());
    keep(*closed, name + "-voice-closed.png");
    // The chosen voice's name, left of the arrow and inside the border.
    const Box text = {box.left + 3, box.top + 3, box.left + (box.right - box.left) * 3 / 5, box.bottom - 3};
    const Legibility face = legibility(*closed, text);
    EXPECT_LE(luminance(face.background), dark) << "the closed drop-down: " << face;
    EXPECT_GE(face.contrast, 4.5) << "the closed drop-down: " << face;

    // The list it opens is a window of its own.
    const Window main = window_with_role(x.display(), "main");
    const auto others = [&] {
        std::vector<Window> found;
        for (const TopLevel& window : top_levels(x.display()))
            if (window.mapped && window.id != main && window.id != backdrop)
                found.push_back(window.id);
        return found;
    };
    const std::vector<Window> before = others();
    x.click((box.left + box.right) / 2, (box.top + box.bottom) / 2);
    Window list = 0;
    ASSERT_TRUE(eventually([&] {
        for (Window window : others())
            if (std::ranges::find(before, window) == before.end())
                list = window;
        return list != 0;
    })) << "the drop-down opened no list";
    std::this_thread::sleep_for(500ms);
    const auto open = screen_shot(x.display(), list);
    ASSERT_TRUE(open.has_value());
    keep(*open, name + "-voice-open.png");
    const Legibility items =
        legibility(*open, {open->x + 4, open->y + 4, open->x + open->width - 4, open->y + open->height - 4});
    EXPECT_LE(luminance(items.background), dark) << "the open list: " << items;
    EXPECT_GE(items.contrast, 4.5) << "the open list: " << items;
    x.key(XK_Escape, true);
    x.key(XK_Escape, false);
}

TEST_F(CompositedPages, TheVoiceDropDownAndTheListItOpensAreDarkAndReadable)
{
    ASSERT_TRUE(eventually([&] { return composited(); })) << "metacity's compositor did not start";
    voice_list_is_readable("composited");
}

TEST_F(UncompositedPages, TheVoiceDropDownAndTheListItOpensAreDarkAndReadable)
{
    ASSERT_TRUE(eventually([&] { return !composited(); })) << "the screen is composited";
    voice_list_is_readable("uncomposited");
}

TEST_F(CompositedPages, NothingBeneathTheSettingsSheetReadsThroughIt)
{
    ASSERT_TRUE(eventually([&] { return composited(); })) << "metacity's compositor did not start";
    sheet_hides_the_list("composited");
}

TEST_F(UncompositedPages, NothingBeneathTheSettingsSheetReadsThroughIt)
{
    ASSERT_TRUE(eventually([&] { return !composited(); })) << "the screen is composited";
    sheet_hides_the_list("uncomposited");
}

// A dictation's start and running text, as the shell and a session send them: each text drawn
// before the next comes.
void dictate(GtkShell& shell, const std::vector<std::string>& texts)
{
    ASSERT_OK(shell.emit("dictation:start", {{"pill_offset", 8}, {"tail_offset", 30}}));
    for (const std::string& text : texts) {
        ASSERT_OK(shell.emit("dictation:interim", {{"text", text}}));
        ASSERT_TRUE(eventually([&] {
            return shown(run_script(shell, "overlay", "return document.getElementById('text').textContent;")) ==
                   nlohmann::json(text).dump();
        })) << text;
    }
}

const std::string long_dictation = "one two three four five six seven eight nine ten eleven twelve thirteen "
                                   "fourteen fifteen sixteen seventeen eighteen nineteen twenty";

// The pulsing dot and the blinking caret, a little grown: they differ from one shot to the next.
std::vector<Box> moving_parts(GtkShell& shell)
{
    const auto parts = run_script(shell, "overlay", boxes_of_script(".dot, .caret"));
    std::vector<Box> moving;
    for (const Box& box : parts ? boxes_of(*parts) : std::vector<Box>{})
        moving.push_back(grown(box, 2));
    return moving;
}

void ManagedPages::shoot_both_pages(const std::string& name, const std::string& when, ScreenShot& panel,
                                    ScreenShot& overlay, std::vector<Box>& moving)
{
    show_again("main");
    ASSERT_TRUE(eventually([&] { return listed(shell()) == listed_at_start; })) << when << ": " << listed(shell());
    // A freshly loaded page has its search field focused: without its blinking caret two shots compare.
    ASSERT_EQ(shown(run_script(shell(), "main", R"JS(
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        document.activeElement?.blur();
        return true;)JS")),
              "true");
    const auto main_shot = settled_shot("main");
    ASSERT_TRUE(main_shot.has_value()) << when;
    keep(*main_shot, name + "-main-" + when + ".png");
    panel = *main_shot;
    ASSERT_OK(shell().hide_window("main"));
    ASSERT_OK(shell().show_window("overlay"));
    ASSERT_TRUE(overlay_shows(shell(), "the text after the crash")) << when;
    moving = moving_parts(shell());
    const auto overlay_shot = settled_shot("overlay", moving);
    ASSERT_TRUE(overlay_shot.has_value()) << when;
    keep(*overlay_shot, name + "-overlay-" + when + ".png");
    overlay = *overlay_shot;
    ASSERT_OK(shell().hide_window("overlay"));
}

void ManagedPages::pages_draw_as_before_after_a_kill(const std::string& name)
{
    ASSERT_OK(shell().set_window_position("main", {0, 0}));
    ASSERT_OK(shell().set_window_position("overlay", {0, 0}));
    show_main_and_wait();
    ScreenShot panel_before;
    ScreenShot overlay_before;
    std::vector<Box> moving;
    ASSERT_NO_FATAL_FAILURE(shoot_both_pages(name, "before", panel_before, overlay_before, moving));
    ASSERT_NO_FATAL_FAILURE(kill_pages_and_wait_for_new_ones(shell()));
    ScreenShot panel_after;
    ScreenShot overlay_after;
    ASSERT_NO_FATAL_FAILURE(shoot_both_pages(name, "after-the-kill", panel_after, overlay_after, moving));
    const auto whole = [](const ScreenShot& shot) {
        return std::vector<Box>{{shot.x, shot.y, shot.x + shot.width, shot.y + shot.height}};
    };
    ASSERT_EQ(panel_after.width, panel_before.width);
    ASSERT_EQ(panel_after.height, panel_before.height);
    EXPECT_EQ(pixels_changed(panel_before, panel_after, whole(panel_after), {}), 0);
    ASSERT_EQ(overlay_after.width, overlay_before.width);
    ASSERT_EQ(overlay_after.height, overlay_before.height);
    EXPECT_EQ(pixels_changed(overlay_before, overlay_after, whole(overlay_after), moving), 0);
}

// Once their web process was killed, the panel and the overlay draw their pages as they did
// before, not the black card and pill of a view without its process.
TEST_F(CompositedPages, AfterTheirWebProcessIsKilledThePagesDrawAsBefore)
{
    ASSERT_TRUE(eventually([&] { return composited(); })) << "metacity's compositor did not start";
    pages_draw_as_before_after_a_kill("composited");
}

TEST_F(UncompositedPages, AfterTheirWebProcessIsKilledThePagesDrawAsBefore)
{
    ASSERT_TRUE(eventually([&] { return !composited(); })) << "the screen is composited";
    pages_draw_as_before_after_a_kill("uncomposited");
}

// Under a compositor the overlay's text grows and shrinks and leaves no caret, text or pill
// behind, and nothing darkens about its dot: the window shows what a freshly shown overlay shows.
TEST_F(CompositedPages, TheOverlaysTextGrowingAndShrinkingLeavesNothingBehind)
{
    ASSERT_TRUE(eventually([&] { return composited(); })) << "metacity's compositor did not start";
    ASSERT_OK(shell().set_window_position("overlay", {0, 0}));
    show_main_and_wait();
    ASSERT_OK(shell().hide_window("main"));
    ASSERT_OK(shell().show_window("overlay"));
    const Box window = {0, 0, 480, 200};

    struct Step {
        const char* name;
        std::vector<std::string> texts;
        std::string last;
    };
    const std::vector<Step> steps = {
        {"grown", {"one", "one two", long_dictation}, long_dictation},
        {"shrunk", {long_dictation, "one two three", "one"}, "one"},
    };
    for (const Step& step : steps) {
        dictate(shell(), step.texts);
        const std::vector<Box> moving = moving_parts(shell());
        const auto after = settled_shot("overlay", moving);
        ASSERT_TRUE(after.has_value()) << step.name;
        keep(*after, std::string("composited-overlay-") + step.name + ".png");

        show_again("overlay");
        dictate(shell(), {step.last});
        const auto fresh = settled_shot("overlay", moving);
        ASSERT_TRUE(fresh.has_value()) << step.name;
        EXPECT_EQ(pixels_changed(*fresh, *after, {window}, moving), 0)
            << step.name << ": the overlay is not what a freshly shown one draws";
        // Beyond the pill and its tail the desktop shows, and through the pill as much as the pill
        // lets it.
        const auto drawn = run_script(shell(), "overlay", boxes_of_script("#pill, #tail"));
        ASSERT_TRUE(drawn && drawn->size() == 2) << shown(drawn);
        const Box pill = boxes_of(*drawn).at(1);
        const Box tail = boxes_of(*drawn).at(0);
        EXPECT_EQ(pixels_unlike(*after, {window}, {grown(pill, 1), grown(tail, 1)}, desktop), 0)
            << step.name << ": something is drawn beyond the pill";
        const std::uint32_t through = after->at((pill.left + pill.right) / 2, pill.bottom - 3);
        EXPECT_TRUE(near(through, blend(0x14141c, desktop, 0.88))) << step.name << ": " << std::hex << through;
    }
}

// The rectangles of a window's shape as the X server holds it: its bounding (what shows) or its
// input shape.
std::vector<Box> shape_of(Display* display, Window window, int kind)
{
    int count = 0;
    int ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display, window, kind, &count, &ordering);
    std::vector<Box> boxes;
    for (int i = 0; i < count; ++i)
        boxes.push_back({rectangles[i].x, rectangles[i].y, rectangles[i].x + rectangles[i].width,
                         rectangles[i].y + rectangles[i].height});
    if (rectangles)
        XFree(rectangles);
    return boxes;
}

bool operator==(const Box& a, const Box& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::ostream& operator<<(std::ostream& out, const Box& box)
{
    return out << "[" << box.left << "," << box.top << "," << box.right << "," << box.bottom << "]";
}

// Without a compositor the overlay's window is cut to its pill and tail as the text grows: the
// X server shows and hands input to them alone, and the desktop around stays in view.
TEST_F(UncompositedPages, TheOverlayWindowIsCutToItsPill)
{
    ASSERT_TRUE(eventually([&] { return !composited(); })) << "the screen is composited";
    Display* d = x.display();
    Window overlay = 0;
    ASSERT_NO_FATAL_FAILURE(show_the_overlay_alone(overlay));
    const Box window = {0, 0, 480, 200};
    // The pill's corner radius.
    constexpr int radius = 14;

    for (const std::string& text : {std::string("one"), long_dictation}) {
        dictate(shell(), {text});
        const auto found = run_script(shell(), "overlay", boxes_of_script("#pill, #tail"));
        ASSERT_TRUE(found && found->size() == 2) << shown(found);
        const Box pill = boxes_of(*found).at(1);
        const Box tail = boxes_of(*found).at(0);
        // The pill less its rounded corners, and the tail's tip above the pill.
        const std::vector<Box> body = {{pill.left + radius, pill.top + 1, pill.right - radius, pill.bottom - 1},
                                       {pill.left + 1, pill.top + radius, pill.right - 1, pill.bottom - radius}};
        const Box tip = {(tail.left + tail.right) / 2 - 1, tail.top + 3, (tail.left + tail.right) / 2 + 1, pill.top};
        const auto cut = [&] {
            const std::vector<Box> shape = shape_of(d, overlay, ShapeBounding);
            const auto in_shape = [&](int px, int py) {
                return std::ranges::any_of(shape, [&](const Box& r) { return r.holds(px, py); });
            };
            const auto all_in = [&](const Box& box) {
                return points_where(window, {box}, {}, [&](int px, int py) { return !in_shape(px, py); }) == 0;
            };
            const bool beyond = points_where(window, {window}, {grown(pill, 1), grown(tail, 1)}, in_shape) > 0;
            return !shape.empty() && !beyond && std::ranges::all_of(body, all_in) && all_in(tip);
        };
        EXPECT_TRUE(eventually(cut)) << text << ": the window shows "
                                     << testing::PrintToString(shape_of(d, overlay, ShapeBounding)) << ", not the pill "
                                     << pill << " and its tail " << tail;
        EXPECT_EQ(shape_of(d, overlay, ShapeInput), shape_of(d, overlay, ShapeBounding)) << text;
        const auto shot = settled_shot("overlay", moving_parts(shell()));
        ASSERT_TRUE(shot.has_value()) << text;
        keep(*shot, text == "one" ? "uncomposited-overlay.png" : "uncomposited-overlay-long.png");
        EXPECT_EQ(pixels_unlike(*shot, {window}, {grown(pill, 1), grown(tail, 1)}, desktop), 0)
            << text << ": the window covers the desktop";
        EXPECT_TRUE(near(shot->at(pill.left + 2, pill.top + radius), 0x14141c))
            << std::hex << shot->at(pill.left + 2, pill.top + radius);
        // Past the rounded corner the desktop shows.
        EXPECT_EQ(shot->at(pill.left, pill.top), desktop) << std::hex << shot->at(pill.left, pill.top);
    }
}

// Whether the shell's process shows a tooltip now, and whether the main page's view offers one
// to show where the pointer is.
struct TooltipState {
    bool shown = false;
    bool offered = false;
};

TooltipState tooltip_state(GtkShell& shell)
{
    TooltipState state;
    run_on_main_sync(shell, [&] {
        GList* all = gtk_window_list_toplevels();
        for (GList* item = all; item; item = item->next) {
            GtkWindow* window = GTK_WINDOW(item->data);
            if (gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_TOOLTIP &&
                gtk_widget_get_mapped(GTK_WIDGET(window)))
                state.shown = true;
        }
        g_list_free(all);
        if (WebKitWebView* view = find_view("main"))
            state.offered = gtk_widget_get_has_tooltip(GTK_WIDGET(view));
    });
    return state;
}

void ManagedPages::the_tooltip_goes_with_the_open_sheet(const std::string& name)
{
    GtkShell& shell = this->shell();
    ASSERT_OK(shell.set_window_position("main", {0, 0}));
    show_main_focused(x.display());
    const auto found = run_script(shell, "main", boxes_of_script(".header-button.gear"));
    ASSERT_TRUE(found && found->size() == 1) << shown(found);
    const Box gear = boxes_of(*found).front();
    const Window main = window_with_role(x.display(), "main");
    ASSERT_NE(main, 0u);
    const auto [gx, gy] = on_screen(main, (gear.left + gear.right) / 2, (gear.top + gear.bottom) / 2);
    x.point(gx, gy);
    ASSERT_TRUE(eventually([&] { return tooltip_state(shell).shown; })) << "the gear's tooltip never showed";
    const auto with_tooltip = settled_shot("main");
    ASSERT_TRUE(with_tooltip.has_value());
    keep(*with_tooltip, name + "-gear-tooltip.png");

    x.click(gx, gy);
    ASSERT_TRUE(eventually([&] {
        return shown(run_script(shell, "main", "return !document.querySelector('.sheet').hidden;")) == "true";
    })) << "the sheet never opened";
    TooltipState now;
    EXPECT_TRUE(eventually([&] {
        now = tooltip_state(shell);
        return !now.shown && !now.offered;
    })) << "the tooltip stays over the open sheet ("
        << (now.shown ? "shown" : "hidden") << (now.offered ? ", offered again at any look" : "") << ")";
    const auto over_sheet = settled_shot("main");
    ASSERT_TRUE(over_sheet.has_value());
    keep(*over_sheet, name + "-settings-under-the-pointer.png");
    EXPECT_FALSE(tooltip_state(shell).shown) << "the tooltip came back over the open sheet";
}

void ManagedPages::clicks_beside_the_pill_reach_the_window_beneath(const std::string& name)
{
    Display* d = x.display();
    Window overlay = 0;
    ASSERT_NO_FATAL_FAILURE(show_the_overlay_alone(overlay));
    dictate(shell(), {"one two three"});
    const auto found = run_script(shell(), "overlay", boxes_of_script("#pill, #tail"));
    ASSERT_TRUE(found && found->size() == 2) << shown(found);
    const Box pill = boxes_of(*found).at(1);
    const Box tail = boxes_of(*found).at(0);
    // The window's far corner, well away from the pill and its tail, and the pill's middle.
    const std::pair<int, int> beside = {470, 190};
    const std::pair<int, int> middle = {(pill.left + pill.right) / 2, (pill.top + pill.bottom) / 2};
    ASSERT_FALSE(grown(pill, 2).holds(beside.first, beside.second) ||
                 grown(tail, 2).holds(beside.first, beside.second));
    const auto takes = [&](const std::pair<int, int>& point) {
        const std::vector<Box> shape = shape_of(d, overlay, ShapeInput);
        return std::ranges::any_of(shape, [&](const Box& r) { return r.holds(point.first, point.second); });
    };
    EXPECT_TRUE(eventually([&] { return takes(middle) && !takes(beside); }))
        << "the overlay takes input over " << testing::PrintToString(shape_of(d, overlay, ShapeInput))
        << ", not its pill " << pill << " and tail " << tail;
    const auto shot = settled_shot("overlay", moving_parts(shell()));
    ASSERT_TRUE(shot.has_value());
    keep(*shot, name + "-overlay-over-the-desktop.png");

    // The pill first: had it let the click through, the desktop would hear of it first.
    XSelectInput(d, backdrop, ButtonPressMask);
    XSync(d, False);
    const auto [mx, my] = on_screen(overlay, middle.first, middle.second);
    const auto [bx, by] = on_screen(overlay, beside.first, beside.second);
    x.click(mx, my);
    x.click(bx, by);
    std::optional<XButtonEvent> heard;
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (!heard && std::chrono::steady_clock::now() < deadline) {
        const auto event = next_event(d, std::chrono::milliseconds(500));
        if (event && event->type == ButtonPress && event->xbutton.window == backdrop)
            heard = event->xbutton;
    }
    ASSERT_TRUE(heard.has_value()) << "the click beside the pill never reached the desktop beneath";
    EXPECT_EQ(std::make_pair(heard->x_root, heard->y_root), std::make_pair(bx, by))
        << "the desktop heard the click on the pill";
}

// Under metacity with its compositor on and off: each test runs with each, its shots named so.
class EitherScreen : public ManagedPages, public ::testing::WithParamInterface<std::string> {
protected:
    EitherScreen()
        : ManagedPages(GetParam() == "composited" ? "xrender" : "none")
    {
    }

    void SetUp() override
    {
        const bool wanted = GetParam() == "composited";
        ASSERT_TRUE(eventually([&] { return composited() == wanted; }))
            << (wanted ? "metacity's compositor did not start" : "the screen is composited");
    }
};

TEST_P(EitherScreen, TheGearsTooltipGoesWhenTheSheetOpensUnderThePointer)
{
    the_tooltip_goes_with_the_open_sheet(GetParam());
}

TEST_P(EitherScreen, ClicksBesideTheOverlaysPillReachTheWindowBeneath)
{
    clicks_beside_the_pill_reach_the_window_beneath(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Screens, EitherScreen, ::testing::Values("composited", "uncomposited"),
                         [](const auto& info) { return info.param; });

} // namespace
} // namespace talvine::platform::linux_desktop::e2e
