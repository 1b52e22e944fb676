// ThreadClock: counts the waits it is asked for and remembers the deadline of the latest one.
#include "thread_clock.h"

#include <chrono>

#include <gtest/gtest.h>

namespace talvine::test {

namespace {

using namespace std::chrono_literals;

// Real time a test waits for the thread before it calls the thread stuck.
constexpr auto patience = 30s;

} // namespace

ThreadClock::ThreadClock(util::ManualClock& time)
    : m_time(time)
{
}

std::int64_t ThreadClock::now_ms()
{
    return m_time.now_ms();
}

util::Nanos ThreadClock::monotonic()
{
    return m_time.monotonic();
}

void ThreadClock::sleep_for(util::Nanos d)
{
    m_time.sleep_for(d);
}

bool ThreadClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, util::Nanos deadline,
                             const std::function<bool()>& pred)
{
    {
        std::lock_guard guard(m_mutex);
        ++m_waits;
        m_deadline = deadline;
    }
    m_entered.notify_all();
    return m_time.wait_until(lock, cv, deadline, pred);
}

void ThreadClock::settle()
{
    // A new wait begins only after the previous one has ended, so once one has begun, a sleeper
    // on the clock is the thread asleep in it.
    std::unique_lock lock(m_mutex);
    const bool entered = m_entered.wait_for(lock, patience, [&] { return m_waits > m_settled_waits; });
    lock.unlock();
    ASSERT_TRUE(entered) << "the audio thread began no wait";
    ASSERT_TRUE(m_time.wait_for_sleepers(1, patience)) << "the audio thread did not go back to sleep";
    lock.lock();
    m_settled_waits = m_waits;
}

void ThreadClock::run_for(util::Nanos d)
{
    (void)run_until([] { return false; }, d);
}

bool ThreadClock::run_until(const std::function<bool()>& done, util::Nanos limit)
{
    const util::Nanos end = m_time.monotonic() + limit;
    while (true) {
        util::Nanos deadline{0};
        {
            std::lock_guard guard(m_mutex);
            deadline = m_deadline;
        }
        if (deadline > end) {
            m_time.advance(end - m_time.monotonic());
            return done();
        }
        m_time.advance(deadline - m_time.monotonic());
        settle();
        if (done())
            return true;
    }
}

} // namespace talvine::test
