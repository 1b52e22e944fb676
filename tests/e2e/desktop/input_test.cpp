// The XTest copy and paste chords under Xvfb, received by a focused window of the test's own,
// and "accessibility trusted" with and without the XTest extension.
#include "platform/linux/input.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/shortcuts.h"
#include "servers.h"
#include "util/channel.h"
// Xlib last: its None and Bool macros would clash with names in the headers above.
#include "x_client.h"

#include <X11/keysym.h>

namespace talvine::platform::linux_desktop::e2e {
namespace {

struct ChordCase {
    const char* name;
    std::expected<void, std::string> (XTestInput::*send)();
    KeySym letter;
};

// Fails the test unless the window's next keys, Alt aside, are exactly Control and the letter.
void expect_chord(FocusedWindow& window, const char* name, KeySym letter)
{
    struct Expected {
        bool pressed;
        KeySym keysym;
        unsigned state;
    };
    // The state a key event carries is the one from before it.
    for (const Expected& want : {Expected{true, XK_Control_L, 0}, Expected{true, letter, ControlMask},
                                 Expected{false, letter, ControlMask}, Expected{false, XK_Control_L, ControlMask}}) {
        auto key = window.next_key(start_timeout);
        while (key && key->keysym == XK_Alt_L)
            key = window.next_key(start_timeout);
        ASSERT_TRUE(key.has_value()) << name << ": a key event is missing";
        EXPECT_EQ(key->pressed, want.pressed) << name;
        EXPECT_EQ(key->keysym, want.keysym) << name;
        EXPECT_EQ(key->state, want.state) << name;
    }
}

class XTestInputTest : public ::testing::Test {
protected:
    XServer server = require(XServer::start(), "Xvfb");
    FocusedWindow window = require(FocusedWindow::open(server.display()), "the test window");
    XClient keyboard = require(XClient::open(server.display()), "an X client");
    std::unique_ptr<XTestInput> input = require(XTestInput::create(server.display(), util::system_clock()), "the key synthesis");
};

TEST_F(XTestInputTest, EachChordReachesTheFocusedWindowAsControlAndItsLetter)
{
    EXPECT_TRUE(input->is_trusted());
    for (const ChordCase& chord : {ChordCase{"copy", &XTestInput::copy_chord, XK_c},
                                   ChordCase{"paste", &XTestInput::paste_chord, XK_v}}) {
        const auto sent = ((*input).*chord.send)();
        ASSERT_TRUE(sent.has_value()) << chord.name << ": " << sent.error();
        expect_chord(window, chord.name, chord.letter);
    }
}

// The read hotkey asks for the copy while its keys are still down, and its grab would take the
// chord away from the focused window.
TEST_F(XTestInputTest, AChordWaitsUntilTheHotkeyThatAskedForItIsLetGo)
{
    auto [sender, receiver] = util::channel<ShortcutState>();
    const auto shortcuts = require(
        X11Shortcuts::create(server.display(), [](std::function<void()> job) { job(); }, util::system_clock()),
        "the shortcuts");
    shortcuts->set_handler([sender = std::move(sender)](const Shortcut&, ShortcutState state) { (void)sender.send(state); });
    ASSERT_TRUE(shortcuts->register_shortcut({modifier::alt, "KeyR"}).has_value());

    keyboard.chord_down(modifier::alt, XK_r);
    ASSERT_EQ(receiver.recv_for(start_timeout), ShortcutState::Pressed);
    std::expected<void, std::string> sent;
    std::jthread copying([&] { sent = input->copy_chord(); });
    std::this_thread::sleep_for(200ms);
    keyboard.chord_up(modifier::alt, XK_r);
    copying.join();

    ASSERT_TRUE(sent.has_value()) << sent.error();
    expect_chord(window, "copy", XK_c);
}

TEST_F(XTestInputTest, AKeyHeldForGoodFailsTheChord)
{
    keyboard.key(XK_a, true);
    const auto sent = input->paste_chord();
    keyboard.key(XK_a, false);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "keys are still held down");
}

TEST(XTestInputWithoutXTest, NothingIsTrustedAndTheChordsFail)
{
    const XServer server = require(XServer::start({"-extension", "XTEST"}), "Xvfb without XTest");
    const auto input = require(XTestInput::create(server.display(), util::system_clock()), "the key synthesis");
    EXPECT_FALSE(input->is_trusted());
    EXPECT_FALSE(input->copy_chord().has_value());
    EXPECT_FALSE(input->paste_chord().has_value());
    input->open_settings();
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e

