// The global hotkeys: their bindings, the stored and the glyph form of a key combination,
// loading them from the settings, registering them with the OS and changing one at run time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.h"
#include "platform/platform.h"
#include "util/cell.h"

namespace talvine::hotkeys {

enum class Action : std::uint8_t { Popup = 0, Dictate = 1, Read = 2, Stop = 3 };

inline constexpr Action all_actions[] = {Action::Popup, Action::Dictate, Action::Read, Action::Stop};

// Modifier bits of a binding; these never change, as stored combinations are read back with them.
namespace modifier {
inline constexpr std::uint32_t alt = 0x0001;
inline constexpr std::uint32_t control = 0x0008;
inline constexpr std::uint32_t meta = 0x0040; // never produced here; folded into super for the OS
inline constexpr std::uint32_t shift = 0x0200;
inline constexpr std::uint32_t super = 0x2000;
} // namespace modifier

struct Binding {
    std::uint32_t modifiers = 0;
    std::uint8_t code = 0;
    Action action = Action::Popup;
    friend bool operator==(const Binding&, const Binding&) = default;
};

struct Combo {
    std::uint32_t modifiers = 0;
    std::uint8_t code = 0;
    friend bool operator==(const Combo&, const Combo&) = default;
};

// One key of the table: its W3C UI Events code name, numeric code and glyph.
struct Key {
    std::string_view name;
    std::uint8_t code;
    std::string_view glyph;
};

// The supported keys, ordered by code.
[[nodiscard]] const std::vector<Key>& key_table();
[[nodiscard]] std::optional<std::uint8_t> key_code(std::string_view name);

// "popup", "dictate", "read" or "stop".
[[nodiscard]] std::string_view action_name(Action action);
[[nodiscard]] std::optional<Action> action_from_name(std::string_view name);
// "hotkey.popup" and so on.
[[nodiscard]] std::string settings_key(Action action);
// Alt with KeyV, KeyD, KeyR or KeyX.
[[nodiscard]] Binding default_binding(Action action);

// "Cmd + KeyD" and the like: parts split at "+", trimmed of Unicode white space, empty parts
// skipped; modifier words are case-sensitive. Fails with the display text of the first fault.
[[nodiscard]] std::expected<Combo, std::string> parse_combo(std::string_view text);
// "Super+Control+Alt+Shift+KeyD"; "Unsupported" for a code outside the table.
[[nodiscard]] std::string serialize_combo(std::uint32_t modifiers, std::uint8_t code);
// "⌃⌥⇧⌘D"; "?" for a code outside the table.
[[nodiscard]] std::string display_combo(std::uint32_t modifiers, std::uint8_t code);

// The chord as the global-shortcut service takes it, Meta folded into Super.
[[nodiscard]] platform::Shortcut to_shortcut(std::uint32_t modifiers, std::uint8_t code);
// The chord the service reported, in our bits and codes; none for a key outside the table.
[[nodiscard]] std::optional<Combo> from_shortcut(const platform::Shortcut& shortcut);

// The bindings currently in force, in insertion order.
extern util::MutexCell<std::vector<Binding>>& REGISTRY;

// The global-shortcut service may be slow to answer (an X server another client holds), so the
// program registers, rebinds and lists its hotkeys through this: a thread of the hotkeys' own
// runs the jobs one at a time in the order posted. The main thread never waits on the service,
// two quick changes cannot interleave, and a listing sees every change posted before it.
void post_in_order(std::move_only_function<void()> job);
// The same for a short job that does not call the service: it runs at once on the calling thread
// when nothing posted before it is still queued or running, else it is posted behind them.
void run_in_order(std::move_only_function<void()> job);

// One binding an action, in action order: the stored combination of each action when it
// parses, else its default. Reports nothing.
[[nodiscard]] std::vector<Binding> load_bindings(db::Store& store);

// Unregisters what the registry holds (with the registry unlocked, as the service may take its
// time), then registers every given binding. A binding the OS refuses does not stop the others:
// all of them go into the registry, so a refused one can still be rebound, and the error names
// each refusal ("register {}: {}", joined by "; ").
[[nodiscard]] std::expected<void, std::string> register_all(const platform::AppHandle& app,
                                                            const std::vector<Binding>& bindings);

// Moves the action to a new combination. Refuses one another action holds; when the OS refuses
// the new one, the old one is registered again and stays in force. The rebound action moves to
// the end of the registry.
[[nodiscard]] std::expected<Binding, std::string> rebind(const platform::AppHandle& app, Action action,
                                                         std::uint32_t modifiers, std::uint8_t code);

// Puts the bindings back as a snapshot had them, undoing a change that could not be stored:
// chords only the current list holds are unregistered, chords only the snapshot holds are
// registered again. A chord the OS refuses now stays in the list, as at start-up, and the error
// names each refusal.
[[nodiscard]] std::expected<void, std::string> restore(const platform::AppHandle& app,
                                                       const std::vector<Binding>& before);

// Stores the binding's text form under its action's settings key; the store error's text when
// the write fails.
[[nodiscard]] std::expected<void, std::string> persist_binding(db::Store& store, const Binding& binding);

[[nodiscard]] std::vector<Binding> snapshot();

// The action of the first binding with exactly these modifiers and this code.
[[nodiscard]] std::optional<Action> action_for(std::uint32_t modifiers, std::uint8_t code);

// Start-up: loads and registers the bindings, printing a refusal on stderr and then one line per
// binding ("hotkey dictate = ⌥D") on stdout whether or not every one was registered.
void register_at_startup(const platform::AppHandle& app, db::Store& store);

} // namespace talvine::hotkeys
