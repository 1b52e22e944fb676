// Hotkey bindings: the combination parser and its two text forms, loading and storing bindings in
// a real store, and registering and rebinding against a memory shortcut service that refuses
// chosen chords as another application holding them would.
#include "hotkeys/hotkeys.h"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/store_fixture.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "util/log.h"

namespace talvine::hotkeys {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Modifiers are bits joined with |, so a set has one value in whatever order its members are
// named.
constexpr std::uint32_t alt = modifier::alt;
constexpr std::uint32_t control = modifier::control;
constexpr std::uint32_t shift = modifier::shift;
constexpr std::uint32_t super = modifier::super;

// These codes must agree with key_table. The letters are numbered in alphabetical order, which
// explains the bare codes further down: D is 22, so K is 29, L is 30, V is 40 and X is 42.
constexpr std::uint8_t key_d = 22;
constexpr std::uint8_t key_q = 35;
constexpr std::uint8_t key_r = 36;
constexpr std::uint8_t f5 = 164;

// Keeps only the actions, in their order, for tests that check how a rebind reorders the registry
// and not which chords it holds.
std::vector<Action> actions_of(const std::vector<Binding>& bindings)
{
    std::vector<Action> out;
    for (const Binding& binding : bindings)
        out.push_back(binding.action);
    return out;
}

// The expected side is either a combination or the exact error text; comparing two std::expected
// values checks which of the two it is as well as its content.
struct ParseCase {
    std::string text;
    std::expected<Combo, std::string> expected;
};

// The text is split at each plus sign, the pieces are trimmed and empty ones are skipped, so
// "Alt++KeyD" is still Alt and D. Names match by exact case.
TEST(ParseCombo, AcceptsAndRejectsByTheRules)
{
    const std::string modifier_needed = "combo needs at least one modifier (Super/Control/Alt)";
    // The order of the checks shows in the errors. In "Alt+ Foo +KeyD" no key has been found yet,
    // so Foo is reported as unknown, trimmed; in "Alt+KeyD+Foo" a key is already there, so any
    // further piece means multiple keys, known or not. Errors about the whole combination quote
    // the text untrimmed.
    const std::vector<ParseCase> cases = {
        {" Cmd + KeyD ", Combo{super, key_d}},
        {"\u00a0Alt\u00a0+\u2003KeyD\u00a0", Combo{alt, key_d}},
        {"Alt++KeyD", Combo{alt, key_d}},
        {"Alt+KeyD+", Combo{alt, key_d}},
        {"Alt+Alt+KeyD", Combo{alt, key_d}},
        {"Shift+KeyD", Combo{shift, key_d}},
        {"Meta+KeyD", Combo{super, key_d}},
        {"Command+Ctrl+Option+Shift+F5", Combo{super | control | alt | shift, f5}},
        {"Control+Super+F5", Combo{super | control, f5}},
        {"alt+KeyD", std::unexpected("unknown key 'alt'")},
        {"ALT+KeyD", std::unexpected("unknown key 'ALT'")},
        {"Alt+keyd", std::unexpected("unknown key 'keyd'")},
        {"Alt+Plus", std::unexpected("unknown key 'Plus'")},
        {"Alt+ Foo +KeyD", std::unexpected("unknown key 'Foo'")},
        {"Alt+KeyD+KeyE", std::unexpected("multiple keys in combo: 'Alt+KeyD+KeyE'")},
        {"Alt+KeyD+Foo", std::unexpected("multiple keys in combo: 'Alt+KeyD+Foo'")},
        {" Alt+KeyD+KeyE ", std::unexpected("multiple keys in combo: ' Alt+KeyD+KeyE '")},
        {"Alt", std::unexpected("no key in combo 'Alt'")},
        {" Alt + ", std::unexpected("no key in combo ' Alt + '")},
        {"", std::unexpected("no key in combo ''")},
        {"+", std::unexpected("no key in combo '+'")},
        {"KeyD", std::unexpected(modifier_needed)},
        {" KeyD ", std::unexpected(modifier_needed)},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_combo(c.text), c.expected);
    }
}

