// Channel: ordering, closing from either side, timeouts on an injected clock, the polled channel's
// wake-ups, many producers.
#include "util/channel.h"

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected.h"

namespace talvine::util {
namespace {

using namespace std::chrono_literals;

// Exercises plain and polled channels through their sender and receiver, on one thread where the
// order is fixed and with std::async where a receive has to block. An end is closed by moving it
// into a local of an inner scope, which destroys it at the brace. Timed waits run on a ManualClock
// that moves only when a test advances it. This constant is different: it bounds waits in real
// time, after which a missing wake-up counts as a failure.
constexpr auto guard = std::chrono::seconds{20};

TEST(Channel, DeliversInOrderThenClosesAfterTheQueueDrains)
{
    auto [tx, rx] = channel<int>();
    for (int i = 0; i < 3; ++i)
        ASSERT_OK(tx.send(i));
    {
        auto gone = std::move(tx);
    }

    // The sender is already gone, yet the queued items come out first. The three ways to receive
    // share one queue, so they take 0, 1 and 2 in turn; only then does each report the closing in
    // its own error type.
    EXPECT_EQ(rx.recv(), 0);
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.recv_for(1s), 2);
    EXPECT_EQ(rx.recv(), std::unexpected(ChannelClosed{}));
    EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Closed));
    EXPECT_EQ(rx.recv_for(1s), std::unexpected(RecvTimeoutError::Closed));
}

TEST(Channel, StaysOpenUntilTheLastSenderCopyIsGone)
{
    auto [tx, rx] = channel<int>();
    std::vector<Sender<int>> copies(3, tx);
    {
        auto gone = std::move(tx);
    }
    copies.pop_back();
    copies.pop_back();
    // Of four senders, tx and three copies, one is left, so the bare queue reads as Empty and not
    // Closed.
    EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
    ASSERT_OK(copies.back().send(7));
    copies.clear();
    EXPECT_EQ(rx.try_recv(), 7);
    EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Closed));
}

TEST(Channel, AssigningASenderReleasesTheChannelItHeld)
{
    auto first = channel<int>();
    auto second = channel<int>();
    Sender<int> held = first.sender;
    {
        auto gone = std::move(first.sender);
    }

    // By now held is the first channel's only sender, so assigning over it must close that
    // channel.
    held = second.sender;
    EXPECT_EQ(first.receiver.try_recv(), std::unexpected(TryRecvError::Closed));

    {
        auto gone = std::move(second.sender);
    }
    // The second channel's original sender is gone; the copy in held alone keeps it open.
    ASSERT_OK(held.send(1));
    EXPECT_EQ(second.receiver.try_recv(), 1);
    EXPECT_EQ(second.receiver.try_recv(), std::unexpected(TryRecvError::Empty));
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndQueuedItemsAreReleased)
{
    auto [tx, rx] = channel<std::shared_ptr<int>>();
    auto item = std::make_shared<int>(1);
    ASSERT_OK(tx.send(item));
    // One reference is the test's, the other the queue's.
    EXPECT_EQ(item.use_count(), 2);

    {
        auto gone = std::move(rx);
    }
    // The queued item is released with the receiver, although the sender still lives.
    EXPECT_EQ(item.use_count(), 1);
    EXPECT_EQ(tx.send(item), std::unexpected(ChannelClosed{}));
    // A refused send must not keep a reference to the item.
    EXPECT_EQ(item.use_count(), 1);
}

TEST(Channel, MovingOverAReceiverClosesItsOldChannel)
{
    auto first = channel<int>();
    auto second = channel<int>();
    // Drops the receiver that first held, closing its channel, and takes over the second channel's
    // queue.
    first.receiver = std::move(second.receiver);
    EXPECT_EQ(first.sender.send(1), std::unexpected(ChannelClosed{}));
    ASSERT_OK(second.sender.send(2));
    EXPECT_EQ(first.receiver.try_recv(), 2);
}

TEST(Channel, CarriesMoveOnlyItems)
{
    auto [tx, rx] = channel<std::unique_ptr<int>>();
    ASSERT_OK(tx.send(std::make_unique<int>(5)));
    auto got = rx.recv();
    ASSERT_OK(got);
    EXPECT_EQ(**got, 5);
}

