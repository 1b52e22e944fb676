// The hotkey bindings and the process-wide registry of those in force.
#include "hotkeys/hotkeys.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "state/state.h"
#include "util/log.h"
#include "util/thread_pool.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::hotkeys {

// Keeps one mutex-guarded list of bindings in step with the chords registered at the platform's
// global-shortcut service. At start-up the stored texts are parsed into bindings, registered and
// put into the list; a key press is then resolved by searching that list. Rebinding and restoring
// change both sides, and call the service only while the list is unlocked, so a slow answer never
// blocks a lookup. Because such a change is then not one atomic step, changes must be posted
// through the single-thread queue here, which keeps them from interleaving. The text, glyph and
// service forms of a key all come from one key table.
util::MutexCell<std::vector<Binding>>& REGISTRY = util::leak<util::MutexCell<std::vector<Binding>>>();

namespace {

// Jobs posted and not yet finished.
std::atomic<std::size_t> IN_ORDER_OUTSTANDING{0};

} // namespace

void post_in_order(std::move_only_function<void()> job)
{
    // One thread at most, so jobs run in order; never destroyed, as one may still wait at exit.
    static auto* queue =
        new util::ThreadPool(util::Elastic{.max_threads = 1, .idle_timeout = std::chrono::seconds{30}}, "hotkeys");
    // Counted before the post: otherwise the job could finish first and take the unsigned count
    // below zero, or run_in_order could read zero while the job still waits.
    IN_ORDER_OUTSTANDING.fetch_add(1, std::memory_order_relaxed);
    queue->post([job = std::move(job)]() mutable {
        job();
        // Release: a job run at once after this sees all this one did.
        IN_ORDER_OUTSTANDING.fetch_sub(1, std::memory_order_release);
    });
}

// The acquire load pairs with the release in post_in_order, so a job run inline sees the effects
// of the jobs finished before it. Called from inside a posted job this always posts, as that job
// is still counted while it runs. The order holds only towards jobs posted before the check; one
// posted by another thread just after it may run alongside the inline job.
void run_in_order(std::move_only_function<void()> job)
{
    // Skipping the queue's thread spares a listing a thread wake-up, which under load can cost
    // more than the listing.
    if (IN_ORDER_OUTSTANDING.load(std::memory_order_acquire) == 0) {
        job();
        return;
    }
    post_in_order(std::move(job));
}