TEST(ComboForms, EveryKeyRoundTripsUnderSeveralModifierSets)
{
    const auto& keys = key_table();
    // A fixed count keeps the loop below from passing on an empty or shortened table; a key added
    // to the table means a new number here.
    ASSERT_EQ(keys.size(), 67u);
    // No set is empty, because parse_combo refuses a key without a modifier and the round trip
    // would fail. Shift alone is enough.
    const std::vector<std::uint32_t> modifier_sets = {alt, shift, super | control | shift,
                                                      super | control | alt | shift};
    std::vector<std::string> names;
    for (const Key& key : keys) {
        names.emplace_back(key.name);
        EXPECT_EQ(key_code(key.name), key.code);
        for (std::uint32_t modifiers : modifier_sets) {
            const std::string text = serialize_combo(modifiers, key.code);
            SCOPED_TRACE(text);
            EXPECT_EQ(parse_combo(text), (Combo{modifiers, key.code}));
        }
    }
    // adjacent_find compares neighbours only, so the names have to be sorted for equal ones to
    // meet. A shared name would leave the text form unable to tell the two keys apart.
    std::ranges::sort(names);
    EXPECT_EQ(std::ranges::adjacent_find(names), names.end()) << "two keys share a name";
}

TEST(ComboForms, TextAndGlyphFormsKeepTheirOwnOrders)
{
    struct Form {
        std::uint32_t modifiers;
        std::uint8_t code;
        std::string text;
        std::string glyphs;
    };
    // Both forms also accept what parse_combo would refuse: no modifiers at all gives the bare
    // key, and a code without a key gives a placeholder instead of an error.
    const std::vector<Form> forms = {
        {alt, key_d, "Alt+KeyD", "\u2325D"},
        {super, key_d, "Super+KeyD", "\u2318D"},
        {super | control | shift, f5, "Super+Control+Shift+F5", "\u2303\u21e7\u2318F5"},
        {super | control | alt | shift, 30, "Super+Control+Alt+Shift+KeyL", "\u2303\u2325\u21e7\u2318L"},
        {control | alt | super, 29, "Super+Control+Alt+KeyK", "\u2303\u2325\u2318K"},
        {0, key_d, "KeyD", "D"},
        {alt, 0, "Alt+Backquote", "\u2325`"},
        {alt, 1, "Alt+Backslash", "\u2325\\"},
        {alt, 5, "Alt+Digit0", "\u23250"},
        {alt, 57, "Alt+Enter", "\u2325Enter"},
        {alt, 62, "Alt+Space", "\u2325Space"},
        {alt, 79, "Alt+ArrowDown", "\u2325\u2193"},
        {alt, 82, "Alt+ArrowUp", "\u2325\u2191"},
        {alt, 114, "Alt+Escape", "\u2325Esc"},
        {alt, 171, "Alt+F12", "\u2325F12"},
        // Codes between the table's groups name no key.
        {alt, 16, "Alt+Unsupported", "\u2325?"},
        {shift, 255, "Shift+Unsupported", "\u21e7?"},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.text);
        EXPECT_EQ(serialize_combo(form.modifiers, form.code), form.text);
        EXPECT_EQ(display_combo(form.modifiers, form.code), form.glyphs);
    }
    // Walking all_actions pins both the default chords and the order of the actions: popup,
    // dictate, read, stop.
    std::vector<std::string> defaults;
    for (Action action : all_actions) {
        const Binding binding = default_binding(action);
        defaults.push_back(display_combo(binding.modifiers, binding.code));
    }
    EXPECT_THAT(defaults, ElementsAre("\u2325V", "\u2325D", "\u2325R", "\u2325X"));
}

