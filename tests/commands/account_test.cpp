// The hotkey and account commands and the dispatcher's own bodies: rebinding with every refusal,
// a binding that cannot be stored put back, hotkeys:changed and the answer alike; the browser
// sign-in, sign-out and its keychain failure; the pending update; the read-aloud commands posted;
// the window, accessibility and reset flags.
#include <regex>
#include <set>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "harness.h"
#include "platform/events.h"
#include "support/expected.h"
#include "util/http.h"

namespace talvine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Builds one record as get_hotkeys lists it and hotkeys_changed carries it. Several tests compare
// the dumped text of such records, so the member names have to match the answers exactly.
json hotkey(const char* action, const char* combo, const char* display)
{
    return {{"action", action}, {"combo", combo}, {"display", display}};
}

// The bindings of a freshly started harness, in registry order: popup, dictate, read, stop. Tests
// that compare with defaults.dump() check that order as well; the refusal test compares the
// elements unordered instead.
const json defaults = json::array({hotkey("popup", "Alt+KeyV", "⌥V"), hotkey("dictate", "Alt+KeyD", "⌥D"),
                                   hotkey("read", "Alt+KeyR", "⌥R"), hotkey("stop", "Alt+KeyX", "⌥X")});

// Each test gets a harness of its own, started in SetUp, so a binding changed in one test is not
// in the next one's store. Faults and refusals are set up inside the tests, after the start has
// registered the defaults.
class Hotkeys : public ::testing::Test {
protected:
    void SetUp() override { harness.start(); }

    // The chords the OS holds for us, in no particular order.
    std::set<std::string> registered() const
    {
        // Each chord becomes the text "code/modifiers". A set makes two snapshots equal whatever
        // order the fake OS lists them in, which matters where a chord is released and registered
        // again between the two.
        std::set<std::string> chords;
        for (const auto& shortcut : harness.memory.shortcuts->registered())
            chords.insert(shortcut.code + "/" + std::to_string(shortcut.modifiers));
        return chords;
    }

    Harness harness;
};

// Compared as text, so the order of the list counts, not just its content.
TEST_F(Hotkeys, GetHotkeysListsTheRegistryInOrder)
{
    EXPECT_EQ(resolved(harness.call("get_hotkeys")), defaults.dump());
}

// Follows one rebind through each place it must reach: the answer, the event, the stored setting,
// the live lookup and the list. They have to agree, since each is read by a different consumer.
TEST_F(Hotkeys, SetHotkeyRebindsStoresAnnouncesAndAnswersTheSameRecord)
{
    // The combo travels and is stored as "Control+Shift+KeyQ"; the display "⌃⇧Q" is derived from
    // it and comes back only in the record.
    const auto answer = harness.call("set_hotkey", {{"action", "read"}, {"combo", "Control+Shift+KeyQ"}});
    const json expected = hotkey("read", "Control+Shift+KeyQ", "⌃⇧Q");
    ASSERT_EQ(resolved(answer), expected.dump());
    // Exactly one event so far, and its payload equals the answer.
    EXPECT_THAT(harness.events(platform::events::hotkeys_changed), ElementsAre(expected));
    EXPECT_EQ(harness.store->get_setting("hotkey.read"), "Control+Shift+KeyQ");
    // Asks with raw modifier bits and a key code, so this checks that the chord itself leads to
    // Read, apart from what the list says. key_code gives an optional, and "KeyQ" must be a known
    // name for the dereference to hold.
    EXPECT_EQ(hotkeys::action_for(hotkeys::modifier::control | hotkeys::modifier::shift, *hotkeys::key_code("KeyQ")),
              hotkeys::Action::Read);
    const auto listed = harness.call("get_hotkeys").value();
    EXPECT_THAT(listed, ::testing::Contains(expected));

    // The same combination again is rebound, stored and announced again.
    ASSERT_EQ(resolved(harness.call("set_hotkey", {{"action", "read"}, {"combo", "Control+Shift+KeyQ"}})),
              expected.dump());
    // One event from the first call and one from the repeat: rebinding to the combination already
    // held is not skipped as a no-op.
    EXPECT_EQ(harness.events(platform::events::hotkeys_changed).size(), 2u);

    // Stop is moved to Super+KeyX first, so that the reset has something to undo. The reset
    // answers and announces the default record, just as set_hotkey does for a new one.
    const json stop = hotkey("stop", "Alt+KeyX", "⌥X");
    ASSERT_EQ(resolved(harness.call("set_hotkey", {{"action", "stop"}, {"combo", "Super+KeyX"}})),
              hotkey("stop", "Super+KeyX", "⌘X").dump());
    EXPECT_EQ(resolved(harness.call("reset_hotkey", {{"action", "stop"}})), stop.dump());
    EXPECT_EQ(harness.events(platform::events::hotkeys_changed).back(), stop);
    // A reset writes the default combo into the setting; it does not remove the row.
    EXPECT_EQ(harness.store->get_setting("hotkey.stop"), "Alt+KeyX");
}

