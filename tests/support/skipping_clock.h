// A clock whose sleeps return at once, moving its time on by as much and remembering each, so
// pauses between attempts are checked without waiting for them; the test moves it further with
// advance(). A timed wait whose condition does not hold jumps to its deadline. Header-only.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace talvine::test {

class SkippingClock final : public util::Clock {
public:
    std::int64_t now_ms() override
    {
        return 1'700'000'000'000 + std::chrono::duration_cast<std::chrono::milliseconds>(monotonic()).count();
    }
    util::Nanos monotonic() override
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }
    void sleep_for(util::Nanos d) override
    {
        std::lock_guard lock(m_mutex);
        m_sleeps.push_back(d);
        m_now += d;
    }
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, util::Nanos deadline,
                    const std::function<bool()>& pred) override
    {
        if (pred())
            return true;
        std::lock_guard lock(m_mutex);
        m_now = std::max(m_now, deadline);
        return pred();
    }

    void advance(util::Nanos d)
    {
        std::lock_guard lock(m_mutex);
        m_now += d;
    }
    std::vector<util::Nanos> sleeps() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

private:
    mutable std::mutex m_mutex;
    util::Nanos m_now{0};
    std::vector<util::Nanos> m_sleeps;
};

} // namespace talvine::test
