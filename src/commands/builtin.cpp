// The bodies the dispatcher runs itself: the read-aloud task's plain commands, the signed-in and
// accessibility flags, the reset flag, the main window, the list of hotkeys and the dictation
// language.
#include "accessibility/accessibility.h"
#include "auth/auth.h"
#include "commands/internal.h"
#include "extensions/capability.h"
#include "panel/main_panel.h"
#include "tts/reading/engine.h"
#include "util/try.h"

namespace talvine::commands::internal {

namespace {

Answer tts_stop(Call&)
{
    tts_send(tts::cmd::Stop{});
    return null_answer();
}

Answer tts_toggle(Call&)
{
    tts_send(tts::cmd::Toggle{});
    return null_answer();
}

Answer speak_text(Call& call)
{
    std::string text = TRY(call.text("text"));
    tts_send(tts::cmd::Speak{std::move(text)});
    return null_answer();
}

// Only the flag: the token never leaves the core.
Answer signed_in(Call& call)
{
    return auth::current_bearer(*call.app()).has_value();
}

Answer accessibility_trusted(Call& call)
{
    return call.app()->accessibility && call.app()->accessibility->is_trusted();
}

Answer open_accessibility_settings(Call& call)
{
    accessibility::open_settings(call.app());
    return null_answer();
}

Answer db_was_reset(Call& call)
{
    const auto state = TRY(call.state());
    return state->db_was_reset;
}

Answer hide_window(Call& call)
{
    panel::hide_main_window(call.app());
    return null_answer();
}

Answer show_window(Call& call)
{
    panel::show_main_window(call.app());
    return null_answer();
}

// Answered after the registrations and changes posted before it, so a page that loads while
// start-up still registers, or asks right after a change, lists what is in force.
Answer get_hotkeys(Call& call)
{
    hotkeys::run_in_order([responder = call.defer()]() mutable {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const hotkeys::Binding& binding : hotkeys::snapshot())
            rows.push_back(to_json(hotkey_info(binding)));
        responder.resolve(std::move(rows));
    });
    return null_answer();
}

// Any text is stored, also one that no provider has; the warm-up then prepares whatever the new
// choice makes active.
Answer set_on_device_language(Call& call)
{
    const auto state = TRY(call.state());
    const std::string language = TRY(call.text("language"));
    const extensions::capability::Capability dictation{"stt", *state->registry, *state->store};
    TRY(dictation.set_language(language));
    warm_on_device(*state->store, *state->registry);
    return null_answer();
}

constexpr Command commands[] = {
    {"tts_stop", Mode::Sync, tts_stop},
    {"tts_toggle", Mode::Sync, tts_toggle},
    {"speak_text", Mode::Sync, speak_text},
    {"signed_in", Mode::Sync, signed_in},
    {"accessibility_trusted", Mode::Sync, accessibility_trusted},
    {"open_accessibility_settings", Mode::Sync, open_accessibility_settings},
    {"db_was_reset", Mode::Sync, db_was_reset},
    {"hide_window", Mode::Sync, hide_window},
    {"show_window", Mode::Sync, show_window},
    {"get_hotkeys", Mode::Sync, get_hotkeys},
    {"set_on_device_language", Mode::Sync, set_on_device_language},
};

} // namespace

std::span<const Command> shell_commands()
{
    return commands;
}

} // namespace talvine::commands::internal