// Runs each refusal against the same harness, one after another, so a change left behind by one
// case would also show in the cases that follow it.
TEST_F(Hotkeys, RefusalsAnswerTheirTextAndChangeNothing)
{
    // From here the fake OS turns down Alt+KeyQ. The cases with an unknown action use the same
    // combo and still answer "Unknown action", so the action is judged before the OS is asked;
    // only the last case gets as far as this refusal.
    harness.memory.shortcuts->refuse(hotkeys::to_shortcut(hotkeys::modifier::alt, *hotkeys::key_code("KeyQ")),
                                     "held by another application");
    struct Case {
        const char* command;
        nlohmann::json args;
        std::string expected;
    };
    // Action names match exactly: "Popup" and "popup " are both unknown. The combo is checked
    // next: it needs one key, at least one modifier and a known key name. Then comes the conflict
    // with another action, where Alt+KeyD is dictate's default, and last the answer of the OS.
    const std::vector<Case> cases = {
        {"set_hotkey", {{"action", "Popup"}, {"combo", "Alt+KeyQ"}}, "Unknown action"},
        {"set_hotkey", {{"action", "popup "}, {"combo", "Alt+KeyQ"}}, "Unknown action"},
        {"reset_hotkey", {{"action", "Stop"}}, "Unknown action"},
        {"set_hotkey", {{"action", "read"}, {"combo", "Alt"}}, "no key in combo 'Alt'"},
        {"set_hotkey",
         {{"action", "read"}, {"combo", "KeyQ"}},
         "combo needs at least one modifier (Super/Control/Alt)"},
        {"set_hotkey", {{"action", "read"}, {"combo", "Alt+KeyQ+KeyR"}}, "multiple keys in combo: 'Alt+KeyQ+KeyR'"},
        {"set_hotkey", {{"action", "read"}, {"combo", "Alt+Banana"}}, "unknown key 'Banana'"},
        {"set_hotkey", {{"action", "read"}, {"combo", "Alt+KeyD"}}, "Combo already bound to 'dictate'"},
        {"set_hotkey", {{"action", "read"}, {"combo", "Alt+KeyQ"}}, "OS rejected combo: held by another application"},
    };
    // Taken before the first case and compared after each one. In the OS refusal the old chord
    // Alt+KeyR must still be registered afterwards, or read would be left without a working
    // hotkey.
    const std::set<std::string> before = registered();
    for (const Case& c : cases) {
        EXPECT_EQ(rejection(harness.call(c.command, c.args)), c.expected) << c.args.dump();
        EXPECT_EQ(registered(), before) << c.args.dump();
    }
    // An OS refusal may move the action within the list (as the registry does), nothing more.
    EXPECT_THAT(harness.call("get_hotkeys").value(), ::testing::UnorderedElementsAreArray(defaults));
    EXPECT_TRUE(harness.events(platform::events::hotkeys_changed).empty());
    // No row at all, rather than the default combo: a refused rebind does not touch the store, and
    // the start does not write the defaults there either.
    EXPECT_EQ(harness.store->get_setting("hotkey.read"), std::nullopt);

    // A reset is refused when another action holds the default.
    ASSERT_OK(harness.call("set_hotkey", {{"action", "stop"}, {"combo", "Super+KeyX"}}));
    // Popup can take Alt+KeyX only because stop has just left it. That makes stop's own default a
    // conflict when the reset asks for it.
    ASSERT_OK(harness.call("set_hotkey", {{"action", "popup"}, {"combo", "Alt+KeyX"}}));
    EXPECT_EQ(rejection(harness.call("reset_hotkey", {{"action", "stop"}})), "Combo already bound to 'popup'");
}

