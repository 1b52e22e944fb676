// The bearer token outside sign-in: the first load from TALVINE_BEARER or the keychain, the cache
// that keeps it, sign-out, the reaction to a 401 and the auth:changed event.
#include "auth/auth.h"

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "platform/events.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "util/log.h"

namespace talvine::auth {
namespace {

using platform::KeychainErrorKind;
using util::LogLine;
using util::Stream;

// The tag that the expected log lines in this file carry.
constexpr std::string_view tag = "talvine/desktop";

// The platform behind APP_HANDLE for the tests that need the event, made once for the process;
// the handle is set by the first test that needs it.
const platform::memory::MemoryPlatform& handle_platform()
{
    // Static, so that it lasts for the rest of the process as the handle does; a fixture's
    // platform would go with its test.
    static const auto memory =
        platform::memory::make_memory_platform({.data_dir = std::filesystem::temp_directory_path()});
    return memory;
}

void set_app_handle()
{
    // The result is dropped on purpose: when an earlier test has set the handle, it already refers
    // to this same platform.
    APP_HANDLE.set(handle_platform().app);
}

// Auth events emitted after the first so many events of any kind. The platform is shared by the
// tests of a process, so callers note the count beforehand: with 3 noted and 5 emitted now, the
// last two are kept and then filtered by name. The count must be taken from the same shell.
std::vector<platform::memory::EmittedEvent> auth_events_since(std::size_t first)
{
    auto events = handle_platform().shell->emitted();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(first));
    std::erase_if(events, [](const auto& e) { return e.event != platform::events::auth_changed; });
    return events;
}

// APP_HANDLE is set once per process, so this runs only before another test has set it (always
// so under ctest, which runs each test in a process of its own).
TEST(NotifyAuthChanged, DoesNothingUntilTheAppHandleIsSet)
{
    if (APP_HANDLE.get())
        GTEST_SKIP() << "the application handle was set by an earlier test in this process";
    const std::size_t before = handle_platform().shell->emitted().size();
    notify_auth_changed(true);
    set_app_handle();
    // The notification made before the handle was set is dropped, not queued: setting the handle
    // does not bring it out.
    EXPECT_TRUE(auth_events_since(before).empty());

    notify_auth_changed(false);
    // Still counted from the same starting point, so exactly one event shows that only the second
    // call got through.
    const auto events = auth_events_since(before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, nlohmann::json(false));
}

// Each test has a platform and a cache of its own, so a token loaded in one cannot leak into the
// next through the process-wide cache.
class Bearer : public ::testing::Test {
protected:
    Bearer()
        : memory(platform::memory::make_memory_platform({.data_dir = std::filesystem::temp_directory_path()}))
    {
    }

    void store_in_keychain(std::string_view token)
    {
        ASSERT_OK(memory.keychain->set(keychain_service, keychain_account, token));
    }

    std::optional<std::string> in_keychain()
    {
        // value() throws if the read fails, so a test that injects a read failure has to let the
        // load use it up first.
        return memory.keychain->get(keychain_service, keychain_account).value();
    }

    std::optional<std::string> current() { return current_bearer(*memory.app, cache); }

    platform::memory::MemoryPlatform memory;
    // Passed explicitly to the functions under test. It starts out not loaded, which differs from
    // loaded and signed out: only the former sends current() to the environment and the keychain.
    BearerCache cache;
};

// One first load: what the two sources hold, which keychain calls fail, and the token, keychain
// content and log lines expected afterwards. With "env-token" in the environment and "kc" in the
// keychain, the load returns "env-token" and leaves "kc" stored.
struct LoadCase {
    std::string name;
    std::optional<std::string> env = std::nullopt;
    std::optional<std::string> keychain_before = std::nullopt;
    bool keychain_read_fails = false;
    bool keychain_write_fails = false;
    // Left at nullopt, the load is expected to end signed out.
    std::optional<std::string> expected = std::nullopt;
    std::optional<std::string> keychain_after = std::nullopt;
    // Set only where the environment's token really ends up in the keychain; a failed seeding logs
    // nothing.
    bool seeded_line = false;
    // Why a value that is not a bearer token was refused.
    std::optional<std::string> refusal_line = std::nullopt;
};

class FirstLoad : public Bearer, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(FirstLoad, TakesTheEnvironmentOrTheKeychain)
{
    const LoadCase& c = GetParam();
    if (c.env)
        memory.environment->set("TALVINE_BEARER", *c.env);
    // Has to come before the write failure is injected below, or this write would meet it instead
    // of the load's.
    if (c.keychain_before)
        store_in_keychain(*c.keychain_before);
    // The failure hits one call only, the load's own read, so in_keychain() can still look at the
    // stored item afterwards.
    if (c.keychain_read_fails)
        memory.journal->fail_keychain("keychain.get", KeychainErrorKind::Locked, "keychain is locked");
    if (c.keychain_write_fails)
        memory.journal->fail_keychain("keychain.set", KeychainErrorKind::Unavailable, "no secret service");

