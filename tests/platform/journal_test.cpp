// The journal of the memory platform: the order and time of calls across facilities, and the
// failure seam (the nth call, a run of calls, every call, keychain kinds).
#include "platform/memory/journal.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory/platform.h"
#include "support/expected.h"

namespace talvine::platform::memory {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// One character per call: 'F' for a scripted failure, '.' for a call that went through.
std::string outcomes(Journal& journal, std::string_view call, int calls)
{
    // enter() returns the scripted failure's text, or nothing when the call goes through, so
    // has_value() means failure here.
    std::string seen;
    for (int i = 0; i < calls; ++i)
        seen += journal.enter(std::string(call)).has_value() ? 'F' : '.';
    return seen;
}

TEST(Journal, FailsTheNthCallForAsManyCallsAsScripted)
{
    // The first failing call, counted from 1, and how many calls in a row fail from there: {2, 3}
    // fails calls 2, 3 and 4, and {4, always} fails call 4 and all later ones.
    struct Case {
        std::size_t nth;
        std::size_t times;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1, 1, "F......."},
        {3, 1, "..F....."},
        {2, 3, ".FFF...."},
        {4, Journal::always, "...FFFFF"},
    };
    for (const Case& c : cases) {
        // A new clock and journal for each case, so that no script or count carries over from the
        // one before.
        util::ManualClock clock;
        Journal journal(clock);
        journal.fail("pasteboard.read_text", "busy", c.nth, c.times);
        // These three calls come after the script and before the scripted call, so they would
        // shift the pattern if calls of other names were counted.
        EXPECT_EQ(outcomes(journal, "other.call", 3), "...") << "another call is never affected";
        EXPECT_EQ(outcomes(journal, "pasteboard.read_text", 8), c.expected) << "nth " << c.nth << " times " << c.times;
    }
}

TEST(Journal, CountsFromWhenTheFailureIsScriptedAndEachScriptCountsEveryCall)
{
    util::ManualClock clock;
    Journal journal(clock);
    // Made before anything is scripted, so they must not count: otherwise the second call after
    // scripting would already be the fifth.
    EXPECT_EQ(outcomes(journal, "keys.paste_chord", 3), "...");
    journal.fail("keys.paste_chord", "first", 2);
    // The first script fails call 2, the second calls 1 to 3. Both match call 2 and the older one
    // supplies the text. The second still uses up that call, so its run ends at call 3 and call 4
    // goes through; had it not counted it, call 4 would fail too.
    journal.fail("keys.paste_chord", "second", 1, 3);
    // The older script claims its call; the newer one still counts that call as one of its three.
    EXPECT_EQ(journal.enter("keys.paste_chord"), "second");
    EXPECT_EQ(journal.enter("keys.paste_chord"), "first");
    EXPECT_EQ(journal.enter("keys.paste_chord"), "second");
    EXPECT_EQ(journal.enter("keys.paste_chord"), std::nullopt);
}

TEST(Journal, HealEndsAFailureScriptedForEveryCall)
{
    util::ManualClock clock;
    Journal journal(clock);
    journal.fail("browser.open", "no browser", 1, Journal::always);
    EXPECT_EQ(outcomes(journal, "browser.open", 3), "FFF");
    // Without this the script would never run out, as it was given no end.
    journal.heal("browser.open");
    EXPECT_EQ(outcomes(journal, "browser.open", 2), "..");
}

TEST(Journal, RecordsCallsAcrossFacilitiesInOrderWithThePlatformClocksTime)
{
    // The entries are stamped from the clock's second argument, 40 ms, and not from the large
    // first one. With the advances of 5 and 7 the stamps are 40, 45 and 52.
    util::ManualClock clock(1'700'000'000'000, 40ms);
    auto memory = make_memory_platform({.data_dir = {}, .clock = &clock});
    // The journal notes the service and account but not the secret. The text written to the
    // pasteboard is left out in the same way.
    ASSERT_OK(memory.keychain->set("svc", "acct", "not in the journal"));
    clock.advance(5ms);
    ASSERT_OK(memory.pasteboard->write_text("dictated"));
    clock.advance(7ms);
    ASSERT_OK(memory.keys->paste_chord());
    ASSERT_OK(memory.browser->open("https://example.test/"));

    std::vector<std::string> seen;
    for (const JournalEntry& entry : memory.journal->entries())
        seen.push_back(std::to_string(entry.at_ms) + " " + entry.call + " " + entry.detail);
    // An entry without detail still ends in the separating space. The last two calls share the
    // stamp 52, so it is their position that shows which came first.
    EXPECT_THAT(seen, ElementsAre("40 keychain.set svc/acct", "45 pasteboard.write_text ", "52 keys.paste_chord ",
                                  "52 browser.open https://example.test/"));

    memory.journal->fail("keys.paste_chord", "refused", 1, Journal::always);
    memory.journal->clear();
    EXPECT_TRUE(memory.journal->calls().empty());
    EXPECT_FALSE(memory.keys->paste_chord().has_value()) << "clear() keeps the scripted failures";
    // A call that is made to fail is recorded like any other.
    EXPECT_THAT(memory.journal->calls(), ElementsAre("keys.paste_chord"));
}

TEST(Journal, KeychainFailuresCarryTheirKindAndHideNoItem)
{
    auto memory = make_memory_platform({});
    ASSERT_OK(memory.keychain->set("svc", "acct", "kept"));
    // Each failure is scripted for one call, so the get further down goes through again and can
    // look at the stored item.
    memory.journal->fail_keychain("keychain.get", KeychainErrorKind::Locked, "the keychain is locked");
    memory.journal->fail_keychain("keychain.set", KeychainErrorKind::Unavailable, "no secret service");

    const auto locked = memory.keychain->get("svc", "acct");
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().kind, KeychainErrorKind::Locked);
    EXPECT_EQ(locked.error().message, "the keychain is locked");

    // Fails before anything is stored: the later read still finds "kept" and not "replacement".
    const auto unavailable = memory.keychain->set("svc", "acct", "replacement");
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error().kind, KeychainErrorKind::Unavailable);

    // Neither failure touched the stored item.
    const auto after = memory.keychain->get("svc", "acct");
    ASSERT_OK(after);
    EXPECT_TRUE(*after == std::optional<std::string>("kept"));

    // A failure scripted through the general fail() carries no keychain kind, and the keychain
    // reports it as Other.
    memory.journal->fail("keychain.remove", "plain failure");
    const auto plain = memory.keychain->remove("svc", "acct");
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().kind, KeychainErrorKind::Other);
}

} // namespace
} // namespace talvine::platform::memory
