// The monitor on the real X11 clipboard under Xvfb, with texts from an owner of the test's own: a
// password its owner marks with the password manager hint is refused as a secret, and a flood of
// text (a transfer that never ends, a property that other clients keep appending to as it is read,
// a hundred megabytes, or bytes that grow past the cap as they are made UTF-8) is given up at its
// cap, once, without taking its size in memory, and the next copy is stored as usual. A transfer
// that goes on too long is given up at its deadline, between two pieces or between two chunks of
// one property.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "clipboard_owner.h"
#include "desktop_fixture.h"
#include "media/media.h"
#include "platform/events.h"
#include "support/expected.h"
#include "support/instrumented.h"
#include "support/pulse_server.h"
#include "util/log.h"

namespace talvine::clipboard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using platform::linux_desktop::e2e::Child;
using platform::linux_desktop::e2e::require;
using test::ClipboardOwner;
using test::OfferedTarget;
using test::password_offer;
using test::Sending;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t mib = 1 << 20;

class DesktopTextTest : public DesktopMonitorTest {
protected:
    // The owner takes the clipboard; answers once the pasteboard has seen it.
    std::unique_ptr<ClipboardOwner> owner_offering(std::vector<OfferedTarget> targets)
    {
        const std::uint64_t before = pasteboard->change_count();
        auto owner = require(ClipboardOwner::start(server.display(), std::move(targets)), "the clipboard's owner");
        wait_for_change(before);
        return owner;
    }
};

TEST_F(DesktopTextTest, APasswordItsOwnerMarksSecretIsRefusedAsAPasswordManagerEntry)
{
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> hint;
        bool refused;
    };
    const std::vector<Case> cases{
        {"marked secret", "correct horse ünï", "secret", true},
        {"no hint", "a plain copied text", std::nullopt, false},
        {"a hint of another value", "another plain text", "public", false},
    };
    util::LogCapture console;
    std::vector<Json> blocked;
    std::vector<std::optional<std::string>> stored;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.clock.advance(std::chrono::minutes(1));
        const auto owner = owner_offering(password_offer(c.text, c.hint));
        monitor.poll();
        monitor.poll();
        if (c.refused)
            blocked.push_back(Json{{"reason", "password-manager"}, {"char_count", 17}});
        else
            stored.insert(stored.begin(), c.text);
        EXPECT_EQ(events(platform::events::clipboard_blocked), blocked);
        EXPECT_EQ(clip_texts(), stored);
    }
    EXPECT_THAT(console.out() + console.err(), Not(HasSubstr("horse")));
}