TEST(ComboForms, ServiceChordsMapBothWaysAndMetaFoldsIntoSuper)
{
    // The platform layer has modifier constants of its own and names keys by text, so a chord is
    // translated bit by bit and its code looked up in the key table.
    const platform::Shortcut chord = to_shortcut(super | control | alt | shift, key_d);
    EXPECT_EQ(chord, (platform::Shortcut{platform::modifier::super | platform::modifier::control |
                                             platform::modifier::alt | platform::modifier::shift,
                                         "KeyD"}));
    EXPECT_EQ(from_shortcut(chord), (Combo{super | control | alt | shift, key_d}));
    // Folding is one-way: a chord made with meta comes out as super, and nothing in it tells the
    // two apart afterwards.
    EXPECT_EQ(to_shortcut(modifier::meta | alt, key_r),
              (platform::Shortcut{platform::modifier::super | platform::modifier::alt, "KeyR"}));
    // A key name the table does not have gives no combination at all, not one with a wrong code.
    EXPECT_EQ(from_shortcut({platform::modifier::alt, "NumpadEnter"}), std::nullopt);
}

// A real store in a temp directory; triggers on a second connection make its settings writes fail.
class StoredBindings : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the store
    // without checking it again.
    void SetUp() override
    {
        auto opened = world.open(dir.path() / "talvine.db");
        ASSERT_OK(opened);
        store = std::move(*opened);
    }

    // Triggers are part of the database schema, so those created through this connection also act
    // on the store's own. RAISE(ABORT) makes the statement fail with the given message. Insert and
    // update are both covered, so a write fails whether or not the setting exists; reads still
    // work.
    void make_settings_read_only()
    {
        auto raw = test::inspect(dir.path() / "talvine.db", *world.key());
        ASSERT_NE(raw, nullptr);
        test::exec(*raw, "CREATE TRIGGER no_insert BEFORE INSERT ON settings BEGIN "
                         "SELECT RAISE(ABORT, 'settings are read-only'); END");
        test::exec(*raw, "CREATE TRIGGER no_update BEFORE UPDATE ON settings BEGIN "
                         "SELECT RAISE(ABORT, 'settings are read-only'); END");
    }

    // Members are destroyed in reverse order, so the fixture lets go of its store before the
    // directory that holds the database is removed.
    test::TempDir dir;
    test::OpenWorld world;
    std::shared_ptr<db::Store> store;
};

TEST_F(StoredBindings, StoredTextsWinAndAnythingElseFallsBackToTheDefault)
{
    // With nothing stored yet, each action gets its default.
    EXPECT_THAT(load_bindings(*store), ElementsAre(default_binding(Action::Popup), default_binding(Action::Dictate),
                                                   default_binding(Action::Read), default_binding(Action::Stop)));

    // Of these three only the first parses: Plus is no key name, and KeyX has no modifier. Popup
    // and stop must therefore come back as their defaults, without an error.
    ASSERT_OK(store->set_setting("hotkey.read", "Alt+KeyQ"));
    ASSERT_OK(store->set_setting("hotkey.popup", "Alt+Plus"));
    ASSERT_OK(store->set_setting("hotkey.stop", "KeyX"));
    // Two actions alike are kept as stored; registration sorts that out.
    ASSERT_OK(store->set_setting("hotkey.dictate", " Cmd + KeyR "));
    // The setting's name is matched by exact case, so this valid combination must not reach the
    // popup action.
    ASSERT_OK(store->set_setting("hotkey.Popup", "Alt+KeyZ"));
    // The result follows the order of the actions, not the order in which the settings were
    // written.
    EXPECT_THAT(load_bindings(*store),
                ElementsAre(default_binding(Action::Popup), (Binding{super, key_r, Action::Dictate}),
                            (Binding{alt, key_q, Action::Read}), default_binding(Action::Stop)));
}

