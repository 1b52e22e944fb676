// The audio thread's clock in tests: a ManualClock's time, plus a view of the thread's waits,
// so a test can move time to each of the thread's wake-ups in turn and know when the thread has
// dealt with it and is asleep again. Meant for one waiting thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

#include "util/clock.h"

namespace talvine::test {

class ThreadClock final : public util::Clock {
public:
    explicit ThreadClock(util::ManualClock& time);

    std::int64_t now_ms() override;
    util::Nanos monotonic() override;
    void sleep_for(util::Nanos d) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, util::Nanos deadline,
                    const std::function<bool()>& pred) override;

    // Blocks (in real time) until the thread has begun a wait after everything so far and sleeps
    // in it, with nothing left to handle.
    void settle();
    // Moves time forward by d, stopping at each wake-up of the thread until it has settled.
    void run_for(util::Nanos d);
    // Like run_for, but stops as soon as `done` holds after a wake-up; answers whether it did.
    bool run_until(const std::function<bool()>& done, util::Nanos limit);

private:
    util::ManualClock& m_time;
    std::mutex m_mutex;
    std::condition_variable m_entered;
    std::size_t m_waits = 0;
    std::size_t m_settled_waits = 0;
    util::Nanos m_deadline{0};
};

} // namespace talvine::test
