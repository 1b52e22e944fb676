// ThreadPool: results through submit, throwing jobs, draining on destruction, and the elastic
// pool growing for blocked jobs and shrinking on an injected clock.
#include "util/thread_pool.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "util/log.h"

namespace talvine::util {
namespace {

using namespace std::chrono_literals;

// Checks ThreadPool with fixed and elastic sizes, mostly by parking jobs at a Gate and looking at
// how many arrive and how many threads exist. Results come back through one-shot receivers, and
// failures through the log or a job's failure handler. Idle shrinking runs on a ManualClock, which
// may be advanced only once the idle threads are asleep on it. A pool's destructor runs the jobs
// still queued, so whatever they refer to is declared before the pool, and a gate must be opened
// before the pool ends. This limit bounds the real waits.
constexpr auto guard = std::chrono::seconds{20};

// Holds jobs until opened; counts the jobs waiting at it.
class Gate {
public:
    // Counts the arrival before blocking, and the count is not lowered afterwards. It is therefore
    // the number of jobs that have ever reached the gate, including those already let through.
    void pass()
    {
        std::unique_lock lock(m_mutex);
        ++m_waiting;
        // Jobs and the test wait on the same condition variable for different things, so waking
        // just one could wake the wrong one.
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }

    bool wait_for_waiting(int n)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, guard, [&] { return m_waiting >= n; });
    }

    int waiting()
    {
        std::lock_guard lock(m_mutex);
        return m_waiting;
    }

    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};

// Polls a condition that becomes true without any signal we can wait on; the limit only guards.
template <class Pred>
bool eventually(Pred pred)
{
    const auto give_up = std::chrono::steady_clock::now() + guard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ThreadPool, SubmitHandsBackTheResult)
{
    ThreadPool pool(2, "test");
    auto sum = pool.submit([] { return 2 + 3; });
    auto nothing = pool.submit([] {});
    EXPECT_EQ(sum.recv_for(guard), 5);
    // A job without a result still delivers a std::monostate, so its completion can be awaited.
    EXPECT_EQ(nothing.recv_for(guard), std::monostate{});
}

TEST(ThreadPool, AThrowingJobIsLoggedAndThePoolCarriesOn)
{
    LogCapture capture;
    ThreadPool pool(1, "test");
    pool.post([] { throw std::runtime_error("boom"); });
    auto failed = pool.submit([]() -> int { throw 7; });
    auto after = pool.submit([] { return 1; });

    // A submitted job that throws drops its sender unsent, so the receiver sees Closed rather than
    // waiting on.
    EXPECT_EQ(failed.recv_for(guard), std::unexpected(OneShotError::Closed));
    EXPECT_EQ(after.recv_for(guard), 1);
    // The pool has one thread, so once the last job's result is in, both failures before it have
    // been logged.
    EXPECT_EQ(capture.err(), "[util] pool test: a job failed: boom\n"
                             "[util] pool test: a job failed with an unknown exception\n");
}

// The handler receives the exception's what() text, or "unknown exception" when the thrown object
// is no std::exception, as with the 7. It can thus answer a receiver that would otherwise only see
// Closed.
TEST(ThreadPool, AThrowingJobResolvesWhatItOwedThroughItsFailureHandler)
{
    LogCapture capture;
    ThreadPool pool(1, "test");
    auto [sender, receiver] = oneshot<std::string>();
    pool.post([] { throw std::runtime_error("boom"); },
              [sender = std::move(sender)](std::string_view what) mutable {
                  (void)std::move(sender).send(std::string(what));
              });
    // Set only if the handler of a job that succeeds is called, which must not happen.
    std::atomic<bool> told = false;
    pool.post([] {}, [&](std::string_view) { told = true; });
    // A handler that throws is reported too, and the thread goes on.
    pool.post([] { throw 7; },
              [](std::string_view what) { throw std::runtime_error(std::string("handler of ") + std::string(what)); });
    auto after = pool.submit([] { return 1; });

    EXPECT_EQ(receiver.recv_for(guard), "boom");
    EXPECT_EQ(after.recv_for(guard), 1);
    EXPECT_FALSE(told);
    EXPECT_EQ(capture.err(), "[util] pool test: a job failed: boom\n"
                             "[util] pool test: a job failed with an unknown exception\n"
                             "[util] pool test: a job failed: handler of unknown exception\n");
}

