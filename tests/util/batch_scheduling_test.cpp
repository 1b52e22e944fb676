// BatchScheduling: the calling thread is batch work for the scope's life, and only it.
#include "util/batch_scheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace talvine::util {
namespace {

int own_niceness()
{
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// Each case in a thread of its own, so the test's thread keeps its policy and niceness.
TEST(BatchScheduling, TheScopeIsBatchWorkWithItsNicenessAndTheThreadComesBackAfter)
{
    std::thread([] {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5), 0);
        // Another thread of the process is not changed.
        std::promise<void> looked;
        std::promise<int> others;
        std::thread other([&] {
            looked.get_future().wait();
            others.set_value(::sched_getscheduler(0));
        });
        {
            const BatchScheduling batch;
            EXPECT_EQ(::sched_getscheduler(0), SCHED_BATCH);
            EXPECT_EQ(own_niceness(), 5);
            looked.set_value();
            EXPECT_EQ(others.get_future().get(), SCHED_OTHER);
        }
        other.join();
        EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
        EXPECT_EQ(own_niceness(), 5);
    }).join();
}

TEST(BatchScheduling, AThreadUnderAnotherPolicyKeepsIt)
{
    std::thread([] {
        const sched_param none{};
        ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &none), 0);
        {
            const BatchScheduling batch;
            EXPECT_EQ(::sched_getscheduler(0), SCHED_IDLE);
        }
        EXPECT_EQ(::sched_getscheduler(0), SCHED_IDLE);
    }).join();
}

} // namespace
} // namespace talvine::util
