// Start-up and the hotkey commands on the real X11 shortcuts while another client holds the X
// server (XGrabServer), which stalls every round trip of ours: the main loop goes on serving the
// page, the registrations finish once the server is let go, two quick changes land in order, and
// a server held too long gives a clear answer and leaves nothing grabbed behind it.
#include "platform/linux/shortcuts.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "commands/commands.h"
#include "extensions/registry.h"
#include "hotkeys/hotkeys.h"
#include "platform/linux/x11.h"
#include "platform/memory/platform.h"
#include "servers.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/log.h"
// Xlib last: its None and Bool macros would clash with names in the headers above.
#include "support/expected.h"
#include "x_client.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace talvine::platform::linux_desktop::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Long enough for a loaded machine; the stalled calls are checked over a much shorter look.
constexpr std::chrono::milliseconds answer_timeout = 20s;
constexpr std::chrono::milliseconds stalled_look = 300ms;
const std::string popup_line = "[talvine/desktop] hotkey popup = \u2325V";

// A client of the test's own: it holds the whole server, and looks whether anyone holds a chord.
class OtherClient {
public:
    explicit OtherClient(const XServer& server)
        : m_client(require(XClient::open(server.display()), "another X client"))
    {
    }
    ~OtherClient() { let_go_of_server(); }
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;

    // Until let go of, the server serves this client alone.
    void hold_server()
    {
        XGrabServer(display());
        XSync(display(), False);
        m_holding = true;
    }
    void let_go_of_server()
    {
        if (!m_holding)
            return;
        XUngrabServer(display());
        XSync(display(), False);
        m_holding = false;
    }

    void grab(KeySym key, unsigned modifiers)
    {
        XGrabKey(display(), XKeysymToKeycode(display(), key), modifiers, DefaultRootWindow(display()), False,
                 GrabModeAsync, GrabModeAsync);
        XSync(display(), False);
    }

    // Someone else holds the chord when this client's grab of it is refused.
    bool held_elsewhere(KeySym key, unsigned modifiers)
    {
        const KeyCode code = XKeysymToKeycode(display(), key);
        int error = Success;
        {
            x11::ErrorTrap trap(display());
            XGrabKey(display(), code, modifiers, DefaultRootWindow(display()), False, GrabModeAsync, GrabModeAsync);
            error = trap.sync();
        }
        if (error == Success) {
            XUngrabKey(display(), code, modifiers, DefaultRootWindow(display()));
            XSync(display(), False);
        }
        return error == BadAccess;
    }

private:
    [[nodiscard]] Display* display() const { return m_client.display(); }

    XClient m_client;
    bool m_holding = false;
};

// The program keeps its platform for the life of the process (APP_HANDLE), but the shortcuts'
// connection must close before their Xvfb stops: the test lets go of them through this.
class DetachableShortcuts final : public GlobalShortcuts {
public:
    explicit DetachableShortcuts(std::unique_ptr<X11Shortcuts> real)
        : m_real(std::move(real))
    {
    }

    void detach()
    {
        std::lock_guard lock(m_mutex);
        m_real.reset();
    }

    void set_handler(Handler handler) override
    {
        if (const auto shortcuts = real())
            shortcuts->set_handler(std::move(handler));
    }
    std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override
    {
        if (const auto shortcuts = real())
            return shortcuts->register_shortcut(shortcut);
        return std::unexpected(std::string("detached"));
    }
    std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override
    {
        if (const auto shortcuts = real())
            return shortcuts->unregister_shortcut(shortcut);
        return std::unexpected(std::string("detached"));
    }

private:
    std::shared_ptr<X11Shortcuts> real()
    {
        std::lock_guard lock(m_mutex);
        return m_real;
    }

    std::mutex m_mutex;
    std::shared_ptr<X11Shortcuts> m_real;
};