TEST(Channel, RecvWakesForASendAndForTheLastSenderLeaving)
{
    auto [tx, rx] = channel<int>();
    // The send may come before or after the receive blocks; the result has to be the same.
    auto first = std::async(std::launch::async, [&rx] { return rx.recv(); });
    ASSERT_OK(tx.send(3));
    ASSERT_EQ(first.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(first.get(), 3);

    auto second = std::async(std::launch::async, [&rx] { return rx.recv(); });
    {
        auto gone = std::move(tx);
    }
    ASSERT_EQ(second.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(second.get(), std::unexpected(ChannelClosed{}));
}

class ChannelOnManualClock : public ::testing::Test {
protected:
    ManualClock clock;
    Channel<int> ch = channel<int>();

    // Starts a timed receive and returns once it sleeps on the manual clock. Without that wait a
    // test could advance the clock before the deadline was set, and the receive would then wait
    // for time that never comes.
    std::future<std::expected<int, RecvTimeoutError>> recv_for(Nanos timeout)
    {
        auto pending = std::async(std::launch::async, [this, timeout] { return ch.receiver.recv_for(timeout, clock); });
        EXPECT_TRUE(clock.wait_for_sleepers(1, guard));
        return pending;
    }
};

TEST_F(ChannelOnManualClock, RecvForTimesOutWhenTheClockPassesTheTimeout)
{
    auto pending = recv_for(30s);
    clock.advance(29s);
    // At 29 s the receive is still asleep; one second more lands exactly on the deadline, which
    // already counts as timed out.
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1s);
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(RecvTimeoutError::Timeout));
}

TEST_F(ChannelOnManualClock, RecvForTakesAnItemSentWhileWaiting)
{
    auto pending = recv_for(30s);
    ASSERT_OK(ch.sender.send(9));
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), 9);
}

TEST_F(ChannelOnManualClock, RecvForReportsClosedWhenTheLastSenderLeavesWhileWaiting)
{
    auto pending = recv_for(30s);
    {
        auto gone = std::move(ch.sender);
    }
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(RecvTimeoutError::Closed));
}

TEST_F(ChannelOnManualClock, RecvForIgnoresWallClockJumps)
{
    auto pending = recv_for(30s);
    // The wall clock goes back to zero and then far ahead, while the time the wait is measured by
    // stands still.
    clock.set_wall_ms(0);
    clock.set_wall_ms(9'000'000'000'000);
    EXPECT_EQ(clock.sleepers(), 1u);
    ASSERT_OK(ch.sender.send(4));
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), 4);
}

// A polled channel: its sends leave a timed wait asleep until its next look, one poll interval on.
TEST_F(ChannelOnManualClock, APolledChannelsTimedWaitTakesAnItemAtItsNextLookNotAtTheSend)
{
    ch = polled_channel<int>(10ms);
    auto pending = recv_for(50ms);
    ASSERT_OK(ch.sender.send(9));
    // These 50 ms are real time; the manual clock has not moved, so the receive stays asleep
    // despite the queued item.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    clock.advance(10ms);
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), 9);
}

TEST_F(ChannelOnManualClock, APolledChannelsTimedWaitStillEndsAtItsTimeout)
{
    ch = polled_channel<int>(10ms);
    // Looks fall at 10 and 20 ms, and the last sleep must be cut to 5 ms to end at 25 rather than
    // 30.
    auto pending = recv_for(25ms);
    for (const auto step : {10ms, 10ms}) {
        clock.advance(step);
        // Lets the receiver go back to sleep before the clock moves again.
        ASSERT_TRUE(clock.wait_for_sleepers(1, guard));
    }
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
    clock.advance(5ms);
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(RecvTimeoutError::Timeout));
}

TEST_F(ChannelOnManualClock, APolledChannelWakesATimedWaitWhenTheLastSenderLeaves)
{
    ch = polled_channel<int>(10ms);
    auto pending = recv_for(50ms);
    {
        // The clock is never advanced here, so only the closing itself can wake the receiver.
        auto gone = std::move(ch.sender);
    }
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(RecvTimeoutError::Closed));
}

TEST(Channel, APolledChannelWakesAReceiverBlockedWithoutTimeout)
{
    // The interval is far longer than guard, so a receive that waited for its next look would fail
    // the test; the send has to wake it.
    auto [tx, rx] = polled_channel<int>(std::chrono::hours{1});
    auto pending = std::async(std::launch::async, [&rx] { return rx.recv(); });
    // Most likely blocked by then; had it not been, it finds the item without waiting.
    std::this_thread::sleep_for(20ms);
    ASSERT_OK(tx.send(5));
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), 5);
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder)
{
    constexpr int producers = 8;
    constexpr int per_producer = 2000;
    auto [tx, rx] = channel<std::pair<int, int>>();
    std::vector<std::jthread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread owns a copy of the sender. With the original dropped below, the channel
        // closes when the last thread is done, which is what ends the receiving loop.
        threads.emplace_back([p, tx] {
            for (int i = 0; i < per_producer; ++i)
                ASSERT_OK(tx.send({p, i}));
        });
    }
    {
        auto gone = std::move(tx);
    }

    std::vector<int> next(producers, 0);
    int received = 0;
    while (auto item = rx.recv()) {
        const auto [producer, index] = *item;
        // next holds the index due from each producer, so a lost, repeated or swapped item shows
        // at once, however the producers interleave.
        ASSERT_EQ(index, next[producer]) << "producer " << producer;
        ++next[producer];
        ++received;
    }
    // 8 times 2000 is 16,000. The total catches items missing from the end of a producer's run,
    // which the order check cannot notice.
    EXPECT_EQ(received, producers * per_producer);
}

} // namespace
} // namespace talvine::util
