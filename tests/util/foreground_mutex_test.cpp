// ForegroundFirstMutex: a background locker waits while an ordinary one waits.
#include "util/foreground_mutex.h"

#include <latch>
#include <mutex>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace talvine::util
