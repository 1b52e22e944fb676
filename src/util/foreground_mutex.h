// A mutex whose background holders step aside for everyone else.
#pragma once

#include <atomic>
#include <cstdint>

namespace talvine::util {

// A long job that takes the lock again and again for a short step (a table read page by page)
// would, with std::mutex, take it back at once each time, before a woken waiter runs: a command
// could wait for the whole job. Here lock_background() waits while anyone waits in lock(), so such
// a command waits for at most one step, and a step that asks foreground_waiting() as it goes can
// end early for it. Background holders among themselves, and ordinary holders among themselves,
// take the lock as std::mutex does.
//
// An ordinary holder's unlock wakes only when an ordinary locker waits: background waiters behind
// it look again on their own within background_recheck_us. Waking a thread can cost the waker
// milliseconds when the woken one's processor is asleep, and the main thread is an ordinary
// holder; the background threads wait, not it. One atomic word and its futex, no condition
// variable: glibc's broadcast waits until every waiter it woke before has run.
class ForegroundFirstMutex {
public:
    // How long a background waiter sleeps at most before it looks at the lock again.
    static constexpr std::int64_t background_recheck_us = 500;

    void lock();
    void lock_background();

    // Whether anyone waits in lock(), for a background holder to give way at its next chance.
    [[nodiscard]] bool foreground_waiting() const { return m_word.load(std::memory_order_relaxed) >= one_waiting; }

    void unlock();

private:
    // Bit 0: held. Bit 1: held by lock_background(). Above them: how many wait in lock().
    static constexpr std::uint32_t held = 1;
    static constexpr std::uint32_t held_in_background = 2;
    static constexpr std::uint32_t one_waiting = 4;

    std::atomic<std::uint32_t> m_word = 0;
};

} // namespace talvine::util
