// The XTest paste chord under Xvfb, received by a focused window of the test's own, and
// "accessibility trusted" with and without the XTest extension.
#include "platform/linux/input.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/linux/shortcuts.h"
#include "servers.h"
#include "util/channel.h"
// Xlib last: its None and Bool macros would clash with names in the headers above.
#include "support/expected.h"
#include "x_client.h"

#include <X11/keysym.h>

namespace talvine::platform::linux_desktop::e2e {
namespace {

// Fails the test unless the window's next keys, Alt aside, are exactly Shift and Insert.
void expect_paste_chord(FocusedWindow& window)
{
    struct Expected {
        bool pressed;
        KeySym keysym;
        unsigned state;
    };
    // The state a key event carries is the one from before it.
    for (const Expected& want : {Expected{true, XK_Shift_L, 0}, Expected{true, XK_Insert, ShiftMask},
                                 Expected{false, XK_Insert, ShiftMask}, Expected{false, XK_Shift_L, ShiftMask}}) {
        auto key = window.next_key(start_timeout);
        while (key && key->keysym == XK_Alt_L)
            key = window.next_key(start_timeout);
        ASSERT_TRUE(key.has_value()) << "a key event is missing";
        EXPECT_EQ(key->pressed, want.pressed);
        EXPECT_EQ(key->keysym, want.keysym);
        EXPECT_EQ(key->state, want.state);
    }
}

class XTestInputTest : public ::testing::Test {
protected:
    XServer server = require(XServer::start(), "Xvfb");
    FocusedWindow window = require(FocusedWindow::open(server.display()), "the test window");
    XClient keyboard = require(XClient::open(server.display()), "an X client");
    std::unique_ptr<XTestInput> input =
        require(XTestInput::create(server.display(), util::system_clock()), "the key synthesis");
};

// Control+V would type ^V in a terminal.
TEST_F(XTestInputTest, ThePasteChordReachesTheFocusedWindowAsShiftInsert)
{
    EXPECT_TRUE(input->is_trusted());
    const auto sent = input->paste_chord();
    ASSERT_OK(sent);
    expect_paste_chord(window);
}

// A hotkey may ask for a paste while its keys are still down, and its grab would take the chord
// away from the focused window.
TEST_F(XTestInputTest, AChordWaitsUntilTheHotkeyThatAskedForItIsLetGo)
{
    auto [sender, receiver] = util::channel<ShortcutState>();
    const auto shortcuts =
        require(X11Shortcuts::create(
                    server.display(), [](std::function<void()> job) { job(); }, util::system_clock()),
                "the shortcuts");
    shortcuts->set_handler(
        [sender = std::move(sender)](const Shortcut&, ShortcutState state) { (void)sender.send(state); });
    ASSERT_OK(shortcuts->register_shortcut({modifier::alt, "KeyR"}));

    keyboard.chord_down(modifier::alt, XK_r);
    ASSERT_EQ(receiver.recv_for(start_timeout), ShortcutState::Pressed);
    std::expected<void, std::string> sent;
    std::jthread pasting([&] { sent = input->paste_chord(); });
    std::this_thread::sleep_for(200ms);
    keyboard.chord_up(modifier::alt, XK_r);
    pasting.join();

    ASSERT_OK(sent);
    expect_paste_chord(window);
}

TEST_F(XTestInputTest, KeysDownSaysWhetherTheUserHoldsAnyKey)
{
    EXPECT_FALSE(input->keys_down());
    keyboard.key(XK_a, true);
    EXPECT_TRUE(input->keys_down());
    keyboard.key(XK_a, false);
    EXPECT_FALSE(input->keys_down());
}

TEST_F(XTestInputTest, AKeyHeldForGoodFailsTheChord)
{
    keyboard.key(XK_a, true);
    const auto sent = input->paste_chord();
    keyboard.key(XK_a, false);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "keys are still held down");
}

TEST(XTestInputWithoutXTest, NothingIsTrustedAndTheChordFails)
{
    const XServer server = require(XServer::start({"-extension", "XTEST"}), "Xvfb without XTest");
    const auto input = require(XTestInput::create(server.display(), util::system_clock()), "the key synthesis");
    EXPECT_FALSE(input->is_trusted());
    EXPECT_FALSE(input->paste_chord().has_value());
    input->open_settings();
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e