TEST_F(StoredBindings, PersistedBindingsComeBackAndAFailedWriteIsAnError)
{
    const Binding binding{super | shift, f5, Action::Stop};
    ASSERT_OK(persist_binding(*store, binding));
    EXPECT_EQ(store->get_setting("hotkey.stop"), "Super+Shift+F5");
    // Stop is the last action, so its binding is at the back.
    EXPECT_EQ(load_bindings(*store).back(), binding);

    make_settings_read_only();
    // The new chord differs from the stored one, so the last check can tell that the failed write
    // left the old value in place.
    const auto failed = persist_binding(*store, Binding{alt, key_q, Action::Stop});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith("sqlite: "));
    EXPECT_THAT(failed.error(), HasSubstr("settings are read-only"));
    EXPECT_EQ(store->get_setting("hotkey.stop"), "Super+Shift+F5");
}

// The memory platform's shortcut service; the registry is process-wide, so each test starts it empty.
class Registration : public ::testing::Test {
protected:
    // Emptied before and after, so that no binding leaks in from an earlier test or out to a later
    // one. The cast drops the returned value, which is not needed here.
    void SetUp() override { (void)REGISTRY.replace({}); }
    void TearDown() override { (void)REGISTRY.replace({}); }

    // Tests index into this list, so its order matters: 0 is popup, 1 dictate, 2 read and 3 stop.
    static std::vector<Binding> defaults()
    {
        return {default_binding(Action::Popup), default_binding(Action::Dictate), default_binding(Action::Read),
                default_binding(Action::Stop)};
    }
    static platform::Shortcut chord(const Binding& binding) { return to_shortcut(binding.modifiers, binding.code); }
    static std::vector<platform::Shortcut> chords(const std::vector<Binding>& bindings)
    {
        std::vector<platform::Shortcut> out;
        for (const Binding& binding : bindings)
            out.push_back(chord(binding));
        return out;
    }
    void register_defaults() { ASSERT_OK(register_all(memory.app, defaults())); }

    // GoogleTest builds a new fixture object for each test, so refusals, registered chords and
    // journal entries start afresh here, unlike the registry.
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({});
};

TEST_F(Registration, DefaultsRegisterInActionOrder)
{
    register_defaults();
    EXPECT_THAT(memory.shortcuts->registered(), ElementsAreArray(chords(defaults())));
    EXPECT_THAT(snapshot(), ElementsAreArray(defaults()));
    // A lookup needs the exact modifier set: Alt+R is found, the same key with Shift added is not.
    EXPECT_EQ(action_for(alt, key_r), Action::Read);
    EXPECT_EQ(action_for(alt | shift, key_r), std::nullopt);
    EXPECT_EQ(action_for(alt, key_q), std::nullopt);

    // A second registration replaces the first, with the old chords released.
    const std::vector<Binding> moved = {{control, key_q, Action::Popup}};
    ASSERT_OK(register_all(memory.app, moved));
    EXPECT_THAT(memory.shortcuts->registered(), ElementsAre(chord(moved[0])));
    EXPECT_THAT(snapshot(), ElementsAreArray(moved));
}

TEST_F(Registration, ARefusedChordLeavesTheOthersWorkingAndCanBeRebound)
{
    const Binding read = default_binding(Action::Read);
    // The refusal has to be in place before register_all runs, since that is when the service is
    // asked for the chord.
    memory.shortcuts->refuse(chord(read), "held by another application");

    const auto registered = register_all(memory.app, defaults());
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "register \u2325R: held by another application");
    EXPECT_THAT(memory.shortcuts->registered(),
                ElementsAre(chord(defaults()[0]), chord(defaults()[1]), chord(defaults()[3])));
    // The refused binding stays in the registry although the service does not hold its chord. That
    // is what lets the rebind below find the action; without an entry it would fail as unknown.
    EXPECT_THAT(snapshot(), ElementsAreArray(defaults()));
    EXPECT_EQ(action_for(alt, 42), Action::Stop);

    const auto rebound = rebind(memory.app, Action::Read, alt, key_q);
    ASSERT_OK(rebound);
    EXPECT_EQ(*rebound, (Binding{alt, key_q, Action::Read}));
    EXPECT_THAT(actions_of(snapshot()), ElementsAre(Action::Popup, Action::Dictate, Action::Stop, Action::Read));
    EXPECT_THAT(memory.shortcuts->registered(), ::testing::Contains(to_shortcut(alt, key_q)));
}