    util::LogCapture log;
    // Has to run before the keychain check, because this call does the loading and any seeding. An
    // unreadable keychain is not seeded: the environment's token is used, but the item is still
    // absent.
    EXPECT_EQ(current(), c.expected);
    EXPECT_EQ(in_keychain(), c.keychain_after);
    std::vector<LogLine> expected_lines;
    if (c.seeded_line)
        expected_lines.push_back({std::string(tag), Stream::Out, "seeded keychain from TALVINE_BEARER env var"});
    if (c.refusal_line)
        expected_lines.push_back({std::string(tag), Stream::Err, *c.refusal_line});
    // Compares the complete output, so a case with neither line set also checks that the load says
    // nothing, as with an unreadable keychain.
    EXPECT_EQ(log.lines(), expected_lines);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstLoad,
    ::testing::Values(
        LoadCase{.name = "NothingAnywhere"},
        LoadCase{.name = "KeychainOnly", .keychain_before = "kc", .expected = "kc", .keychain_after = "kc"},
        LoadCase{.name = "EmptyEnvIsUnset", .env = "", .keychain_before = "kc", .expected = "kc", .keychain_after = "kc"},
        LoadCase{.name = "EmptyEnvAndEmptyKeychain", .env = ""},
        LoadCase{.name = "EnvNotUtf8IsUnset", .env = "\xff\xfe", .keychain_before = "kc", .expected = "kc",
                 .keychain_after = "kc"},
        LoadCase{.name = "EnvSeedsEmptyKeychain", .env = "env-token", .expected = "env-token",
                 .keychain_after = "env-token", .seeded_line = true},
        LoadCase{.name = "EnvBeatsKeychainWhichKeepsItsToken", .env = "env-token", .keychain_before = "kc",
                 .expected = "env-token", .keychain_after = "kc"},
        LoadCase{.name = "EnvUsedWhenKeychainUnreadable", .env = "env-token", .keychain_read_fails = true,
                 .expected = "env-token"},
        LoadCase{.name = "EnvUsedWhenSeedingFails", .env = "env-token", .keychain_write_fails = true,
                 .expected = "env-token"},
        LoadCase{.name = "UnreadableKeychainIsSignedOutSilently", .keychain_before = "kc",
                 .keychain_read_fails = true, .keychain_after = "kc"},
        LoadCase{.name = "EnvWithEveryTokenCharacterAndPadding", .env = "AZaz09-._~+/==", .expected = "AZaz09-._~+/==",
                 .keychain_after = "AZaz09-._~+/==", .seeded_line = true},
        LoadCase{.name = "EnvWithALineBreakIsRefusedAndNotStored", .env = "tok\r\nX-Injected: 1",
                 .refusal_line = "TALVINE_BEARER ignored: it is not a bearer token"},
        LoadCase{.name = "EnvRefusedFallsBackToTheKeychain", .env = "tok en", .keychain_before = "kc",
                 .expected = "kc", .keychain_after = "kc",
                 .refusal_line = "TALVINE_BEARER ignored: it is not a bearer token"},
        LoadCase{.name = "EnvWithPaddingInTheMiddleIsRefused", .env = "a=b",
                 .refusal_line = "TALVINE_BEARER ignored: it is not a bearer token"},
        LoadCase{.name = "StoredTokenWithALineBreakIsNotUsed", .keychain_before = "kc\nX-Injected: 1",
                 .keychain_after = "kc\nX-Injected: 1",
                 .refusal_line = "the stored token is ignored: it is not a bearer token"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });
// clang-format on

TEST_F(Bearer, LoadsOnceAndNeverRereads)
{
    store_in_keychain("first");
    EXPECT_EQ(current(), "first");
    // Both sources change after the first load, so a second read of either would show in the value
    // or in the counts below.
    store_in_keychain("second");
    memory.environment->set("TALVINE_BEARER", "env-token");
    EXPECT_EQ(current(), "first");
    EXPECT_EQ(memory.journal->count("keychain.get"), 1u);
    // The environment was asked once although the token came from the keychain, as it is consulted
    // first.
    EXPECT_EQ(memory.journal->count("environment.get"), 1u);
}

TEST_F(Bearer, ConcurrentFirstCallersShareOneLoad)
{
    store_in_keychain("kc");
    // One slot for each thread, so the callers write without sharing anything but the cache.
    std::vector<std::optional<std::string>> seen(8);
    {
        // The inner scope ends by joining the callers, so every slot is written before it is read
        // below.
        std::vector<std::jthread> callers;
        for (auto& slot : seen)
            callers.emplace_back([&] { slot = current(); });
    }
    for (const auto& token : seen)
        EXPECT_EQ(token, "kc");
    // One read for eight callers: the late ones wait for the load in progress or find its result.
    EXPECT_EQ(memory.journal->count("keychain.get"), 1u);
}

TEST_F(Bearer, SignOutLastsForTheProcessEvenWithTheEnvironmentSet)
{
    memory.environment->set("TALVINE_BEARER", "env-token");
    EXPECT_EQ(current(), "env-token");
    ASSERT_OK(delete_token(*memory.app, cache));
    // Sign-out leaves the cache loaded with no token rather than unloaded; otherwise this call
    // would pick up the environment's token again.
    EXPECT_EQ(current(), std::nullopt);
    EXPECT_EQ(in_keychain(), std::nullopt);
}

TEST_F(Bearer, SignOutWithoutAnItemSucceeds)
{
    // An absent keychain item counts as removed, not as an error.
    EXPECT_OK(delete_token(*memory.app, cache));
    EXPECT_EQ(current(), std::nullopt);
}

TEST_F(Bearer, FailedSignOutKeepsTheToken)
{
    store_in_keychain("kc");
    // Loads the token into the cache first, so the test can tell whether a failed removal leaves
    // the cached copy alone.
    EXPECT_EQ(current(), "kc");
    memory.journal->fail_keychain("keychain.remove", KeychainErrorKind::Locked, "keychain is locked");
    const auto deleted = delete_token(*memory.app, cache);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), (AuthError{AuthError::Kind::Keychain, "keychain is locked"}));
    EXPECT_EQ(deleted.error().text(), "keyring: keychain is locked");
    // The cached token outlives the failure, so the cache may be cleared only once the keychain
    // removal has succeeded.
    EXPECT_EQ(current(), "kc");
    EXPECT_EQ(in_keychain(), "kc");
}

