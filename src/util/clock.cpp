// The real clock and the hand-driven ManualClock.
#include "util/clock.h"

#include <cassert>
#include <thread>

namespace talvine::util {

namespace {

// Only a positive d can pass the top, so only that case is checked, by subtraction because the sum
// itself would overflow. With base = max - 5 and d = 10, base > max - 10 holds and the result is
// max.
Nanos saturating_add(Nanos base, Nanos d)
{
    if (d > Nanos::zero() && base > Nanos::max() - d)
        return Nanos::max();
    return base + d;
}

class SystemClock final : public Clock {
public:
    std::int64_t now_ms() override
    {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        // floor rounds towards the past, so half a millisecond before the epoch reads -1, not 0.
        return std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
    }

    Nanos monotonic() override
    {
        return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
    }

    void sleep_for(Nanos d) override { std::this_thread::sleep_for(d); }

    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Nanos deadline,
                    const std::function<bool()>& pred) override
    {
        // Deadlines come from monotonic(), which counts from steady_clock's own epoch, so the
        // number converts to a time point without an offset.
        const std::chrono::time_point<std::chrono::steady_clock, Nanos> until{deadline};
        return cv.wait_until(lock, until, [&] { return pred(); });
    }
};

} // namespace

bool Clock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Nanos timeout,
                     const std::function<bool()>& pred)
{
    return wait_until(lock, cv, saturating_add(monotonic(), timeout), pred);
}

Clock& system_clock()
{
    // Never destroyed: threads that are never joined sleep on it until the process ends.
    static auto* const clock = new SystemClock;
    return *clock;
}

ManualClock::ManualClock(std::int64_t wall_ms, Nanos mono)
    : m_wall_ms(wall_ms)
    , m_mono(mono)
{
}

std::int64_t ManualClock::now_ms()
{
    std::lock_guard guard(m_mutex);
    return m_wall_ms;
}

Nanos ManualClock::monotonic()
{
    std::lock_guard guard(m_mutex);
    return m_mono;
}

void ManualClock::sleep_for(Nanos d)
{
    std::unique_lock guard(m_mutex);
    const Nanos deadline = saturating_add(m_mono, d);
    // A zero or negative d returns here and is never counted as a sleeper.
    if (m_mono >= deadline)
        return;
    ++m_sleepers;
    // wait_for_sleepers() waits on the same condition variable and has to see the new count.
    m_changed.notify_all();
    m_changed.wait(guard, [&] { return m_mono >= deadline; });
    --m_sleepers;
}

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Nanos deadline,
                             const std::function<bool()>& pred)
{
    // pred is asked before the time, so a condition that already holds wins over a deadline that
    // has passed.
    if (pred())
        return true;
    if (monotonic() >= deadline)
        return false;

    // The waiter lives on this stack and m_waiters keeps only its address, so leave() must take it
    // out before this returns.
    Waiter self{&cv, lock.mutex(), deadline};
    {
        std::lock_guard guard(m_mutex);
        m_waiters.push_back(&self);
        ++m_sleepers;
    }
    m_changed.notify_all();
    // The time check runs under the caller's mutex, and advance() takes that mutex before it
    // notifies, so an advance between the check and cv.wait cannot be missed.
    while (!pred() && monotonic() < deadline)
        cv.wait(lock);
    leave(lock, self);
    // leave() may have let go of the caller's mutex for a while, so pred is asked again under the
    // lock.
    return pred();
}

void ManualClock::leave(std::unique_lock<std::mutex>& lock, Waiter& self)
{
    std::unique_lock guard(m_mutex);
    const bool pinned = self.pins > 0;
    if (pinned) {
        // An advance() is about to lock our mutex to notify cv: let it in, and wait until it has.
        lock.unlock();
        m_changed.wait(guard, [&] { return self.pins == 0; });
    }
    // advance() pins only waiters it finds in the list under m_mutex. That mutex has been held
    // since pins was seen to be 0, so no new pin can arrive before the removal.
    std::erase(m_waiters, &self);
    --m_sleepers;
    // m_mutex goes first: another waiter may hold the caller's mutex while it wants m_mutex in
    // monotonic(), and taking them in the opposite order here could deadlock.
    guard.unlock();
    if (pinned)
        lock.lock();
}

void ManualClock::advance(Nanos d)
{
    assert(d >= Nanos::zero());
    std::vector<Waiter*> due;
    {
        std::lock_guard guard(m_mutex);
        // Steps below a millisecond add up: with 0.6 ms carried and d = 0.7 ms, the wall moves by
        // 1 ms and 0.3 ms stays for the next call.
        const Nanos wall_step = m_wall_fraction + d;
        const auto whole_ms = std::chrono::floor<std::chrono::milliseconds>(wall_step);
        m_wall_ms += whole_ms.count();
        m_wall_fraction = wall_step - whole_ms;
        m_mono += d;
        for (Waiter* waiter : m_waiters) {
            if (waiter->deadline <= m_mono) {
                // The pin keeps the waiter, its cv and its mutex alive once m_mutex is released.
                ++waiter->pins;
                due.push_back(waiter);
            }
        }
    }
    m_changed.notify_all();
    if (due.empty())
        return;

    for (Waiter* waiter : due) {
        std::lock_guard guard(*waiter->mutex);
        waiter->cv->notify_all();
    }
    {
        std::lock_guard guard(m_mutex);
        for (Waiter* waiter : due)
            --waiter->pins;
    }
    // Wakes the waiters that leave() holds back until their pins are gone.
    m_changed.notify_all();
}

void ManualClock::set_wall_ms(std::int64_t ms)
{
    std::lock_guard guard(m_mutex);
    m_wall_ms = ms;
    m_wall_fraction = Nanos::zero();
}

std::size_t ManualClock::sleepers() const
{
    std::lock_guard guard(m_mutex);
    return m_sleepers;
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout)
{
    std::unique_lock guard(m_mutex);
    return m_changed.wait_for(guard, real_timeout, [&] { return m_sleepers >= n; });
}

} // namespace talvine::util
