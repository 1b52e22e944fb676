// ForegroundFirstMutex: a background locker waits while an ordinary one waits.
#include "util/foreground_mutex.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace talvine::util {
namespace {

using namespace std::chrono_literals;

// The lock is held; an ordinary locker queues first, a background one second. On release the
// ordinary one goes first even though the background one could be woken as early.
TEST(ForegroundFirstMutex, AnOrdinaryWaiterGoesBeforeABackgroundOne)
{
    ForegroundFirstMutex lock;
    std::mutex order_guard;
    std::string order;
    auto note = [&](char who) {
        std::lock_guard guard(order_guard);
        order += who;
    };

    lock.lock();
    std::latch foreground_started(1);
    std::jthread foreground([&] {
        foreground_started.count_down();
        lock.lock();
        note('F');
        lock.unlock();
    });
    foreground_started.wait();
    std::this_thread::sleep_for(200ms); // into its wait
    std::jthread background([&] {
        lock.lock_background();
        note('B');
        lock.unlock();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(order, "");
    lock.unlock();
    foreground.join();
    background.join();
    EXPECT_EQ(order, "FB");
}

// A background holder can see that an ordinary locker waits, and stops seeing it once it is in.
TEST(ForegroundFirstMutex, AHolderSeesAnOrdinaryWaiterUntilItHasTheLock)
{
    ForegroundFirstMutex lock;
    lock.lock_background();
    EXPECT_FALSE(lock.foreground_waiting());
    std::latch inside(1);
    std::latch leave(1);
    std::jthread foreground([&] {
        lock.lock();
        inside.count_down();
        leave.wait();
        lock.unlock();
    });
    while (!lock.foreground_waiting())
        std::this_thread::yield();
    lock.unlock();
    inside.wait();
    EXPECT_FALSE(lock.foreground_waiting());
    leave.count_down();
    foreground.join();
    lock.lock_background();
    lock.unlock();
}

// Background lockers take turns as a plain mutex would, and an ordinary one still gets in.
TEST(ForegroundFirstMutex, BackgroundLoopsLetOrdinaryLockersIn)
{
    ForegroundFirstMutex lock;
    int shared = 0;
    {
        std::jthread loops[2];
        for (auto& loop : loops)
            loop = std::jthread([&](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    lock.lock_background();
                    ++shared;
                    lock.unlock();
                }
            });
        for (int i = 0; i < 200; ++i) {
            std::lock_guard guard(lock);
            ++shared;
        }
    }
    std::lock_guard guard(lock);
    EXPECT_GE(shared, 200);
}

// Ordinary and background lockers of every mix: one holder at a time, and no one sleeps through
// an unlock (an ordinary holder wakes no background waiter, which looks again by itself).
TEST(ForegroundFirstMutex, EveryMixOfLockersExcludesAndFinishes)
{
    struct Case {
        int ordinary;
        int background;
    };
    for (const Case mix : {Case{3, 0}, Case{0, 3}, Case{1, 2}, Case{2, 1}, Case{2, 2}}) {
        SCOPED_TRACE(testing::Message() << mix.ordinary << " ordinary, " << mix.background << " background");
        ForegroundFirstMutex lock;
        std::atomic<int> inside = 0;
        std::atomic<bool> overlapped = false;
        long count = 0;
        constexpr int rounds = 2000;
        const auto hold = [&] {
            overlapped = overlapped || inside.fetch_add(1) != 0;
            ++count;
            inside.fetch_sub(1);
        };
        {
            std::vector<std::jthread> lockers;
            for (int i = 0; i < mix.ordinary; ++i)
                lockers.emplace_back([&] {
                    for (int round = 0; round < rounds; ++round) {
                        const std::lock_guard guard(lock);
                        hold();
                    }
                });
            for (int i = 0; i < mix.background; ++i)
                lockers.emplace_back([&] {
                    for (int round = 0; round < rounds; ++round) {
                        lock.lock_background();
                        hold();
                        lock.unlock();
                    }
                });
        }
        EXPECT_FALSE(overlapped);
        EXPECT_EQ(count, static_cast<long>(rounds) * (mix.ordinary + mix.background));
    }
}

} // namespace
} // namespace talvine::util