// The program's start-up on the memory platform, but with the real shortcuts of a fresh Xvfb;
// their waits run on shortcut_clock.
class HotkeysOnX : public ::testing::Test {
protected:
    explicit HotkeysOnX(util::Clock& shortcut_clock = util::system_clock())
        : server(require(XServer::start(), "Xvfb"))
        , other(server)
    {
        memory = memory::make_memory_platform({.data_dir = dir.path()});
        // The embedding backfill fetches its model at start; nothing here may leave the machine.
        extensions::set_model_sources_for_testing({"http://127.0.0.1:1", "http://127.0.0.1:1"});
        auto post_to_main = [shell = memory.shell](std::function<void()> job) { shell->run_on_main(std::move(job)); };
        shortcuts = std::make_shared<DetachableShortcuts>(
            require(X11Shortcuts::create(server.display(), std::move(post_to_main), shortcut_clock), "the shortcuts"));
        Platform desktop = *memory.app;
        desktop.shortcuts = shortcuts;
        app = std::make_shared<const Platform>(std::move(desktop));
    }
    ~HotkeysOnX() override
    {
        other.let_go_of_server();
        memory.shell->exit(0);
        if (runner.joinable())
            runner.join();
        shortcuts->detach();
    }

    void start()
    {
        runner = std::jthread([this] { (void)talvine::run(app, config::run_inner); });
        ASSERT_TRUE(memory.shell->wait_until_running(answer_timeout)) << "the main loop did not start";
    }

    void start_and_wait_for_the_hotkeys()
    {
        start();
        ASSERT_TRUE(log.wait_for_line(popup_line, answer_timeout)) << log.err();
    }

    // A page's call on a thread of its own, as the page does not wait for it either.
    std::future<std::optional<Answer>> call_later(std::string command, nlohmann::json args)
    {
        return std::async(std::launch::async, [this, command = std::move(command), args = std::move(args)] {
            return memory.shell->invoke("main", command, args, answer_timeout);
        });
    }

    // Two page calls the main loop takes one right after the other, answered into a channel.
    util::Receiver<Answer> two_calls_at_once(nlohmann::json first, nlohmann::json second)
    {
        auto [sender, receiver] = util::channel<Answer>();
        memory.shell->run_on_main(
            [app = app, sender = std::move(sender), first = std::move(first), second = std::move(second)] {
                for (const nlohmann::json& args : {first, second}) {
                    Responder responder([sender](Answer answer) { (void)sender.send(std::move(answer)); });
                    (void)commands::dispatch(
                        Invocation{"main", "set_hotkey", JsonPayload{args.dump()}, std::move(responder), app});
                }
            });
        return std::move(receiver);
    }

    // The main loop serves a page's call that has nothing to do with hotkeys.
    void expect_the_loop_serves_the_page()
    {
        const auto served = memory.shell->invoke("main", "db_was_reset", nlohmann::json::object(), answer_timeout);
        ASSERT_TRUE(served.has_value()) << "the main loop stood still";
        EXPECT_EQ(served->value_or(nullptr), false);
    }

    static std::string rejection(const std::optional<Answer>& answer)
    {
        if (!answer)
            return "no answer";
        return *answer ? "resolved with " + (*answer)->dump() : answer->error();
    }

    static nlohmann::json read_combo(const char* combo) { return {{"action", "read"}, {"combo", combo}}; }

    util::LogCapture log;
    TempDir dir{"hotkeys-on-x"};
    XServer server;
    OtherClient other;
    memory::MemoryPlatform memory;
    std::shared_ptr<DetachableShortcuts> shortcuts;
    AppHandle app;
    std::jthread runner;
};

