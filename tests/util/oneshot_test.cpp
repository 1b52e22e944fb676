// OneShot: one value, closing when the sender goes unsent, timeouts on an injected clock.
#include "util/oneshot.h"

#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/expected.h"

namespace talvine::util {
namespace {

using namespace std::chrono_literals;

// Checks a channel for a single value, made by oneshot() as a sender and a receiver. Sending
// consumes the sender, hence the std::move before each send, and a receive yields the value or one
// of Empty, Closed and Timeout. Either end is dropped by moving it into a local whose block then
// ends. The fixture runs recv_for on a second thread against a ManualClock, so timeouts pass
// without real waiting. This limit bounds the real waits, turning a hang into a failure.
constexpr auto guard = std::chrono::seconds{20};

TEST(OneShot, DeliversTheValueOnceThenReportsClosed)
{
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_EQ(rx.try_recv(), std::unexpected(OneShotError::Empty));
    ASSERT_OK(std::move(tx).send("done"));
    EXPECT_EQ(rx.recv(), "done");
    EXPECT_EQ(rx.recv(), std::unexpected(OneShotError::Closed));
    EXPECT_EQ(rx.try_recv(), std::unexpected(OneShotError::Closed));
}

TEST(OneShot, DroppingTheSenderUnsentClosesEveryReceive)
{
    auto [tx, rx] = oneshot<int>();
    {
        auto gone = std::move(tx);
    }
    EXPECT_EQ(rx.recv(), std::unexpected(OneShotError::Closed));
    EXPECT_EQ(rx.try_recv(), std::unexpected(OneShotError::Closed));
    EXPECT_EQ(rx.recv_for(1s), std::unexpected(OneShotError::Closed));
}

// The assignment drops the sender that first.sender held, still unsent, so first's receiver
// closes. From then on first.sender feeds second's receiver, which gets the 3.
TEST(OneShot, MovingOverASenderClosesItsOldOneShot)
{
    auto first = oneshot<int>();
    auto second = oneshot<int>();
    first.sender = std::move(second.sender);
    EXPECT_EQ(first.receiver.try_recv(), std::unexpected(OneShotError::Closed));
    ASSERT_OK(std::move(first.sender).send(3));
    EXPECT_EQ(second.receiver.try_recv(), 3);
}

TEST(OneShot, SendToAGoneReceiverHandsTheValueBack)
{
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    {
        auto gone = std::move(rx);
    }
    auto sent = std::move(tx).send(std::make_unique<int>(8));
    ASSERT_FALSE(sent);
    // The error carries the unsent value itself, so a move-only object is not lost with a failed
    // send.
    EXPECT_EQ(*sent.error(), 8);
}

TEST(OneShot, DroppingTheReceiverReleasesAnUnreceivedValue)
{
    auto [tx, rx] = oneshot<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    ASSERT_OK(std::move(tx).send(value));
    // One reference is the local one, the other sits in the channel waiting to be received.
    EXPECT_EQ(value.use_count(), 2);
    {
        auto gone = std::move(rx);
    }
    EXPECT_EQ(value.use_count(), 1);
}

TEST(OneShot, MonostateIsAPlainSignal)
{
    auto [tx, rx] = oneshot();
    // The lambda must own the sender and be mutable, because send consumes it.
    std::jthread signaller([tx = std::move(tx)]() mutable { ASSERT_OK(std::move(tx).send()); });
    EXPECT_OK(rx.recv());
}

TEST(OneShot, RecvWakesWhenTheSenderIsDroppedOnAnotherThread)
{
    auto [tx, rx] = oneshot<int>();
    auto pending = std::async(std::launch::async, [&rx] { return rx.recv(); });
    // The body is empty on purpose: destroying the lambda destroys the sender it captured, and
    // that closes the channel.
    std::jthread dropper([tx = std::move(tx)] {});
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(OneShotError::Closed));
}

class OneShotOnManualClock : public ::testing::Test {
protected:
    ManualClock clock;
    OneShot<int> shot = oneshot<int>();

    // Starts a receive on another thread and returns once it is asleep on the manual clock.
    std::future<std::expected<int, OneShotError>> recv_for(Nanos timeout)
    {
        auto pending =
            std::async(std::launch::async, [this, timeout] { return shot.receiver.recv_for(timeout, clock); });
        // Without this wait a test could advance the clock before the receive had fixed its
        // deadline, and the timeout would then lie 300 s after the advanced time.
        EXPECT_TRUE(clock.wait_for_sleepers(1, guard));
        return pending;
    }
};

TEST_F(OneShotOnManualClock, RecvForTimesOutOnTheClock)
{
    auto pending = recv_for(300s);
    // One second short of the 300 s timeout, so the receiver must still be asleep. The next step
    // reaches exactly 300 s, which already counts as timed out.
    clock.advance(299s);
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(1s);
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(OneShotError::Timeout));

    // A timeout leaves the one-shot usable.
    ASSERT_OK(std::move(shot.sender).send(2));
    EXPECT_EQ(shot.receiver.try_recv(), 2);
}

TEST_F(OneShotOnManualClock, RecvForTakesAValueSentWhileWaiting)
{
    auto pending = recv_for(300s);
    ASSERT_OK(std::move(shot.sender).send(6));
    // The clock has not moved, so only the send can have ended the wait.
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), 6);
}

TEST_F(OneShotOnManualClock, RecvForReportsClosedWhenTheSenderIsDroppedWhileWaiting)
{
    auto pending = recv_for(300s);
    {
        auto gone = std::move(shot.sender);
    }
    ASSERT_EQ(pending.wait_for(guard), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(OneShotError::Closed));
}

} // namespace
} // namespace talvine::util