// What is live is what the next start loads: a binding that could not be stored is put back.
TEST_F(Hotkeys, ABindingThatCannotBeStoredIsPutBack)
{
    // Makes the write to the settings table fail while the combo itself is valid and free, so the
    // command gets past the checks and fails only when it stores the binding.
    harness.fail_writes("settings", "INSERT");
    const std::set<std::string> before = registered();
    EXPECT_EQ(rejection(harness.call("set_hotkey", {{"action", "read"}, {"combo", "Control+KeyQ"}})),
              "sqlite: disk is full");
    // Equal snapshots mean two things: Control+KeyQ is no longer registered and Alt+KeyR is
    // registered again.
    EXPECT_EQ(registered(), before);
    // Compared as ordered text, so the action has to return to its old position in the list too.
    EXPECT_EQ(resolved(harness.call("get_hotkeys")), defaults.dump());
    // The lookup must forget the new chord as well; otherwise pressing it would still be resolved
    // to read although nothing was stored.
    EXPECT_EQ(hotkeys::action_for(hotkeys::modifier::control, *hotkeys::key_code("KeyQ")), std::nullopt);
    EXPECT_TRUE(harness.events(platform::events::hotkeys_changed).empty());
}

// Sign-in and sign-out against a fake browser and keychain. The cloud base is overridden through a
// free function, not through the harness, so it would outlast the test; TearDown clears it.
class Account : public ::testing::Test {
protected:
    void SetUp() override
    {
        auth::override_cloud_base("https://cloud.test/");
        harness.start();
    }
    void TearDown() override { auth::override_cloud_base(std::nullopt); }

    // The fake browser: it calls the loopback listener back with the state it was given and a
    // token, or with no token.
    void browser_answers(bool with_token)
    {
        // The handler runs later, when the app opens the browser, so it keeps its own copy of
        // with_token. It plays the web page: it takes the port and state out of the opened address
        // and calls the loopback listener back with that same state.
        harness.memory.browser->on_open([with_token](const std::string& url) {
            static const std::regex bridge(R"(desktop_port=([0-9]+)&desktop_state=([0-9a-f]+))");
            std::smatch found;
            // An address without both values is ignored and no callback is sent.
            if (!std::regex_search(url, found, bridge))
                return;
            util::http::Request request;
            // Port 4000 and state ab1 give a request to local port 4000 for
            // "/callback?token=tok-123&state=ab1". Without a token the parameter stays but is
            // empty. The reply is discarded, because the tests judge the outcome by the log and
            // the events.
            request.url = util::str_cat("http://127.0.0.1:", found[1].str(),
                                        "/callback?token=", with_token ? "tok-123" : "", "&state=", found[2].str());
            (void)util::http::perform(request);
        });
    }

    Harness harness;
};

// A sign-in runs on after its command has answered null, so both outcomes are awaited by polling.
// The failed attempt comes first, which shows that it leaves no event behind and does not block a
// second attempt.
TEST_F(Account, SignInAnswersAtOnceAndAnnouncesOnlyASuccess)
{
    EXPECT_EQ(resolved(harness.call("signed_in")), "false");
    util::LogCapture log;
    browser_answers(false);
    ASSERT_EQ(resolved(harness.call("sign_in_start")), "null");
    ASSERT_TRUE(harness.memory.journal->wait_for("browser.open", 1, patience));
    // The loop ends quietly when time runs out; the expectation after it then fails and shows the
    // log as it was. This deadline is also the base of the second loop, which may run until one
    // more patience past it.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!log.err().contains("sign-in failed") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_THAT(log.err(), HasSubstr("[talvine/desktop] sign-in failed: oauth: no token in callback\n"));
    EXPECT_TRUE(harness.events(platform::events::auth_changed).empty());

    // Replaces the handler before the second start; set any later, the old one could still answer
    // without a token.
    browser_answers(true);
    ASSERT_EQ(resolved(harness.call("sign_in_start")), "null");
    while (harness.events(platform::events::auth_changed).empty() &&
           std::chrono::steady_clock::now() < deadline + patience)
        std::this_thread::sleep_for(5ms);
    // Exactly one event over both attempts: the failure told the windows nothing, and the success
    // told them once.
    EXPECT_THAT(harness.events(platform::events::auth_changed), ElementsAre(json(true)));
    EXPECT_EQ(resolved(harness.call("signed_in")), "true");
    EXPECT_THAT(harness.tray_items(), ::testing::Contains("sign_out"));
    // The token must not turn up in either output stream, not even after a sign-in that worked.
    EXPECT_THAT(log.out() + log.err(), ::testing::Not(HasSubstr("tok-123")));
}