TEST_F(HotkeysOnX, StartUpAndAChangeWaitForAHeldServerOffTheMainThreadAndTheRefusalReachesThePage)
{
    other.grab(XK_q, Mod1Mask);
    other.hold_server();
    start();

    auto change = call_later("set_hotkey", read_combo("Alt+KeyQ"));
    auto listing = call_later("get_hotkeys", nlohmann::json::object());
    expect_the_loop_serves_the_page();
    // The server really holds the registrations up.
    EXPECT_EQ(change.wait_for(stalled_look), std::future_status::timeout);
    EXPECT_THAT(log.out(), Not(HasSubstr(popup_line)));

    other.let_go_of_server();
    ASSERT_TRUE(log.wait_for_line(popup_line, answer_timeout)) << log.err();
    EXPECT_EQ(rejection(change.get()), "OS rejected combo: alt+KeyQ is already taken by another application");
    // Listed after start-up's registration and the refused change: the defaults.
    const auto listed = listing.get();
    ASSERT_TRUE(listed && *listed) << rejection(listed);
    EXPECT_EQ((*listed)->size(), 4u);
    EXPECT_EQ(hotkeys::action_for(hotkeys::modifier::alt, *hotkeys::key_code("KeyR")), hotkeys::Action::Read);
    EXPECT_TRUE(other.held_elsewhere(XK_r, Mod1Mask)) << "the old read hotkey is not back in force";
    EXPECT_THAT(log.err(), Not(HasSubstr("hotkey register failed")));
}

TEST_F(HotkeysOnX, TwoQuickChangesLandInTheOrderTheyCame)
{
    start_and_wait_for_the_hotkeys();
    other.hold_server();
    auto answers = two_calls_at_once(read_combo("Alt+KeyQ"), read_combo("Alt+KeyW"));
    expect_the_loop_serves_the_page();
    other.let_go_of_server();

    std::vector<std::string> combos;
    for (int i = 0; i < 2; ++i) {
        const auto answer = answers.recv_for(answer_timeout);
        ASSERT_OK(answer) << "a change was never answered";
        ASSERT_OK(*answer);
        combos.push_back((**answer)["combo"].get<std::string>());
    }
    EXPECT_THAT(combos, ElementsAre("Alt+KeyQ", "Alt+KeyW"));
    EXPECT_EQ(hotkeys::action_for(hotkeys::modifier::alt, *hotkeys::key_code("KeyW")), hotkeys::Action::Read);
    const auto state = memory.shell->state().get<AppState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->store->get_setting("hotkey.read"), "Alt+KeyW");
    EXPECT_TRUE(other.held_elsewhere(XK_w, Mod1Mask));
    EXPECT_FALSE(other.held_elsewhere(XK_q, Mod1Mask)) << "the first change's chord is still grabbed";
    EXPECT_FALSE(other.held_elsewhere(XK_r, Mod1Mask)) << "the old read hotkey is still grabbed";
}

// The shortcuts wait on a clock the test moves, so the server is held "too long" at once.
class HotkeysOnAStuckX : public HotkeysOnX {
protected:
    HotkeysOnAStuckX()
        : HotkeysOnAStuckX(*new util::ManualClock())
    {
    }

    // Never freed: a caller of the shortcuts may still wait on it as the test ends.
    util::ManualClock& shortcut_clock;

private:
    explicit HotkeysOnAStuckX(util::ManualClock& clock)
        : HotkeysOnX(clock)
        , shortcut_clock(clock)
    {
    }
};

TEST_F(HotkeysOnAStuckX, AChangeGetsAClearErrorAndLeavesNothingGrabbed)
{
    start_and_wait_for_the_hotkeys();
    other.hold_server();
    auto change = call_later("set_hotkey", read_combo("Alt+KeyQ"));
    ASSERT_TRUE(shortcut_clock.wait_for_sleepers(1, answer_timeout)) << "the change never waited for the server";
    shortcut_clock.advance(5s);
    // One wait for the whole change: the calls behind the unanswered one are told at once.
    EXPECT_EQ(rejection(change.get()), "OS rejected combo: the X server did not answer within 5 s");

    other.let_go_of_server();
    // Once the shortcuts' thread has caught up, a change works again.
    std::optional<Answer> again;
    for (int attempt = 0; attempt < 100; ++attempt) {
        again = memory.shell->invoke("main", "set_hotkey", read_combo("Alt+KeyW"), answer_timeout);
        if (!again || *again || !again->error().ends_with("did not answer within 5 s"))
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(again && *again) << rejection(again);
    EXPECT_TRUE(other.held_elsewhere(XK_w, Mod1Mask));
    EXPECT_FALSE(other.held_elsewhere(XK_q, Mod1Mask)) << "the grab its caller gave up on was made";
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e
