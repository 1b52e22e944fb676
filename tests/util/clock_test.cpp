// ManualClock: time moves only on advance(), waiters wake on their deadline or their condition,
// and no wakeup is lost between a waiter's check and its wait.
#include "util/clock.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace talvine::util {
namespace {

using namespace std::chrono_literals;

// Failure guard only: on a healthy run each wait ends as soon as the test lets it.
constexpr auto guard = std::chrono::seconds{20};

// Gives up after the guard and returns false, so a waiter that never wakes becomes a failed
// assertion and not a blocked get().
bool finishes(std::future<void>& done)
{
    return done.wait_for(guard) == std::future_status::ready;
}

// The waiters' predicates read set with mutex held, so writes to it need the same mutex.
struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;

    void raise()
    {
        {
            // Setting the flag under the mutex closes the gap between a waiter's check and its
            // block: the waiter either sees true or is already waiting when notify_all runs.
            std::lock_guard guard_lock(mutex);
            set = true;
        }
        // Notifies after the inner block has released the mutex, so a woken waiter need not queue
        // behind this thread.
        cv.notify_all();
    }
};

TEST(Clock, SleepEndsOnlyWhenMonotonicTimeReachesTheDeadline)
{
    ManualClock clock;
    std::atomic<bool> woke = false;
    std::jthread sleeper([&] {
        clock.sleep_for(100ms);
        woke = true;
    });
    // The sleeper must register before time moves. If the 99ms advance came first, its sleep would
    // start at 99ms and end at 199ms, and the second advance would not reach it.
    ASSERT_TRUE(clock.wait_for_sleepers(1, guard));

    clock.advance(99ms);
    EXPECT_EQ(clock.sleepers(), 1u);
    EXPECT_FALSE(woke);

    clock.advance(1ms);
    // Joins before reading woke, because the sleeper stores it on its own thread some time after
    // the advance.
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Clock, WaitReturnsFalseWhenAdvancePassesTheDeadline)
{
    ManualClock clock;
    Signal signal;
    auto done = std::async(std::launch::async, [&] {
        std::unique_lock lock(signal.mutex);
        return clock.wait_for(lock, signal.cv, 5s, [&] { return signal.set; });
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1, guard));
    clock.advance(5s);
    ASSERT_EQ(done.wait_for(guard), std::future_status::ready);
    EXPECT_FALSE(done.get());
    // The clock stands exactly at the deadline, so reaching it is enough and it need not be
    // passed.
    EXPECT_EQ(clock.monotonic(), Nanos{5s});
}

TEST(Clock, WaitReturnsTrueWhenNotifiedBeforeTheDeadline)
{
    ManualClock clock;
    Signal signal;
    auto done = std::async(std::launch::async, [&] {
        std::unique_lock lock(signal.mutex);
        return clock.wait_for(lock, signal.cv, 5s, [&] { return signal.set; });
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1, guard));
    signal.raise();
    ASSERT_EQ(done.wait_for(guard), std::future_status::ready);
    EXPECT_TRUE(done.get());
    // Time has not moved, so only the signal can have ended the wait.
    EXPECT_EQ(clock.monotonic(), Nanos{0});
}

TEST(Clock, WallClockJumpsLeaveMonotonicWaitsAlone)
{
    // Monotonic time starts at 7s, which puts the 10s wait's deadline at 17s whatever the wall
    // clock shows.
    ManualClock clock(1'700'000'000'000, 7s);
    Signal signal;
    std::promise<bool> result;
    std::jthread waiter([&] {
        std::unique_lock lock(signal.mutex);
        result.set_value(clock.wait_for(lock, signal.cv, 10s, [&] { return signal.set; }));
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1, guard));

    clock.set_wall_ms(0);
    EXPECT_EQ(clock.now_ms(), 0);
    clock.set_wall_ms(4'000'000'000'000);
    EXPECT_EQ(clock.now_ms(), 4'000'000'000'000);
    EXPECT_EQ(clock.monotonic(), Nanos{7s});
    EXPECT_EQ(clock.sleepers(), 1u);

    clock.advance(10s);
    waiter.join();
    EXPECT_FALSE(result.get_future().get());
    // The advance also moves the wall clock, from the value last set: 4'000'000'000'000 plus
    // 10'000 ms.
    EXPECT_EQ(clock.now_ms(), 4'000'000'010'000);
}