TEST_F(Account, SignOutDeletesTheTokenRefreshesTheTrayAndAnnounces)
{
    // The token is placed in the keychain and in the cache, because a sign-out has to empty both.
    // The checks below look at the signed_in answer and at the keychain separately.
    ASSERT_OK(harness.memory.keychain->set(auth::keychain_service, auth::keychain_account, "tok-9"));
    auth::BEARER_CACHE.store(std::string("tok-9"));
    EXPECT_EQ(resolved(harness.call("signed_in")), "true");

    EXPECT_EQ(resolved(harness.call("sign_out_now")), "null");
    EXPECT_EQ(resolved(harness.call("signed_in")), "false");
    EXPECT_EQ(harness.memory.keychain->get(auth::keychain_service, auth::keychain_account).value(), std::nullopt);
    EXPECT_THAT(harness.tray_items(), ::testing::Contains("sign_in"));
    // Signed out already: still null, and announced again.
    EXPECT_EQ(resolved(harness.call("sign_out_now")), "null");
    // One false for each call, including the second, which had no token left to delete.
    EXPECT_THAT(harness.events(platform::events::auth_changed), ElementsAre(json(false), json(false)));
}

// A failure is never answered as success: the keychain's error is the answer, and nothing is told.
TEST_F(Account, AFailedKeychainDeleteIsTheAnswer)
{
    // Only the cache is filled. The remove call is scripted to fail, so what the keychain holds
    // does not matter here.
    auth::BEARER_CACHE.store(std::string("tok-9"));
    harness.memory.journal->fail_keychain("keychain.remove", platform::KeychainErrorKind::Locked,
                                          "the keychain is locked");
    util::LogCapture log;
    const std::string answer = rejection(harness.call("sign_out_now"));
    EXPECT_THAT(answer, ::testing::StartsWith("keyring: "));
    // The log line is built from the answer, so the caller and the log must carry the same text.
    EXPECT_THAT(log.err(), HasSubstr("[talvine/desktop] sign-out failed: " + answer + "\n"));
    EXPECT_TRUE(harness.events(platform::events::auth_changed).empty());
    // Still signed in: after a failed delete the cached token stays, and the answer agrees with
    // the error that was reported.
    EXPECT_EQ(resolved(harness.call("signed_in")), "true");
}

// The update is put straight into the shared state, where the update check would leave it, and the
// command reads it at each call. Missing notes come out as an explicit null, not as an absent
// member, and a later version replaces the earlier one.
TEST_F(Account, PendingUpdateIsNullUntilTheCheckFindsOne)
{
    EXPECT_EQ(resolved(harness.call("get_pending_update")), "null");
    harness.state->pending_update->replace(updates::UpdateInfo{"1.4.0", std::nullopt});
    EXPECT_EQ(resolved(harness.call("get_pending_update")), R"({"version":"1.4.0","notes":null})");
    harness.state->pending_update->replace(updates::UpdateInfo{"1.5.0", "Faster"});
    EXPECT_EQ(resolved(harness.call("get_pending_update")), R"({"version":"1.5.0","notes":"Faster"})");
}

class ShellCommands : public ::testing::Test {
protected:
    void SetUp() override { harness.start(); }
    Harness harness;
};

// Turns a posted command into a short text, so that a whole queue can be compared in one matcher.
// The return type is spelled out because std::visit needs the same type from each alternative, and
// some branches return a literal. The last branch takes whatever is not named above it.
std::string describe(const tts::Cmd& command)
{
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, tts::cmd::Speak>)
                return "Speak " + c.text;
            else if constexpr (std::is_same_v<T, tts::cmd::Toggle>)
                return "Toggle";
            else if constexpr (std::is_same_v<T, tts::cmd::Stop>)
                return "Stop";
            else if constexpr (std::is_same_v<T, tts::cmd::SetSpeed>)
                return "SetSpeed " + util::float_text(c.speed);
            else if constexpr (std::is_same_v<T, tts::cmd::SetVoice>)
                return "SetVoice " + c.voice;
            else
                return "ReadSelection";
        },
        command);
}

