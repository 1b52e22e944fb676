// What every global-shortcut backend must do, as a typed test suite. A backend joins it with
// INSTANTIATE_TYPED_TEST_SUITE_P(Name, ShortcutsContract, Types<Backend>), where Backend is
// constructible from the windows to create, runs its shell's loop while it lives, and offers
// shell(), shortcuts(), and press() / release() that play the user on the keyboard.
#pragma once

#include <chrono>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "config/context.h"
#include "platform/shell.h"
#include "platform/shortcuts.h"
#include "support/expected.h"
#include "util/channel.h"

namespace talvine::platform {

inline void PrintTo(const Shortcut& shortcut, std::ostream* out)
{
    *out << "{modifiers " << shortcut.modifiers << ", " << shortcut.code << "}";
}

} // namespace talvine::platform

namespace talvine::platform::contract {

struct ShortcutEvent {
    Shortcut shortcut;
    ShortcutState state;
    bool on_main_thread;
};

template <class Backend>
class ShortcutsContract : public ::testing::Test {
protected:
    // A guard against a hang only; events normally arrive at once.
    static constexpr std::chrono::seconds patience{30};

    ShortcutsContract()
    {
        Shell& shell = backend.shell();
        backend.shortcuts().set_handler(
            [sender = events.sender, &shell](const Shortcut& shortcut, ShortcutState state) {
                (void)sender.send(ShortcutEvent{shortcut, state, shell.on_main_thread()});
            });
    }

    std::optional<ShortcutEvent> next_event()
    {
        auto event = events.receiver.recv_for(patience);
        if (!event)
            return std::nullopt;
        return *event;
    }

    Backend backend{std::vector<config::WindowSpec>{}};
    GlobalShortcuts& shortcuts() { return backend.shortcuts(); }
    util::Channel<ShortcutEvent> events = util::channel<ShortcutEvent>();
};

TYPED_TEST_SUITE_P(ShortcutsContract);

TYPED_TEST_P(ShortcutsContract, AChordIsTakenOnceUntilUnregistered)
{
    const Shortcut chord{modifier::control | modifier::shift, "KeyY"};
    ASSERT_OK(this->shortcuts().register_shortcut(chord));
    EXPECT_FALSE(this->shortcuts().register_shortcut(chord).has_value());
    ASSERT_OK(this->shortcuts().unregister_shortcut(chord));
    EXPECT_FALSE(this->shortcuts().unregister_shortcut(chord).has_value());
    EXPECT_OK(this->shortcuts().register_shortcut(chord));
    EXPECT_OK(this->shortcuts().unregister_shortcut(chord));
}

TYPED_TEST_P(ShortcutsContract, PressAndReleaseReachTheHandlerOnTheMainThread)
{
    const Shortcut chord{modifier::control | modifier::alt, "KeyJ"};
    ASSERT_OK(this->shortcuts().register_shortcut(chord));
    this->backend.press(chord);
    this->backend.release(chord);

    for (const ShortcutState state : {ShortcutState::Pressed, ShortcutState::Released}) {
        const auto event = this->next_event();
        ASSERT_TRUE(event.has_value()) << "no event arrived";
        EXPECT_EQ(event->shortcut, chord);
        EXPECT_EQ(event->state, state);
        EXPECT_TRUE(event->on_main_thread);
    }
    EXPECT_OK(this->shortcuts().unregister_shortcut(chord));
}

TYPED_TEST_P(ShortcutsContract, OnlyRegisteredChordsReachTheHandler)
{
    const Shortcut registered{modifier::control, "KeyK"};
    const Shortcut other_modifiers{modifier::control | modifier::shift, "KeyK"};
    const Shortcut unregistered{modifier::control, "KeyL"};
    ASSERT_OK(this->shortcuts().register_shortcut(registered));
    ASSERT_OK(this->shortcuts().register_shortcut(unregistered));
    ASSERT_OK(this->shortcuts().unregister_shortcut(unregistered));

    // Events arrive in order, so the first one seen tells whether an earlier press got through.
    this->backend.press(other_modifiers);
    this->backend.release(other_modifiers);
    this->backend.press(unregistered);
    this->backend.release(unregistered);
    this->backend.press(registered);

    const auto event = this->next_event();
    ASSERT_TRUE(event.has_value()) << "no event arrived";
    EXPECT_EQ(event->shortcut, registered);
    EXPECT_EQ(event->state, ShortcutState::Pressed);
    this->backend.release(registered);
    EXPECT_OK(this->shortcuts().unregister_shortcut(registered));
}

REGISTER_TYPED_TEST_SUITE_P(ShortcutsContract, AChordIsTakenOnceUntilUnregistered,
                            PressAndReleaseReachTheHandlerOnTheMainThread, OnlyRegisteredChordsReachTheHandler);

} // namespace talvine::platform::contract