namespace {

// Names and glyphs are parallel arrays: build_key_table pairs them by index, so both must keep the
// same length and order.
constexpr std::string_view digit_names[] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                            "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
constexpr std::string_view digit_glyphs[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
constexpr std::string_view letter_names[] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                                             "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
                                             "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
constexpr std::string_view letter_glyphs[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                              "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr std::string_view function_names[] = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                               "F7", "F8", "F9", "F10", "F11", "F12"};

// The codes are positions in the W3C UI Events code tables, the numbering the service reports.
std::vector<Key> build_key_table()
{
    // Key holds views, which is fine here because the literals and constexpr arrays they point to
    // live as long as the program.
    std::vector<Key> keys = {
        {"Backquote", 0, "`"},    {"Backslash", 1, "\\"}, {"BracketLeft", 2, "["},
        {"BracketRight", 3, "]"}, {"Comma", 4, ","},
    };
    // Digit0 gets 5 and Digit9 gets 14, right up to Equal at 15.
    for (std::uint8_t i = 0; i < 10; ++i)
        keys.push_back({digit_names[i], static_cast<std::uint8_t>(5 + i), digit_glyphs[i]});
    keys.push_back({"Equal", 15, "="});
    // KeyA gets 19, KeyD 22 and KeyZ 44, right up to Minus at 45.
    for (std::uint8_t i = 0; i < 26; ++i)
        keys.push_back({letter_names[i], static_cast<std::uint8_t>(19 + i), letter_glyphs[i]});
    // The codes have gaps from here on, such as 49 to 57, so a code is not an index into the table
    // and lookups have to search.
    keys.insert(keys.end(), {
                                {"Minus", 45, "-"},
                                {"Period", 46, "."},
                                {"Quote", 47, "'"},
                                {"Semicolon", 48, ";"},
                                {"Slash", 49, "/"},
                                {"Enter", 57, "Enter"},
                                {"Space", 62, "Space"},
                                {"Tab", 63, "Tab"},
                                {"ArrowDown", 79, "\u2193"},
                                {"ArrowLeft", 80, "\u2190"},
                                {"ArrowRight", 81, "\u2192"},
                                {"ArrowUp", 82, "\u2191"},
                                {"Escape", 114, "Esc"},
                            });
    // F1 gets 160 and F12 gets 171; the name serves as the glyph too.
    for (std::uint8_t i = 0; i < 12; ++i)
        keys.push_back({function_names[i], static_cast<std::uint8_t>(160 + i), function_names[i]});
    return keys;
}

// Answers a pointer into the static table, which is not changed once built, so it stays valid
// after the call. It is null for a code in one of the gaps, and each caller has to supply a
// fallback.
const Key* find_key(std::uint8_t code)
{
    const auto& keys = key_table();
    const auto found = std::ranges::find(keys, code, &Key::code);
    return found == keys.end() ? nullptr : &*found;
}

struct ModifierWord {
    std::string_view word;
    std::uint32_t bit;
};

// "Meta" maps to the super bit like "Cmd", so a parsed combination never carries modifier::meta.
constexpr ModifierWord modifier_words[] = {
    {"Cmd", modifier::super},   {"Command", modifier::super}, {"Meta", modifier::super},
    {"Super", modifier::super}, {"Ctrl", modifier::control},  {"Control", modifier::control},
    {"Alt", modifier::alt},     {"Option", modifier::alt},    {"Shift", modifier::shift},
};

// None only means that the word is no modifier; parse_combo then tries it as a key name.
std::optional<std::uint32_t> modifier_bit(std::string_view word)
{
    for (const ModifierWord& candidate : modifier_words) {
        if (candidate.word == word)
            return candidate.bit;
    }
    return std::nullopt;
}

struct ModifierForm {
    std::uint32_t bit;
    std::string_view text;
};

// The text form's order differs from the glyph form's; both are fixed.
constexpr ModifierForm text_order[] = {{modifier::super, "Super"},
                                       {modifier::control, "Control"},
                                       {modifier::alt, "Alt"},
                                       {modifier::shift, "Shift"}};
constexpr ModifierForm glyph_order[] = {{modifier::control, "\u2303"},
                                        {modifier::alt, "\u2325"},
                                        {modifier::shift, "\u21e7"},
                                        {modifier::super, "\u2318"}};

struct ServiceBit {
    std::uint32_t ours;
    std::uint32_t service;
};

// Read in both directions, by to_shortcut and from_shortcut. A bit without a row here is dropped
// silently, which is why to_shortcut must fold meta into super before it uses the table.
constexpr ServiceBit service_bits[] = {
    {modifier::alt, platform::modifier::alt},
    {modifier::control, platform::modifier::control},
    {modifier::shift, platform::modifier::shift},
    {modifier::super, platform::modifier::super},
};

// Compares the chord alone, not the action, and the modifiers exactly: Alt+Shift+KeyD does not
// match Alt+KeyD.
bool same_combo(const Binding& binding, std::uint32_t modifiers, std::uint8_t code)
{
    return binding.modifiers == modifiers && binding.code == code;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

} // namespace

const std::vector<Key>& key_table()
{
    // Built on the first call; the language makes this initialization safe when several threads
    // arrive at once.
    static const std::vector<Key> keys = build_key_table();
    return keys;
}

// The match is exact and case-sensitive: "KeyD" gives 22, "keyd" or "D" gives none.
std::optional<std::uint8_t> key_code(std::string_view name)
{
    const auto& keys = key_table();
    const auto found = std::ranges::find(keys, name, &Key::name);
    if (found == keys.end())
        return std::nullopt;
    return found->code;
}

std::string_view action_name(Action action)
{
    switch (action) {
    case Action::Popup:
        return "popup";
    case Action::Dictate:
        return "dictate";
    case Action::Read:
        return "read";
    case Action::Stop:
        return "stop";
    }
    // Reached only by a value outside the enumeration, as the switch covers all four actions.
    return "popup";
}

// Searches through action_name, so the spellings are kept in one place and both directions agree.
std::optional<Action> action_from_name(std::string_view name)
{
    for (Action action : all_actions) {
        if (action_name(action) == name)
            return action;
    }
    return std::nullopt;
}

// load_bindings reads and persist_binding writes under this key, so changing a name in action_name
// would leave combinations already stored unread.
std::string settings_key(Action action)
{
    return util::str_cat("hotkey.", action_name(action));
}

// The codes are those of build_key_table, where a letter is 19 plus its place from A: V is 19 + 21
// = 40, D is 22, R is 36 and X is 42.
Binding default_binding(Action action)
{
    switch (action) {
    case Action::Popup:
        return {modifier::alt, 40, action};
    case Action::Dictate:
        return {modifier::alt, 22, action};
    case Action::Read:
        return {modifier::alt, 36, action};
    case Action::Stop:
        return {modifier::alt, 42, action};
    }
    return {modifier::alt, 40, Action::Popup};
}

// For "Cmd + KeyD" the first part sets the super bit 0x2000 and the second gives code 22, so the
// answer is {0x2000, 22}. The order of the parts does not matter.
std::expected<Combo, std::string> parse_combo(std::string_view text)
{
    std::uint32_t modifiers = 0;
    std::optional<std::uint8_t> code;
    std::size_t start = 0;
    // The bound is inclusive so that an empty text or a trailing "+" yields one last empty part,
    // which is skipped; taking substr at the very end is allowed. After the last part plus equals
    // the size, so start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        const std::size_t plus = std::min(text.find('+', start), text.size());
        const std::string part = util::utf8::trim(text.substr(start, plus - start));
        start = plus + 1;
        if (part.empty())
            continue;
        if (const auto bit = modifier_bit(part)) {
            modifiers |= *bit;
            continue;
        }
        // A second key fails even when it repeats the first, whereas a repeated modifier only sets
        // the same bit again.
        if (code)
            return std::unexpected(util::str_cat("multiple keys in combo: '", text, "'"));
        code = key_code(part);
        if (!code)
            return std::unexpected(util::str_cat("unknown key '", part, "'"));
    }
    if (!code)
        return std::unexpected(util::str_cat("no key in combo '", text, "'"));
    if (modifiers == 0)
        return std::unexpected(std::string("combo needs at least one modifier (Super/Control/Alt)"));
    return Combo{modifiers, *code};
}

// Each modifier brings its own "+", so the key name closes the text: super and alt with code 22
// give "Super+Alt+KeyD", which parse_combo reads back to the same bits and code. "Unsupported" is
// no key name, so parse_combo would refuse it and load_bindings would take the default.
std::string serialize_combo(std::uint32_t modifiers, std::uint8_t code)
{
    std::string out;
    for (const ModifierForm& form : text_order) {
        if (modifiers & form.bit)
            out = util::str_cat(out, form.text, "+");
    }
    const Key* key = find_key(code);
    return out + std::string(key ? key->name : "Unsupported");
}

// Uses glyph_order without separators: super and shift with code 22 show as "⇧⌘D", while the
// stored text is "Super+Shift+KeyD".
std::string display_combo(std::uint32_t modifiers, std::uint8_t code)
{
    std::string out;
    for (const ModifierForm& form : glyph_order) {
        if (modifiers & form.bit)
            out += form.text;
    }
    const Key* key = find_key(code);
    return out + std::string(key ? key->glyph : "?");
}

platform::Shortcut to_shortcut(std::uint32_t modifiers, std::uint8_t code)
{
    // For example 0x0041, meta and alt, becomes 0x2001, super and alt.
    if (modifiers & modifier::meta)
        modifiers = (modifiers & ~modifier::meta) | modifier::super;
    platform::Shortcut shortcut;
    for (const ServiceBit& bit : service_bits) {
        if (modifiers & bit.ours)
            shortcut.modifiers |= bit.service;
    }
    const Key* key = find_key(code);
    shortcut.code = key ? key->name : "Unsupported";
    return shortcut;
}

// Service modifiers without a row in service_bits are ignored, and the result never carries
// modifier::meta.
std::optional<Combo> from_shortcut(const platform::Shortcut& shortcut)
{
    const auto code = key_code(shortcut.code);
    if (!code)
        return std::nullopt;
    Combo combo{0, *code};
    for (const ServiceBit& bit : service_bits) {
        if (shortcut.modifiers & bit.service)
            combo.modifiers |= bit.ours;
    }
    return combo;
}

// Text that does not parse falls back silently to the default. Nothing here checks for duplicates:
// with "Alt+KeyV" stored for reading and nothing for the popup, both actions hold the same chord,
// a case that rebind and action_for have to cope with.
std::vector<Binding> load_bindings(db::Store& store)
{
    std::vector<Binding> bindings;
    for (Action action : all_actions) {
        Binding binding = default_binding(action);
        if (const auto stored = store.get_setting(settings_key(action))) {
            if (const auto combo = parse_combo(*stored))
                binding = Binding{combo->modifiers, combo->code, action};
        }
        bindings.push_back(binding);
    }
    return bindings;
}

// The old chords are released first, so one that both lists hold is free again when it is
// registered below. Loops over a copy from snapshot(), as the lock must not be held across service
// calls.
std::expected<void, std::string> register_all(const platform::AppHandle& app, const std::vector<Binding>& bindings)
{
    platform::GlobalShortcuts& service = *app->shortcuts;
    // Hotkey presses look the registry up on the main thread meanwhile.
    for (const Binding& binding : snapshot())
        (void)service.unregister_shortcut(to_shortcut(binding.modifiers, binding.code));
    std::vector<std::string> refusals;
    for (const Binding& binding : bindings) {
        auto registered = service.register_shortcut(to_shortcut(binding.modifiers, binding.code));
        if (!registered)
            refusals.push_back(
                util::str_cat("register ", display_combo(binding.modifiers, binding.code), ": ", registered.error()));
    }
    // Every binding is kept, refused ones too: the user must still be able to rebind an action
    // whose default another application holds.
    (void)REGISTRY.replace(bindings);
    if (!refusals.empty())
        return std::unexpected(join(refusals, "; "));
    return {};
}

// Works in three steps: take the old binding out under the lock, talk to the service unlocked,
// then put the new or the old binding back under the lock. In between the action is missing from
// the registry, so a second rebind of it at that moment would fail with "Unknown action"; running
// through post_in_order prevents that.
std::expected<Binding, std::string> rebind(const platform::AppHandle& app, Action action, std::uint32_t modifiers,
                                           std::uint8_t code)
{
    struct Taken {
        Binding removed;
        // Another binding holds the same chord (two stored settings alike), so it stays registered.
        bool chord_shared = false;
    };
    const Taken taken = TRY(REGISTRY.with([&](std::vector<Binding>& current) -> std::expected<Taken, std::string> {
        // The action's own binding is left out, so moving it to the combination it already has is
        // no conflict; the chord is released and registered again.
        const auto holder = std::ranges::find_if(
            current, [&](const Binding& b) { return b.action != action && same_combo(b, modifiers, code); });
        if (holder != current.end())
            return std::unexpected(util::str_cat("Combo already bound to '", action_name(holder->action), "'"));
        const auto own = std::ranges::find(current, action, &Binding::action);
        if (own == current.end())
            return std::unexpected(std::string("Unknown action"));
        // Copied before the erase, which invalidates the iterator.
        Taken out{*own, false};
        current.erase(own);
        // Asked after the erase, so only other actions count. If popup and read both hold Alt+KeyV
        // and read moves away, the chord must stay registered for popup.
        out.chord_shared = std::ranges::any_of(
            current, [&](const Binding& b) { return same_combo(b, out.removed.modifiers, out.removed.code); });
        return out;
    }));

    platform::GlobalShortcuts& service = *app->shortcuts;
    const Binding old = taken.removed;
    if (!taken.chord_shared)
        (void)service.unregister_shortcut(to_shortcut(old.modifiers, old.code));
    const Binding wanted{modifiers, code, action};
    auto registered = service.register_shortcut(to_shortcut(modifiers, code));
    if (!registered) {
        // A shared chord was never released above, so only an unshared one needs registering
        // again.
        if (!taken.chord_shared)
            (void)service.register_shortcut(to_shortcut(old.modifiers, old.code));
        // The old binding returns to the list even if the service did not take its chord back, so
        // the action can still be rebound. It lands at the end, as a successful change does.
        REGISTRY.with([&](std::vector<Binding>& current) { current.push_back(old); });
        return std::unexpected(util::str_cat("OS rejected combo: ", registered.error()));
    }
    REGISTRY.with([&](std::vector<Binding>& current) { current.push_back(wanted); });
    return wanted;
}

std::expected<void, std::string> restore(const platform::AppHandle& app, const std::vector<Binding>& before)
{
    platform::GlobalShortcuts& service = *app->shortcuts;
    // The list is swapped first, so presses resolve against the restored bindings while the
    // service catches up. The list handed back shows which chords were registered until now.
    const std::vector<Binding> now = REGISTRY.replace(before);
    // Looks at chords only, so one that merely passed from one action to another stays registered
    // and needs no service call.
    const auto holds = [](const std::vector<Binding>& list, const Binding& binding) {
        return std::ranges::any_of(list,
                                   [&](const Binding& b) { return same_combo(b, binding.modifiers, binding.code); });
    };
    for (const Binding& binding : now) {
        if (!holds(before, binding))
            (void)service.unregister_shortcut(to_shortcut(binding.modifiers, binding.code));
    }
    std::vector<std::string> refusals;
    // If dictate had moved from Alt+KeyD to Super+KeyD, the loop above released Super+KeyD and
    // this one registers Alt+KeyD; chords in both lists are left alone.
    for (const Binding& binding : before) {
        if (holds(now, binding))
            continue;
        if (auto registered = service.register_shortcut(to_shortcut(binding.modifiers, binding.code)); !registered)
            refusals.push_back(
                util::str_cat("register ", display_combo(binding.modifiers, binding.code), ": ", registered.error()));
    }
    if (!refusals.empty())
        return std::unexpected(join(refusals, "; "));
    return {};
}

// Touches neither the registry nor the service: a failed write leaves the new binding in force
// until the caller undoes it with restore.
std::expected<void, std::string> persist_binding(db::Store& store, const Binding& binding)
{
    auto written = store.set_setting(settings_key(binding.action), serialize_combo(binding.modifiers, binding.code));
    if (!written)
        return std::unexpected(written.error().text());
    return {};
}

// Answers a copy, so a caller can go through it, and call the slow service meanwhile, without
// holding the lock.
std::vector<Binding> snapshot()
{
    return REGISTRY.with([](const std::vector<Binding>& current) { return current; });
}

// Holds the lock only for a short search. When two actions share a chord the earlier one in the
// list wins, and since rebind appends, the order can differ from the action order.
std::optional<Action> action_for(std::uint32_t modifiers, std::uint8_t code)
{
    return REGISTRY.with([&](const std::vector<Binding>& current) -> std::optional<Action> {
        const auto found =
            std::ranges::find_if(current, [&](const Binding& b) { return same_combo(b, modifiers, code); });
        if (found == current.end())
            return std::nullopt;
        return found->action;
    });
}

void register_at_startup(const platform::AppHandle& app, db::Store& store)
{
    const std::vector<Binding> bindings = load_bindings(store);
    // A refusal is only logged: register_all has put every binding into the registry by then, so
    // start-up goes on and the user can rebind later.
    if (auto registered = register_all(app, bindings); !registered)
        util::log_err(shell_tag, "hotkey register failed: " + registered.error());
    for (const Binding& binding : bindings)
        util::log_out(shell_tag, util::str_cat("hotkey ", action_name(binding.action), " = ",
                                               display_combo(binding.modifiers, binding.code)));
}

} // namespace talvine::hotkeys