// Registration goes on after a refusal, and the errors are joined with "; " in the order of the
// bindings. Popup and stop are the first and the last, so the two between them must still
// register.
TEST_F(Registration, EveryRefusalIsNamed)
{
    memory.shortcuts->refuse(chord(default_binding(Action::Popup)), "taken");
    memory.shortcuts->refuse(chord(default_binding(Action::Stop)), "also taken");
    const auto registered = register_all(memory.app, defaults());
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), "register \u2325V: taken; register \u2325X: also taken");
    EXPECT_THAT(memory.shortcuts->registered(), ElementsAre(chord(defaults()[1]), chord(defaults()[2])));
}

// A rebind takes the action's entry out and appends the new one, so dictate moves from second
// place to last. The old chord must be gone from both the registry and the service.
TEST_F(Registration, RebindMovesTheActionToTheEnd)
{
    register_defaults();
    const auto rebound = rebind(memory.app, Action::Dictate, control | shift, key_d);
    ASSERT_OK(rebound);
    EXPECT_EQ(*rebound, (Binding{control | shift, key_d, Action::Dictate}));
    EXPECT_THAT(actions_of(snapshot()), ElementsAre(Action::Popup, Action::Read, Action::Stop, Action::Dictate));
    EXPECT_EQ(action_for(control | shift, key_d), Action::Dictate);
    EXPECT_EQ(action_for(alt, key_d), std::nullopt);
    const auto now = memory.shortcuts->registered();
    EXPECT_THAT(now, ::testing::Contains(to_shortcut(control | shift, key_d)));
    EXPECT_THAT(now, ::testing::Not(::testing::Contains(to_shortcut(alt, key_d))));

    // Its own combination is no conflict.
    EXPECT_OK(rebind(memory.app, Action::Popup, alt, 40));
}

TEST_F(Registration, RebindRefusalsChangeNothingButTheOrder)
{
    register_defaults();
    // Drops the calls made by registering the defaults, so that an empty journal below means the
    // rebind itself made none.
    memory.journal->clear();

    // Alt+R belongs to read. The conflict is found before the service is called or the registry
    // changed, so even the order stays.
    const auto taken = rebind(memory.app, Action::Popup, alt, key_r);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "Combo already bound to 'read'");
    EXPECT_THAT(snapshot(), ElementsAreArray(defaults()));
    EXPECT_THAT(memory.journal->calls(), IsEmpty());

    memory.shortcuts->refuse(to_shortcut(alt, key_q), "grab failed");
    // Here the service refuses, after the entry was taken out. The old binding is put back, but at
    // the end: popup moves from first to last, still on Alt+V and registered again.
    const auto refused = rebind(memory.app, Action::Popup, alt, key_q);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "OS rejected combo: grab failed");
    EXPECT_THAT(snapshot(), ElementsAre(defaults()[1], defaults()[2], defaults()[3], defaults()[0]));
    // Compared without order, because only the set of held chords matters after the old one is
    // restored.
    EXPECT_THAT(memory.shortcuts->registered(), ::testing::UnorderedElementsAreArray(chords(defaults())));
    EXPECT_EQ(action_for(alt, 40), Action::Popup);
}

TEST_F(Registration, RebindWithoutALiveBindingIsAnUnknownAction)
{
    // SetUp emptied the registry, so there is no stop binding to replace, and the new chord must
    // not be registered either.
    const auto missing = rebind(memory.app, Action::Stop, alt, key_q);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Unknown action");
    EXPECT_THAT(memory.shortcuts->registered(), IsEmpty());
}

