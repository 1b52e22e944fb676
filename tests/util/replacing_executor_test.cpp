// ReplacingExecutor: one job at a time, the newest waiting job replacing an older one, which is
// told so at once, a throwing job that does not stop the thread, and the waiting job run before
// the executor ends.
#include "util/replacing_executor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/log.h"

namespace talvine::util {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Turn = ReplacingExecutor::Turn;

// What the jobs did, in order, and a door the first job waits at.
class Record {
public:
    ReplacingExecutor::Job job(std::string name, bool waits_at_door = false)
    {
        return [this, name = std::move(name), waits_at_door](Turn turn) {
            std::unique_lock lock(m_mutex);
            m_seen.push_back(name + (turn == Turn::Run ? " ran" : " replaced"));
            m_changed.notify_all();
            if (turn == Turn::Run && waits_at_door)
                m_changed.wait(lock, [&] { return m_open; });
        };
    }
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_seen.size() >= count; });
    }
    void open()
    {
        const std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void close()
    {
        const std::lock_guard lock(m_mutex);
        m_open = false;
    }
    std::vector<std::string> seen()
    {
        const std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_seen;
    bool m_open = false;
};

TEST(ReplacingExecutor, RunsOneJobAtATimeAndOnlyTheNewestOfThoseWaiting)
{
    Record record;
    {
        // Ends after the executor, so the executor's end begins while a job still runs.
        std::jthread opener;
        ReplacingExecutor executor("test");
        executor.post(record.job("first", true));
        ASSERT_TRUE(record.wait_for(1));
        executor.post(record.job("second"));
        executor.post(record.job("third"));
        // Told on the poster's thread, before post returns.
        EXPECT_THAT(record.seen(), ElementsAre("first ran", "second replaced"));
        executor.post(record.job("fourth"));
        record.open();
        ASSERT_TRUE(record.wait_for(4));
        record.close();
        executor.post(record.job("fifth", true));
        ASSERT_TRUE(record.wait_for(5));
        executor.post(record.job("sixth"));
        opener = std::jthread([&] {
            std::this_thread::sleep_for(100ms);
            record.open();
        });
    }
    // The executor's end lets the running job finish and runs the one waiting.
    EXPECT_THAT(record.seen(),
                ElementsAre("first ran", "second replaced", "third replaced", "fourth ran", "fifth ran", "sixth ran"));
}

TEST(ReplacingExecutor, AThrowingJobIsReportedAndTheNextStillRuns)
{
    LogCapture capture;
    Record record;
    ReplacingExecutor executor("test");
    executor.post([](Turn) { throw std::runtime_error("broken"); });
    ASSERT_TRUE(capture.wait_for_line("executor test: a job failed: broken", 20s));
    executor.post(record.job("after"));
    EXPECT_TRUE(record.wait_for(1));
    EXPECT_THAT(record.seen(), ElementsAre("after ran"));
}

} // namespace
} // namespace talvine::util
