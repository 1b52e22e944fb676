// Injectable time: every sleep, timeout and clock read goes through a Clock, so tests can drive
// time by hand with ManualClock instead of waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace talvine::util {

using Nanos = std::chrono::nanoseconds;

class Clock {
public:
    virtual ~Clock() = default;

    // Wall clock, milliseconds since the Unix epoch; may jump in either direction.
    virtual std::int64_t now_ms() = 0;
    // Steady time from an arbitrary origin; never goes backwards.
    virtual Nanos monotonic() = 0;
    virtual void sleep_for(Nanos d) = 0;
    // Waits on cv (lock held by the caller, on the mutex cv uses) until pred() is true or
    // monotonic() >= deadline. Returns pred()'s final value; spurious wakeups are handled inside.
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Nanos deadline,
                            const std::function<bool()>& pred) = 0;

    // wait_until(monotonic() + timeout); a huge timeout saturates instead of overflowing.
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Nanos timeout,
                  const std::function<bool()>& pred);
};

// The real clock: std::chrono::system_clock for the wall, steady_clock for monotonic time.
Clock& system_clock();

// For tests: time moves only when the test says so. advance() must not be called while holding a
// mutex that a waiter on this clock uses.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t wall_ms = 1'700'000'000'000, Nanos mono = Nanos{0});
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    std::int64_t now_ms() override;
    Nanos monotonic() override;
    void sleep_for(Nanos d) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Nanos deadline,
                    const std::function<bool()>& pred) override;

    // Moves wall and monotonic time forward by d (d >= 0) and wakes the sleepers and waiters
    // whose deadline has passed.
    void advance(Nanos d);
    // Jumps the wall clock only, backwards too; monotonic time and its waiters are unaffected.
    void set_wall_ms(std::int64_t ms);
    // Threads currently blocked in sleep_for or wait_until on this clock.
    std::size_t sleepers() const;
    // Blocks (in real time) until at least n threads are blocked on this clock; false on timeout.
    bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout);

private:
    // A thread inside wait_until. advance() notifies its condition variable under the waiter's own
    // mutex, which it must take without holding m_mutex; `pins` counts those notifications in
    // flight, and the waiter does not leave (and let its cv and mutex die) while any remain.
    struct Waiter {
        std::condition_variable* cv;
        std::mutex* mutex;
        Nanos deadline;
        int pins = 0;
    };

    void leave(std::unique_lock<std::mutex>& lock, Waiter& self);

    mutable std::mutex m_mutex;
    // Signals every change of time, of the sleeper count and of a waiter's pins.
    mutable std::condition_variable m_changed;
    std::int64_t m_wall_ms;
    Nanos m_wall_fraction{0}; // advance() steps below a millisecond, carried into m_wall_ms
    Nanos m_mono;
    std::size_t m_sleepers = 0;
    std::vector<Waiter*> m_waiters;
};

} // namespace talvine::util
