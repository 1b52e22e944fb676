// What every window shell must do with windows and events, as a typed test suite. A backend joins
// it with INSTANTIATE_TYPED_TEST_SUITE_P(Name, ShellContract, Types<Backend>), where Backend is
// constructible from the windows to create, runs its shell's loop while it lives, and offers
// shell(). The calls come from a thread other than the main one, as they may in the application.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/context.h"
#include "platform/shell.h"
#include "support/expected.h"

namespace talvine::platform::contract {

inline std::vector<config::WindowSpec> contract_windows()
{
    config::WindowSpec hidden;
    hidden.label = "hidden";
    hidden.visible = false;
    config::WindowSpec shown;
    shown.label = "shown";
    shown.visible = true;
    config::WindowSpec absent;
    absent.label = "absent";
    absent.create = false;
    return {hidden, shown, absent};
}

// "visible", "hidden", or the error, so a failure says which.
inline std::string visibility(Shell& shell, std::string_view label)
{
    const auto visible = shell.is_visible(label);
    if (!visible)
        return "error: " + visible.error().message;
    return *visible ? "visible" : "hidden";
}

template <class Backend>
class ShellContract : public ::testing::Test {
protected:
    Backend backend{contract_windows()};
    Shell& shell() { return backend.shell(); }
};

TYPED_TEST_SUITE_P(ShellContract);

TYPED_TEST_P(ShellContract, WindowsStartAsDescribed)
{
    EXPECT_TRUE(this->shell().has_window("hidden"));
    EXPECT_TRUE(this->shell().has_window("shown"));
    EXPECT_FALSE(this->shell().has_window("absent"));
    EXPECT_EQ(visibility(this->shell(), "hidden"), "hidden");
    EXPECT_EQ(visibility(this->shell(), "shown"), "visible");
}

TYPED_TEST_P(ShellContract, ShowAndHideChangeVisibility)
{
    ASSERT_OK(this->shell().show_window("hidden"));
    EXPECT_EQ(visibility(this->shell(), "hidden"), "visible");
    ASSERT_OK(this->shell().hide_window("hidden"));
    EXPECT_EQ(visibility(this->shell(), "hidden"), "hidden");
    EXPECT_OK(this->shell().hide_window("hidden"));
    ASSERT_OK(this->shell().hide_window("shown"));
    EXPECT_EQ(visibility(this->shell(), "shown"), "hidden");
}

TYPED_TEST_P(ShellContract, EveryWindowOperationOnAnUnknownLabelIsAnError)
{
    struct Case {
        const char* name;
        std::function<std::optional<ShellError>(Shell&, std::string_view)> call;
    };
    auto error_of = [](const auto& result) -> std::optional<ShellError> {
        if (result)
            return std::nullopt;
        return result.error();
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"show_window", [&](Shell& s, std::string_view l) { return error_of(s.show_window(l)); }},
        {"hide_window", [&](Shell& s, std::string_view l) { return error_of(s.hide_window(l)); }},
        {"focus_window", [&](Shell& s, std::string_view l) { return error_of(s.focus_window(l)); }},
        {"is_visible", [&](Shell& s, std::string_view l) { return error_of(s.is_visible(l)); }},
        {"window_rect", [&](Shell& s, std::string_view l) { return error_of(s.window_rect(l)); }},
        {"set_window_position", [&](Shell& s, std::string_view l) { return error_of(s.set_window_position(l, {10, 20})); }},
        {"set_window_size", [&](Shell& s, std::string_view l) { return error_of(s.set_window_size(l, {300, 200})); }},
        {"scale_factor", [&](Shell& s, std::string_view l) { return error_of(s.scale_factor(l)); }},
    };
    // clang-format on
    // "absent" is described but not created, which leaves it as unknown as a made-up label.
    for (const std::string label : {"nope", "absent"}) {
        for (const Case& c : cases) {
            const auto error = c.call(this->shell(), label);
            ASSERT_TRUE(error.has_value()) << c.name << " on " << label;
            EXPECT_EQ(error->message, "window not found: " + label) << c.name;
        }
    }
}

TYPED_TEST_P(ShellContract, EmitAcceptsOnlyValidEventNames)
{
    const nlohmann::json payload = {{"n", 1}};
    for (const char* name : {"tts-progress", "stt:partial", "panel/shown", "snake_case_9", "X"})
        EXPECT_OK(this->shell().emit(name, payload)) << name;
    for (const char* name : {"", "with space", "dotted.name", "ünï", "semi;colon", "new\nline"})
        EXPECT_FALSE(this->shell().emit(name, payload).has_value()) << name;
}

REGISTER_TYPED_TEST_SUITE_P(ShellContract, WindowsStartAsDescribed, ShowAndHideChangeVisibility,
                            EveryWindowOperationOnAnUnknownLabelIsAnError, EmitAcceptsOnlyValidEventNames);

} // namespace talvine::platform::contract