TEST(AuthErrorText, EachKindHasItsText)
{
    using Kind = AuthError::Kind;
    EXPECT_EQ((AuthError{Kind::Keychain, "locked"}).text(), "keyring: locked");
    EXPECT_EQ((AuthError{Kind::Oauth, "sign-in timed out after 5 minutes"}).text(),
              "oauth: sign-in timed out after 5 minutes");
    // This kind and Cancelled have fixed texts; the other three put a prefix before their detail.
    EXPECT_EQ((AuthError{Kind::StateMismatch, {}}).text(), "state mismatch (potential CSRF)");
    EXPECT_EQ((AuthError{Kind::Cancelled, {}}).text(), "cancelled");
    EXPECT_EQ((AuthError{Kind::Browser, "no browser"}).text(), "browser: no browser");
}

TEST_F(Bearer, RejectedTokenIsClearedAndAnnouncedEvenWithoutAnItem)
{
    // Two platforms are at work: the token is removed from the fixture's keychain, while the event
    // comes out of the shell behind APP_HANDLE.
    set_app_handle();
    // Only the cache is filled. The keychain has no item to remove, and that must not stop the
    // clearing or the event.
    cache.store("cached-token");
    const std::size_t before = handle_platform().shell->emitted().size();

    util::LogCapture log;
    invalidate_token(*memory.app, cache);
    EXPECT_EQ(current(), std::nullopt);
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{std::string(tag), Stream::Err,
                                                  "bearer rejected (401) \u2014 cleared; sign in again"}}));
    const auto events = auth_events_since(before);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, nlohmann::json(false));
}

TEST_F(Bearer, RejectedTokenThatCannotBeClearedIsReportedWithoutAnEvent)
{
    set_app_handle();
    store_in_keychain("kc");
    EXPECT_EQ(current(), "kc");
    memory.journal->fail_keychain("keychain.remove", KeychainErrorKind::Unavailable, "no secret service");
    const std::size_t before = handle_platform().shell->emitted().size();

    util::LogCapture log;
    invalidate_token(*memory.app, cache);
    // The rejected token stays in use, since a cleared cache would disagree with the item still in
    // the keychain.
    EXPECT_EQ(current(), "kc");
    EXPECT_EQ(log.lines(), (std::vector<LogLine>{{std::string(tag), Stream::Err,
                                                  "failed to clear rejected bearer: keyring: no secret service"}}));
    // No event, because the signed-in state has not changed.
    EXPECT_TRUE(auth_events_since(before).empty());
}

} // namespace
} // namespace talvine::auth