TEST(Clock, AdvanceCarriesSubMillisecondStepsIntoTheWallClock)
{
    ManualClock clock(1'000, Nanos{0});
    clock.advance(600us);
    EXPECT_EQ(clock.now_ms(), 1'000);
    // The two steps add up to 1200us, one whole millisecond. Rounding each 600us step down by
    // itself would leave the wall clock at 1'000.
    clock.advance(600us);
    EXPECT_EQ(clock.now_ms(), 1'001);
    EXPECT_EQ(clock.monotonic(), Nanos{1200us});
}

TEST(Clock, HugeTimeoutSaturatesInsteadOfWrapping)
{
    // The start must be above zero: 1s plus Nanos::max() does not fit in Nanos, while zero plus it
    // would.
    ManualClock clock(0, 1s);
    Signal signal;
    auto done = std::async(std::launch::async, [&] {
        std::unique_lock lock(signal.mutex);
        return clock.wait_for(lock, signal.cv, Nanos::max(), [&] { return signal.set; });
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1, guard));
    // A deadline that wrapped would lie in the past and end the wait at once, so the waiter must
    // still be counted after a day.
    clock.advance(24h);
    EXPECT_EQ(clock.sleepers(), 1u);
    signal.raise();
    ASSERT_EQ(done.wait_for(guard), std::future_status::ready);
    EXPECT_TRUE(done.get());
}

// The advance lands anywhere between the waiter registering and blocking on its cv; a lost
// wakeup shows up as a waiter that never returns.
TEST(Clock, NoWakeupIsLostBetweenCheckAndWait)
{
    ManualClock clock;
    for (int round = 0; round < 300; ++round) {
        Signal signal;
        std::promise<void> finished;
        auto done = finished.get_future();
        // Declared last, so it is joined at the end of each round before the signal and promise it
        // refers to are destroyed.
        std::jthread waiter([&] {
            std::unique_lock lock(signal.mutex);
            (void)clock.wait_for(lock, signal.cv, 1ms, [&] { return signal.set; });
            finished.set_value();
        });
        ASSERT_TRUE(clock.wait_for_sleepers(1, guard));
        clock.advance(1ms);
        ASSERT_TRUE(finishes(done)) << "round " << round;
    }
}

// A waiter may destroy its mutex and cv as soon as wait_until returns, while advance() is still
// notifying; run under a sanitizer this catches advance() touching them afterwards.
TEST(Clock, WaiterMayDestroyItsSyncObjectsOnReturn)
{
    ManualClock clock;
    for (int round = 0; round < 300; ++round) {
        std::promise<void> finished;
        auto done = finished.get_future();
        std::jthread waiter([&] {
            auto signal = std::make_unique<Signal>();
            {
                // The inner scope unlocks the mutex before reset() destroys it.
                std::unique_lock lock(signal->mutex);
                (void)clock.wait_for(lock, signal->cv, 1ms, [&] { return signal->set; });
            }
            signal.reset();
            finished.set_value();
        });
        ASSERT_TRUE(clock.wait_for_sleepers(1, guard));
        clock.advance(1ms);
        ASSERT_TRUE(finishes(done)) << "round " << round;
    }
}

TEST(Clock, AdvanceWakesOnlyTheWaitersThatAreDue)
{
    ManualClock clock;
    std::atomic<int> woke = 0;
    std::jthread short_sleep([&] {
        clock.sleep_for(1s);
        ++woke;
    });
    Signal signal;
    std::jthread long_wait([&] {
        std::unique_lock lock(signal.mutex);
        (void)clock.wait_for(lock, signal.cv, 1h, [&] { return signal.set; });
        ++woke;
    });
    ASSERT_TRUE(clock.wait_for_sleepers(2, guard));

    clock.advance(1s);
    short_sleep.join();
    // Joining short_sleep first makes its increment certain, so a count of 1 also shows that the
    // long wait has not returned.
    EXPECT_EQ(woke, 1);
    EXPECT_EQ(clock.sleepers(), 1u);

    clock.advance(1h);
    long_wait.join();
    EXPECT_EQ(woke, 2);
}

TEST(Clock, SystemClockWaitsOnItsConditionAndTimesOut)
{
    Clock& clock = system_clock();
    Signal signal;
    std::unique_lock lock(signal.mutex);
    EXPECT_FALSE(clock.wait_for(lock, signal.cv, 1ms, [&] { return signal.set; }));
    signal.set = true;
    // The condition already holds, so this returns true without using up the guard.
    EXPECT_TRUE(clock.wait_for(lock, signal.cv, guard, [&] { return signal.set; }));
}

} // namespace
} // namespace talvine::util
