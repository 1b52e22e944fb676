// X11 global shortcuts under Xvfb, played with XTest: the contract suite, every key of the key
// table, grabs another client holds, auto-repeat, lock keys and modifiers let go first.
#include "platform/linux/shortcuts.h"

#include <atomic>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../platform/shortcuts_contract.h"
#include "platform/memory/platform.h"
#include "servers.h"
#include "util/channel.h"
// Xlib last: its None and Bool macros would clash with names in the headers above.
#include "support/expected.h"
#include "x_client.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace talvine::platform::linux_desktop::e2e {
namespace {

using ::testing::HasSubstr;

// Each W3C code with the symbol its key types on the US layout Xvfb runs, found independently
// of the backend's table of key positions.
// clang-format off
constexpr std::pair<std::string_view, KeySym> us_keys[] = {
    {"Backquote", XK_grave},     {"Backslash", XK_backslash}, {"BracketLeft", XK_bracketleft},
    {"BracketRight", XK_bracketright}, {"Comma", XK_comma},   {"Digit0", XK_0},
    {"Digit1", XK_1},            {"Digit2", XK_2},            {"Digit3", XK_3},
    {"Digit4", XK_4},            {"Digit5", XK_5},            {"Digit6", XK_6},
    {"Digit7", XK_7},            {"Digit8", XK_8},            {"Digit9", XK_9},
    {"Equal", XK_equal},         {"KeyA", XK_a},              {"KeyB", XK_b},
    {"KeyC", XK_c},              {"KeyD", XK_d},              {"KeyE", XK_e},
    {"KeyF", XK_f},              {"KeyG", XK_g},              {"KeyH", XK_h},
    {"KeyI", XK_i},              {"KeyJ", XK_j},              {"KeyK", XK_k},
    {"KeyL", XK_l},              {"KeyM", XK_m},              {"KeyN", XK_n},
    {"KeyO", XK_o},              {"KeyP", XK_p},              {"KeyQ", XK_q},
    {"KeyR", XK_r},              {"KeyS", XK_s},              {"KeyT", XK_t},
    {"KeyU", XK_u},              {"KeyV", XK_v},              {"KeyW", XK_w},
    {"KeyX", XK_x},              {"KeyY", XK_y},              {"KeyZ", XK_z},
    {"Minus", XK_minus},         {"Period", XK_period},       {"Quote", XK_apostrophe},
    {"Semicolon", XK_semicolon}, {"Slash", XK_slash},         {"Enter", XK_Return},
    {"Space", XK_space},         {"Tab", XK_Tab},             {"ArrowDown", XK_Down},
    {"ArrowLeft", XK_Left},      {"ArrowRight", XK_Right},    {"ArrowUp", XK_Up},
    {"Escape", XK_Escape},       {"F1", XK_F1},               {"F2", XK_F2},
    {"F3", XK_F3},               {"F4", XK_F4},               {"F5", XK_F5},
    {"F6", XK_F6},               {"F7", XK_F7},               {"F8", XK_F8},
    {"F9", XK_F9},               {"F10", XK_F10},             {"F11", XK_F11},
    {"F12", XK_F12},
};
// clang-format on

KeySym us_key(std::string_view code)
{
    // Compares the code with the first half of each pair. A code missing from the table throws
    // instead of returning a keysym of 0, so a test that asks for such a key stops at the lookup
    // rather than playing a wrong key.
    const auto found = std::ranges::find(us_keys, code, &std::pair<std::string_view, KeySym>::first);
    if (found == std::end(us_keys))
        throw std::runtime_error("no US key for " + std::string(code));
    return found->second;
}

// The memory shell's loop on a thread of its own, standing in for the desktop's main thread.
class MainThread {
public:
    // Returns only once the loop is running, so jobs posted from then on have a loop to run them.
    explicit MainThread(std::vector<config::WindowSpec> windows)
    {
        AppSpec startup;
        startup.context.config.windows = std::move(windows);
        // The lambda is mutable because it moves its own copy of the startup spec into run(),
        // which a const capture would not allow.
        m_loop = std::jthread([this, startup = std::move(startup)]() mutable {
            (void)m_memory.shell->run(std::move(startup), m_memory.app);
        });
        if (!m_memory.shell->wait_until_running(start_timeout))
            throw std::runtime_error("the shell's loop did not start");
    }
    // Ends the loop before the members go. The jthread joins in its destructor, and that join
    // waits for run() to return.
    ~MainThread() { m_memory.shell->exit(0); }
    MainThread(const MainThread&) = delete;
    MainThread& operator=(const MainThread&) = delete;

