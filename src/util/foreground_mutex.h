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
// One atomic word and its futex, no condition variable: glibc's broadcast waits until every waiter
// it woke before has run, so an unlock on the main thread would wait for background threads to be
// scheduled.
class ForegroundFirstMutex {
public:
    void lock()
    {
        std::uint32_t word = m_word.fetch_add(one_waiting, std::memory_order_relaxed) + one_waiting;
        for (;;) {
            if ((word & held) == 0) {
                if (m_word.compare_exchange_weak(word, (word - one_waiting) | held, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
                    return;
                continue;
            }
            m_word.wait(word, std::memory_order_relaxed);
            word = m_word.load(std::memory_order_relaxed);
        }
    }

    void lock_background()
    {
        std::uint32_t word = m_word.load(std::memory_order_relaxed);
        for (;;) {
            if (word == 0) {
                if (m_word.compare_exchange_weak(word, held, std::memory_order_acquire, std::memory_order_relaxed))
                    return;
                continue;
            }
            m_word.wait(word, std::memory_order_relaxed);
            word = m_word.load(std::memory_order_relaxed);
        }
    }

    // Whether anyone waits in lock(), for a background holder to give way at its next chance.
    [[nodiscard]] bool foreground_waiting() const { return m_word.load(std::memory_order_relaxed) >= one_waiting; }

    void unlock()
    {
        m_word.fetch_and(~held, std::memory_order_release);
        m_word.notify_all();
    }

private:
    // Bit 0: held. Above it: how many wait in lock().
    static constexpr std::uint32_t held = 1;
    static constexpr std::uint32_t one_waiting = 2;

    std::atomic<std::uint32_t> m_word = 0;
};

}  // namespace talvine::util