TEST_F(Registration, RebindingOneOfTwoAlikeBindingsKeepsTheOtherRegistered)
{
    // Two stored settings alike: the second registration is refused by the service.
    const std::vector<Binding> alike = {{alt, key_d, Action::Popup}, {alt, key_d, Action::Dictate}};
    // The first binding already holds Alt+D when the second asks for it, so register_all reports
    // an error but keeps both entries.
    ASSERT_FALSE(register_all(memory.app, alike));
    // Dictate leaves Alt+D, but popup still uses it. Releasing the old chord without looking at
    // the other entries would leave popup in the registry with a key that no longer works.
    ASSERT_OK(rebind(memory.app, Action::Dictate, alt, key_q));
    EXPECT_THAT(memory.shortcuts->registered(),
                ::testing::UnorderedElementsAre(to_shortcut(alt, key_d), to_shortcut(alt, key_q)));
    EXPECT_EQ(action_for(alt, key_d), Action::Popup);
}

TEST_F(Registration, StartUpWithARefusedDefaultStillPrintsEveryBinding)
{
    // This fixture has no store, so the test opens its own. It holds no hotkey settings, so the
    // defaults are loaded.
    test::TempDir dir;
    test::OpenWorld world;
    auto store = world.open(dir.path() / "talvine.db");
    ASSERT_OK(store);
    memory.shortcuts->refuse(chord(default_binding(Action::Dictate)), "BadAccess");

    // Created just before the call, so it captures the start-up lines alone. The failure goes to
    // the error stream and the list to the output, and the refused chord is listed with the
    // others.
    util::LogCapture log;
    register_at_startup(memory.app, **store);
    EXPECT_EQ(log.err(), "[talvine/desktop] hotkey register failed: register \u2325D: BadAccess\n");
    EXPECT_EQ(log.out(), "[talvine/desktop] hotkey popup = \u2325V\n"
                         "[talvine/desktop] hotkey dictate = \u2325D\n"
                         "[talvine/desktop] hotkey read = \u2325R\n"
                         "[talvine/desktop] hotkey stop = \u2325X\n");
    EXPECT_THAT(memory.shortcuts->registered(),
                ElementsAre(chord(defaults()[0]), chord(defaults()[2]), chord(defaults()[3])));
    EXPECT_THAT(snapshot(), ElementsAreArray(defaults()));
}

TEST(InOrder, AJobRunsAtOnceOnlyWhenNothingPostedBeforeItIsUnfinished)
{
    const auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    // With nothing pending the job runs inside this call, so ran_on is set by the time it returns
    // and needs no lock.
    run_in_order([&] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, caller);

    // Behind a job still running, it waits its turn on the queue's thread.
    std::promise<void> release;
    std::vector<int> order;
    std::mutex order_mutex;
    const auto record = [&](int step) {
        const std::lock_guard lock(order_mutex);
        order.push_back(step);
    };
    // This job holds up the queue until the test releases it. The future is shared because a plain
    // one can only be moved, which would make the closure move-only too.
    post_in_order([&, released = release.get_future().share()] {
        released.wait();
        record(1);
    });
    // Set after step 2 is recorded, so waiting on it also waits for both jobs.
    std::promise<std::thread::id> listed;
    run_in_order([&] {
        record(2);
        listed.set_value(std::this_thread::get_id());
    });
    {
        // The second job has been handed over but must not have run: had it jumped the queue, the
        // list would hold 2 by now. The lock is needed because the queue's thread may write to the
        // list.
        const std::lock_guard lock(order_mutex);
        EXPECT_TRUE(order.empty());
    }
    release.set_value();
    EXPECT_NE(listed.get_future().get(), caller);
    // Read without the lock: get() returned after the last write, and no job is left that records.
    EXPECT_THAT(order, ElementsAre(1, 2));

    // Once the queue has drained, at once again (its count drops just after the job returns).
    bool at_once = false;
    // The count may drop a moment after the job has signalled, so one try could still be queued.
    // Each try waits for its own job before the next, and up to 1000 tries with a millisecond
    // between them allow about a second.
    for (int tries = 0; tries < 1000 && !at_once; ++tries) {
        std::promise<std::thread::id> on;
        run_in_order([&] { on.set_value(std::this_thread::get_id()); });
        at_once = on.get_future().get() == caller;
        if (!at_once)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(at_once);
}

} // namespace
} // namespace talvine::hotkeys