    Shell& shell() { return *m_memory.shell; }
    X11Shortcuts::PostToMain poster()
    {
        // Captures the shell handle rather than this, so the function can be kept by the backend
        // without pointing back into this object.
        return [shell = m_memory.shell](std::function<void()> job) { shell->run_on_main(std::move(job)); };
    }

private:
    // Declared before the thread, so it is destroyed after the join and the loop never outlives
    // the shell and app it uses.
    memory::MemoryPlatform m_memory = memory::make_memory_platform({});
    std::jthread m_loop;
};

// The shortcuts of a fresh Xvfb, with its keyboard played through XTest.
class X11ShortcutsBackend {
public:
    // Members are built in declaration order, and each step needs the one before: the display must
    // exist before a client opens it, and the loop must run before the shortcuts get its poster.
    explicit X11ShortcutsBackend(std::vector<config::WindowSpec> windows)
        : m_server(require(XServer::start(), "Xvfb"))
        , m_keyboard(require(XClient::open(m_server.display()), "an X client"))
        , m_main(std::move(windows))
        , m_shortcuts(
              require(X11Shortcuts::create(m_server.display(), m_main.poster(), util::system_clock()), "the shortcuts"))
    {
    }

    Shell& shell() { return m_main.shell(); }
    GlobalShortcuts& shortcuts() { return *m_shortcuts; }
    [[nodiscard]] const XClient& keyboard() const { return m_keyboard; }
    [[nodiscard]] const XServer& server() const { return m_server; }
    // Takes the key from the US table, not from the backend, so a wrong position in the backend
    // cannot cancel itself out. A code outside the table throws.
    void press(const Shortcut& shortcut) { m_keyboard.chord_down(shortcut.modifiers, us_key(shortcut.code)); }
    void release(const Shortcut& shortcut) { m_keyboard.chord_up(shortcut.modifiers, us_key(shortcut.code)); }

private:
    // First in, last out: the server outlives both the keyboard client and the shortcuts connected
    // to its display.
    XServer m_server;
    XClient m_keyboard;
    MainThread m_main;
    // After the main thread, so it goes first and posts nothing to a stopped loop.
    std::unique_ptr<X11Shortcuts> m_shortcuts;
};

struct Event {
    Shortcut shortcut;
    ShortcutState state;
};

// Each test gets its own server and backend. Events reach the test through a channel, so the
// handler only sends and all the checking happens on the test's thread.
class X11ShortcutsTest : public ::testing::Test {
protected:
    X11ShortcutsTest()
    {
        // The handler owns a copy of the sender. The channel member is destroyed before the
        // backend, so a reference to it could dangle if an event came late.
        backend.shortcuts().set_handler([sender = events.sender](const Shortcut& shortcut, ShortcutState state) {
            (void)sender.send(Event{shortcut, state});
        });
    }

    // Fails the test unless the next event is this one.
    void expect_next(const Shortcut& shortcut, ShortcutState state)
    {
        // The wait is bounded, so a lost event fails the test instead of hanging it. The assertion
        // leaves this helper before an empty result is dereferenced.
        const auto event = events.receiver.recv_for(start_timeout);
        ASSERT_OK(event) << "no event for " << shortcut.code;
        EXPECT_EQ(event->shortcut, shortcut);
        EXPECT_EQ(event->state, state) << shortcut.code;
    }