TEST_F(DesktopTextTest, AFloodOfTextIsGivenUpAtItsCapOnceAndTheNextCopyIsStored)
{
    struct Case {
        std::string name;
        OfferedTarget target;
    };
    const std::string pattern = "0123456789abcdef";
    const auto utf8 = [&](std::uint64_t size, Sending sending, std::uint64_t announced) {
        return OfferedTarget{.name = "UTF8_STRING",
                             .pattern = pattern,
                             .size = size,
                             .sending = sending,
                             .announced = announced};
    };
    const std::vector<Case> cases{
        {"INCR pieces without end", utf8(0, Sending::Endless, 64 << 10)},
        {"100 MiB in INCR pieces, announced small", utf8(100 * mib, Sending::Pieces, 1024)},
        {"100 MiB in INCR pieces, announced", utf8(100 * mib, Sending::Pieces, 100 * mib)},
        {"100 MiB in one property", utf8(100 * mib, Sending::Whole, 0)},
        {"a property that grows as it is read",
         {.name = "UTF8_STRING",
          .pattern = pattern,
          .size = 48 * mib,
          .sending = Sending::Growing,
          .piece = 4 << 20,
          .grows_by = 96 * mib}},
        {"63 MiB that are no UTF-8, each byte three once repaired",
         {.name = "UTF8_STRING", .pattern = "\xff", .size = 63 * mib}},
        {"63 MiB of Latin-1 above ASCII, each byte two in UTF-8",
         {.name = "STRING", .pattern = "\xe9", .size = 63 * mib}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int reads = counted.text_reads();
        auto owner = owner_offering({c.target});
        util::LogCapture console;
        reset_peak();
        const Resident idle = resident();
        for (int poll = 0; poll < 3; ++poll)
            monitor.poll();
        const Resident after = resident();
        if (!test::instrumented_memory) {
            EXPECT_LE(after.peak_kb, idle.now_kb + 80 * 1024) << "the peak grew from " << idle.now_kb << " kB";
        }
        EXPECT_EQ(counted.text_reads(), reads + 1);
        EXPECT_THAT(console.lines(), ElementsAre(util::LogLine{"clipboard", util::Stream::Err,
                                                               "the clipboard's text is over 64 MiB: given up"}));
        EXPECT_THAT(clip_texts(), IsEmpty());
        EXPECT_THAT(events(platform::events::clipboard_new), IsEmpty());
        // The owner going is a change of its own, seen before the next owner's.
        const std::uint64_t before = pasteboard->change_count();
        owner.reset();
        wait_for_change(before);
    }
    Child next = xclip_copies("UTF8_STRING", "the next copy");
    monitor.poll();
    EXPECT_THAT(clip_texts(), ElementsAre("the next copy"));
}

// One byte a piece keeps every step within its time; the transfer as a whole still ends.
TEST_F(DesktopTextTest, ATransferThatTricklesOnIsGivenUpAfterThirtySeconds)
{
    util::ManualClock manual;
    const auto slow_board =
        require(platform::linux_desktop::X11Pasteboard::create(server.display(), manual, media::png_codec()),
                "a pasteboard on a hand-driven clock");
    CountingPasteboard slow_counted{*slow_board};
    internal::Monitor slow_monitor{os.app, store, slow_counted, {.queue_embedding = [](auto&&...) {}}};
    const std::uint64_t before = slow_board->change_count();
    auto owner = owner_offering(
        {{.name = "UTF8_STRING", .pattern = "x", .sending = Sending::Endless, .announced = 1, .piece = 1}});
    // This pasteboard hears of the new owner on its own connection: a poll before it did would
    // see the change again afterwards and read the endless transfer a second time.
    ASSERT_TRUE(test::eventually([&] { return slow_board->change_count() != before; },
                                 platform::linux_desktop::e2e::start_timeout));
    util::LogCapture console;
    std::atomic<bool> polled = false;
    std::thread poller([&] {
        slow_monitor.poll();
        polled = true;
    });
    int seconds = 0;
    for (; seconds < 40 && !polled; ++seconds) {
        const std::uint64_t sent = owner->pieces_sent();
        EXPECT_TRUE(test::eventually([&] { return owner->pieces_sent() >= sent + 2 || polled; },
                                     platform::linux_desktop::e2e::start_timeout));
        manual.advance(std::chrono::seconds(1));
        (void)test::eventually([&] { return polled.load(); }, std::chrono::milliseconds(20));
    }
    if (!polled) {
        ADD_FAILURE() << "the transfer went on for " << seconds << " s";
        owner.reset();
        manual.advance(std::chrono::seconds(10));
    }
    poller.join();
    EXPECT_GE(seconds, 30);
    // A read that ended otherwise is not settled, and the poll below would wait on the hand-driven
    // clock for ever.
    ASSERT_TRUE(console.wait_for_line("the clipboard's owner took more than 30 s over one transfer: given up",
                                      std::chrono::seconds(1)));
    // Settled: the same clipboard is not read again.
    slow_monitor.poll();
    EXPECT_EQ(slow_counted.text_reads(), 1);
    EXPECT_THAT(clip_texts(), IsEmpty());
}

// A hand-driven clock that tells when it was last read. The X thread reads it at every turn of its
// loop while a read waits, so once it goes unread the thread is waiting on the server.
class WatchedClock final : public util::Clock {
public:
    std::int64_t now_ms() override { return m_clock.now_ms(); }
    util::Nanos monotonic() override
    {
        m_last_read = std::chrono::steady_clock::now().time_since_epoch();
        return m_clock.monotonic();
    }
    void sleep_for(util::Nanos d) override { m_clock.sleep_for(d); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, util::Nanos deadline,
                    const std::function<bool()>& pred) override
    {
        return m_clock.wait_until(lock, cv, deadline, pred);
    }

    void advance(util::Nanos d) { m_clock.advance(d); }
    // Blocks (in real time) until nothing has read the clock for quiet; false on timeout.
    bool wait_unread_for(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout)
    {
        return test::eventually(
            [&] { return std::chrono::steady_clock::now().time_since_epoch() - m_last_read.load() >= quiet; }, timeout);
    }

private:
    util::ManualClock m_clock;
    std::atomic<std::chrono::steady_clock::duration> m_last_read{std::chrono::steady_clock::now().time_since_epoch()};
};

// A server kept busy answers each chunk of a property late; however few bytes each brings, the
// transfer's deadline ends the read between two chunks. Here the owner holds the server while the
// read waits for its first chunk, and the time runs out meanwhile.
TEST_F(DesktopTextTest, APropertyReadStillGoingAtTheDeadlineIsGivenUpAndTheNextCopyIsStored)
{
    WatchedClock watched;
    const auto slow_board =
        require(platform::linux_desktop::X11Pasteboard::create(server.display(), watched, media::png_codec()),
                "a pasteboard on a hand-driven clock");
    CountingPasteboard slow_counted{*slow_board};
    internal::Monitor slow_monitor{os.app, store, slow_counted, {.queue_embedding = [](auto&&...) {}}};
    const auto heard_of_change = [&](std::uint64_t before) {
        return test::eventually([&] { return slow_board->change_count() != before; },
                                platform::linux_desktop::e2e::start_timeout);
    };
    const std::uint64_t before = slow_board->change_count();
    // Well under the text cap, and more than one read of a property takes at once.
    auto owner = owner_offering(
        {{.name = "UTF8_STRING", .pattern = "0123456789abcdef", .size = 8 * mib, .sending = Sending::Held}});
    ASSERT_TRUE(heard_of_change(before));
    util::LogCapture console;
    std::thread poller([&] { slow_monitor.poll(); });
    EXPECT_TRUE(owner->wait_held(platform::linux_desktop::e2e::start_timeout));
    EXPECT_TRUE(watched.wait_unread_for(std::chrono::milliseconds(300), platform::linux_desktop::e2e::start_timeout));
    watched.advance(std::chrono::seconds(31));
    owner->let_go();
    poller.join();
    EXPECT_TRUE(console.wait_for_line("the clipboard's owner took more than 30 s over one transfer: given up",
                                      std::chrono::seconds(1)));
    EXPECT_EQ(slow_counted.text_reads(), 1);
    EXPECT_THAT(clip_texts(), IsEmpty());

    const std::uint64_t held = slow_board->change_count();
    owner.reset();
    ASSERT_TRUE(heard_of_change(held));
    const std::uint64_t gone = slow_board->change_count();
    Child next = xclip_copies("UTF8_STRING", "the next copy");
    ASSERT_TRUE(heard_of_change(gone));
    slow_monitor.poll();
    EXPECT_THAT(clip_texts(), ElementsAre("the next copy"));
}

} // namespace
} // namespace talvine::clipboard