// The commands answer null once they have posted; the test then reads the queue. An empty text is
// posted like any other, as "Speak ", while a missing text is rejected and leaves no entry between
// its neighbours.
TEST_F(ShellCommands, ReadAloudCommandsArePostedInOrder)
{
    EXPECT_EQ(resolved(harness.call("speak_text", {{"text", "Hello there."}})), "null");
    EXPECT_EQ(resolved(harness.call("speak_text", {{"text", ""}})), "null");
    EXPECT_THAT(rejection(harness.call("speak_text")), HasSubstr("missing required key text"));
    EXPECT_EQ(resolved(harness.call("tts_toggle", {{"text", "ignored"}})), "null");
    EXPECT_EQ(resolved(harness.call("tts_stop")), "null");
    std::vector<std::string> posted;
    for (const tts::Cmd& command : harness.posted())
        posted.push_back(describe(command));
    EXPECT_THAT(posted, ElementsAre("Speak Hello there.", "Speak ", "Toggle", "Stop"));
}

TEST_F(ShellCommands, WindowsAndFlags)
{
    EXPECT_EQ(resolved(harness.call("show_window")), "null");
    EXPECT_TRUE(harness.memory.shell->is_visible("main").value());
    // One event whose payload is null, which is not the same as no events.
    EXPECT_EQ(harness.events(platform::events::window_shown), std::vector<json>{json(nullptr)});
    EXPECT_EQ(resolved(harness.call("hide_window")), "null");
    EXPECT_FALSE(harness.memory.shell->is_visible("main").value());
    // Hiding a window that is already hidden is no error.
    EXPECT_EQ(resolved(harness.call("hide_window")), "null");

    EXPECT_EQ(resolved(harness.call("accessibility_trusted")), "true");
    // The trust is asked for at each call, so a change while the app runs shows in the next
    // answer.
    harness.memory.accessibility->set_trusted(false);
    EXPECT_EQ(resolved(harness.call("accessibility_trusted")), "false");
    EXPECT_EQ(resolved(harness.call("open_accessibility_settings")), "null");
    EXPECT_EQ(harness.memory.journal->count("accessibility.open_settings"), 1u);

    EXPECT_EQ(resolved(harness.call("db_was_reset")), "false");
}

} // namespace
} // namespace talvine::test

namespace talvine::test {
namespace {

// What the commands announce reaches the windows in the order the commands ran, each payload
// written compactly in its record's member order.
TEST_F(ShellCommands, EventsLeaveInTheOrderTheCommandsSentThem)
{
    // The harness has already started, so events it may have emitted by then are skipped by
    // position.
    const std::size_t before = harness.memory.shell->emitted().size();
    ASSERT_OK(harness.call("set_hotkey", {{"action", "read"}, {"combo", "Control+Shift+KeyR"}}));
    ASSERT_OK(harness.call("show_window"));
    ASSERT_OK(harness.call("sign_out_now"));
    ASSERT_OK(harness.call("reset_hotkey", {{"action", "read"}}));
    std::vector<std::pair<std::string, std::string>> sent;
    const auto emitted = harness.memory.shell->emitted();
    // Payloads are kept as dumped text, so a changed member order would fail the comparison, which
    // comparing the parsed values might not show.
    for (std::size_t i = before; i < emitted.size(); ++i)
        sent.emplace_back(emitted[i].event, emitted[i].payload.dump());
    using namespace platform::events;
    // Four commands, four events. The sign-out is announced although nobody was signed in, and the
    // reset carries the default record, not the combo it replaced.
    EXPECT_THAT(sent,
                ElementsAre(Pair(hotkeys_changed, R"({"action":"read","combo":"Control+Shift+KeyR","display":"⌃⇧R"})"),
                            Pair(window_shown, "null"), Pair(auth_changed, "false"),
                            Pair(hotkeys_changed, R"({"action":"read","combo":"Alt+KeyR","display":"⌥R"})")));
}

} // namespace
} // namespace talvine::test