    // A press and release of a chord of its own, so whatever came before it has arrived.
    void expect_nothing_more()
    {
        // Events come out in the order sent, so a stray one would be read in place of the sentinel
        // and fail the comparison. The chord must differ from those the test itself uses.
        const Shortcut sentinel{modifier::super, "F12"};
        ASSERT_OK(backend.shortcuts().register_shortcut(sentinel));
        backend.press(sentinel);
        backend.release(sentinel);
        expect_next(sentinel, ShortcutState::Pressed);
        expect_next(sentinel, ShortcutState::Released);
    }

    X11ShortcutsBackend backend{{}};
    util::Channel<Event> events = util::channel<Event>();
};

// If the backend placed KeyQ on the key that types w, the press of q would miss the grab and the
// wait for Pressed would time out.
TEST_F(X11ShortcutsTest, EveryKeyOfTheTableIsFoundByItsPosition)
{
    // Not Control+Alt: the server keeps Control+Alt+F1 and its kin to switch consoles.
    for (const auto& [code, keysym] : us_keys) {
        const Shortcut chord{modifier::control | modifier::shift, std::string(code)};
        ASSERT_OK(backend.shortcuts().register_shortcut(chord)) << code;
        backend.press(chord);
        backend.release(chord);
        expect_next(chord, ShortcutState::Pressed);
        expect_next(chord, ShortcutState::Released);
        ASSERT_OK(backend.shortcuts().unregister_shortcut(chord)) << code;
    }
}

TEST_F(X11ShortcutsTest, AChordAnotherClientHoldsIsRefusedAndTheOthersStillWork)
{
    // A connection of its own is needed, because X refuses a key grab only when a different client
    // already holds the same key and modifiers.
    const XClient other = require(XClient::open(backend.server().display()), "another X client");
    Display* d = other.display();
    XGrabKey(d, XKeysymToKeycode(d, XK_g), ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync,
             GrabModeAsync);
    // Xlib buffers requests. The round trip makes sure the server has handled this grab before the
    // backend asks for the same chord over its own connection.
    XSync(d, False);

    const auto refused = backend.shortcuts().register_shortcut({modifier::control | modifier::alt, "KeyG"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), HasSubstr("control+alt+KeyG is already taken by another application"));
    // Nothing of the refused chord stays registered.
    EXPECT_FALSE(backend.shortcuts().unregister_shortcut({modifier::control | modifier::alt, "KeyG"}).has_value());

    // Same modifiers on a neighbouring key, so only the key separates this chord from the refused
    // one.
    const Shortcut free_chord{modifier::control | modifier::alt, "KeyH"};
    ASSERT_OK(backend.shortcuts().register_shortcut(free_chord));
    backend.press(free_chord);
    backend.release(free_chord);
    expect_next(free_chord, ShortcutState::Pressed);
    expect_next(free_chord, ShortcutState::Released);
}

// Errors of other clients' displays, as the handler GDK sets when the shell opens its display.
std::atomic<int> g_foreign_errors{0};
// Xlib ignores the returned value. The counter is atomic because the handler serves the whole
// process and may run on whichever thread reads the error.
int count_foreign_error(Display*, XErrorEvent*)
{
    ++g_foreign_errors;
    return 0;
}

TEST_F(X11ShortcutsTest, AnErrorHandlerSetLaterNeitherHidesARefusalNorLosesItsOwnErrors)
{
    const XClient other = require(XClient::open(backend.server().display()), "another X client");
    Display* d = other.display();
    // Xlib has one error handler per process, so this replaces whatever was set while the fixture
    // was built. The registration below must still notice its refusal.
    XSetErrorHandler(count_foreign_error);
    XGrabKey(d, XKeysymToKeycode(d, XK_g), ControlMask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
    XSync(d, False);

    EXPECT_FALSE(backend.shortcuts().register_shortcut({modifier::control, "KeyG"}).has_value());

    // Read after the refused registration, so the check below counts only the error provoked next.
    const int before = g_foreign_errors;
    // Aims at an id meant to name no window, which draws a BadWindow error. The request has no
    // reply, so the error is only certain to have arrived after the XSync.
    XDestroyWindow(d, DefaultRootWindow(d) + 0x7fff);
    XSync(d, False);
    EXPECT_EQ(g_foreign_errors, before + 1) << "the other client's error did not reach its handler";
}

// Four key-downs and one key-up go in, and exactly one Pressed and one Released must come out.
TEST_F(X11ShortcutsTest, AHeldKeyReportsOnePressHoweverOftenItRepeats)
{
    const Shortcut chord{modifier::alt, "KeyD"};
    ASSERT_OK(backend.shortcuts().register_shortcut(chord));
    backend.press(chord);
    // Pressing a key that is down is how the server repeats it.
    for (int repeat = 0; repeat < 3; ++repeat)
        backend.keyboard().key(XK_d, true);
    backend.release(chord);

    expect_next(chord, ShortcutState::Pressed);
    expect_next(chord, ShortcutState::Released);
    expect_nothing_more();
}

// A key grab matches the exact modifier state, and a lit lock adds its own bit to that state, so a
// grab on Alt+Shift alone would miss the press.
TEST_F(X11ShortcutsTest, ALitLockKeyDoesNotDisableAChord)
{
    const Shortcut chord{modifier::alt | modifier::shift, "KeyR"};
    ASSERT_OK(backend.shortcuts().register_shortcut(chord));
    for (const KeySym lock : {XK_Caps_Lock, XK_Num_Lock}) {
        // A full press and release toggles the lock, and nothing turns it off again: the first
        // round runs with Caps Lock lit, the second with both locks lit.
        backend.keyboard().key(lock, true);
        backend.keyboard().key(lock, false);
        backend.press(chord);
        backend.release(chord);
        expect_next(chord, ShortcutState::Pressed);
        expect_next(chord, ShortcutState::Released);
    }
}

TEST_F(X11ShortcutsTest, TheReleaseArrivesWhenTheModifierIsLetGoFirst)
{
    const Shortcut chord{modifier::alt, "KeyD"};
    ASSERT_OK(backend.shortcuts().register_shortcut(chord));
    backend.press(chord);
    // Played by hand to fix the order. When D comes up the state no longer holds Alt, so a release
    // matched on its modifiers would be missed.
    backend.keyboard().key(XK_Alt_L, false);
    backend.keyboard().key(XK_d, false);

    expect_next(chord, ShortcutState::Pressed);
    expect_next(chord, ShortcutState::Released);
}

// Each chord has one bad half: a valid modifier with an unknown code, then a valid code with an
// unknown modifier bit, so each refusal has a single cause.
TEST_F(X11ShortcutsTest, ChordsThatNameNoKeyOrUnknownModifiersAreRefused)
{
    const auto no_key = backend.shortcuts().register_shortcut({modifier::alt, "Plus"});
    ASSERT_FALSE(no_key.has_value());
    EXPECT_THAT(no_key.error(), HasSubstr("Plus"));
    EXPECT_FALSE(backend.shortcuts().register_shortcut({1u << 6, "KeyD"}).has_value());
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e

namespace talvine::platform::contract {

using X11ShortcutsBackends = ::testing::Types<linux_desktop::e2e::X11ShortcutsBackend>;
// Placed in the suite's own namespace because the macro looks up names that the suite's
// registration defined there.
INSTANTIATE_TYPED_TEST_SUITE_P(Shortcuts, ShortcutsContract, X11ShortcutsBackends);

} // namespace talvine::platform::contract