TEST(ThreadPool, DestructionRunsEveryPostedJobIncludingOnesPostedMeanwhile)
{
    std::atomic<int> ran = 0;
    Gate gate;
    {
        ThreadPool pool(1, "test");
        // Occupies the only thread, so the 100 jobs below are still queued when the gate opens
        // just before the pool's destructor.
        pool.post([&] { gate.pass(); });
        for (int i = 0; i < 100; ++i) {
            pool.post([&] {
                ++ran;
                pool.post([&] { ++ran; });
            });
        }
        ASSERT_TRUE(gate.wait_for_waiting(1));
        gate.open();
    }
    // Each of the 100 jobs counts once and posts another that counts once: 100 + 100. A destructor
    // that ran only the jobs queued when it began could fall short.
    EXPECT_EQ(ran, 200);
}

TEST(ThreadPool, FixedPoolRunsAsManyJobsAtOnceAsItHasThreads)
{
    Gate gate; // outlives the pool, whose destructor still runs the jobs waiting at it
    ThreadPool pool(3, "test");
    for (int i = 0; i < 4; ++i)
        pool.post([&] { gate.pass(); });
    ASSERT_TRUE(gate.wait_for_waiting(3));
    EXPECT_EQ(pool.threads(), 3u);
    // The fourth job is still queued. The destructor runs it too, and would hang at a closed gate.
    gate.open();
}

TEST(ThreadPool, ElasticPoolGrowsSoBlockedJobsDoNotStarveOthers)
{
    Gate gate;
    // The cap of 16 leaves room for an eleventh thread beside the ten blocked ones. With an idle
    // timeout of an hour, no thread leaves during the test.
    ThreadPool pool(Elastic{.max_threads = 16, .idle_timeout = 1h}, "test");
    for (int i = 0; i < 10; ++i)
        pool.post([&] { gate.pass(); });
    ASSERT_TRUE(gate.wait_for_waiting(10));

    auto other = pool.submit([] { return 1; });
    EXPECT_EQ(other.recv_for(guard), 1);
    gate.open();
}

TEST(ThreadPool, ElasticPoolStopsGrowingAtItsCap)
{
    Gate gate;
    ThreadPool pool(Elastic{.max_threads = 2, .idle_timeout = 1h}, "test");
    for (int i = 0; i < 3; ++i)
        pool.post([&] { gate.pass(); });
    ASSERT_TRUE(gate.wait_for_waiting(2));
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(gate.waiting(), 2);

    gate.open();
    // Two arrivals were counted before, so a count of three means that the queued job ran once a
    // thread was free.
    ASSERT_TRUE(gate.wait_for_waiting(3));
}

TEST(ThreadPool, ElasticPoolLetsIdleThreadsGoAndStartsNewOnesLater)
{
    ManualClock clock;
    Gate gate;
    ThreadPool pool(Elastic{.max_threads = 4, .idle_timeout = 30s, .clock = clock}, "test");
    for (int i = 0; i < 3; ++i)
        pool.post([&] { gate.pass(); });
    ASSERT_TRUE(gate.wait_for_waiting(3));
    EXPECT_EQ(pool.threads(), 3u);
    gate.open();

    // Three sleepers mean that each idle thread has started its 30 s wait. Advancing earlier would
    // leave a late thread with a deadline beyond the 30 s given here.
    ASSERT_TRUE(clock.wait_for_sleepers(3, guard));
    clock.advance(29s);
    EXPECT_EQ(pool.threads(), 3u);
    clock.advance(1s);
    // Advancing the clock only wakes the threads, and they leave the pool in their own time, so
    // the count is polled.
    ASSERT_TRUE(eventually([&] { return pool.threads() == 0; }));

    auto again = pool.submit([] { return 4; });
    EXPECT_EQ(again.recv_for(guard), 4);
    EXPECT_EQ(pool.threads(), 1u);
}

// As the process pools, a pool never destroyed: a thread that left it for idleness is no finished
// thread left unjoined at exit, which ThreadSanitizer reports as a leak.
TEST(ThreadPool, APoolNeverDestroyedKeepsNoThreadThatLeftItForIdleness)
{
    // Static because the pool refers to the clock and lives on after this function returns.
    static ManualClock clock;
    static auto* const pool = new ThreadPool(Elastic{.max_threads = 2, .idle_timeout = 30s, .clock = clock}, "kept");
    EXPECT_EQ(pool->submit([] { return 1; }).recv_for(guard), 1);
    ASSERT_TRUE(clock.wait_for_sleepers(1, guard));
    clock.advance(30s);
    ASSERT_TRUE(eventually([&] { return pool->threads() == 0; }));
}

TEST(ThreadPool, ProcessPoolsRunJobs)
{
    auto quick = task_pool().submit([] { return 1; });
    auto blocking = blocking_pool().submit([] { return 2; });
    EXPECT_EQ(quick.recv_for(guard), 1);
    EXPECT_EQ(blocking.recv_for(guard), 2);
}

} // namespace
} // namespace talvine::util
