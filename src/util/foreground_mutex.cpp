// The foreground-first mutex on its futex word.
#include "util/foreground_mutex.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace talvine::util {

namespace {

// Sleeps while the word still holds `seen`, up to `timeout` when one is given. A wake, a change
// of the word, a signal or the timeout all just return: the caller looks again.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* timeout)
{
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word)
{
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                    0);
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex is the atomic's own word");

} // namespace

void ForegroundFirstMutex::lock()
{
    std::uint32_t word = m_word.fetch_add(one_waiting, std::memory_order_relaxed) + one_waiting;
    for (;;) {
        if ((word & held) == 0) {
            if (m_word.compare_exchange_weak(word, (word - one_waiting) | held, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
            continue;
        }
        futex_wait(m_word, word, nullptr);
        word = m_word.load(std::memory_order_relaxed);
    }
}

void ForegroundFirstMutex::lock_background()
{
    constexpr timespec recheck{.tv_sec = 0, .tv_nsec = background_recheck_us * 1000};
    std::uint32_t word = m_word.load(std::memory_order_relaxed);
    for (;;) {
        if (word == 0) {
            if (m_word.compare_exchange_weak(word, held | held_in_background, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return;
            continue;
        }
        // A background holder wakes everyone when it lets go; an ordinary one does not.
        futex_wait(m_word, word, (word & held_in_background) != 0 ? nullptr : &recheck);
        word = m_word.load(std::memory_order_relaxed);
    }
}

void ForegroundFirstMutex::unlock()
{
    const std::uint32_t was = m_word.fetch_and(~(held | held_in_background), std::memory_order_release);
    // An ordinary locker sleeps until woken; a background one rechecks by itself, so only a
    // background holder, whose waking costs no command, wakes for it.
    if (was >= one_waiting || (was & held_in_background) != 0)
        futex_wake_all(m_word);
}

} // namespace talvine::util
