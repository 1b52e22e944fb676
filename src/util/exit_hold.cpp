// The exit hold's list of locks and its exit handler.
#include "util/exit_hold.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace talvine::util {

namespace {

// Keeps each lock as an untyped address with a function that locks it, so both mutex types share
// one list. Entries are locked one by one at exit and never released.
class ExitHold {
public:
    static ExitHold& instance()
    {
        static auto* const hold = new ExitHold; // never destroyed: it is used during exit
        return *hold;
    }

    template <typename Lock>
    void add(Lock& lock)
    {
        std::lock_guard guard(m_mutex);
        m_locks.push_back({&lock, [](void* held) { static_cast<Lock*>(held)->lock(); }});
        // Registered with the first lock only, which fixes the handler's place in the exit order:
        // handlers run in reverse order of registration. If atexit fails, the next add tries
        // again.
        if (!m_registered)
            m_registered = std::atexit(&ExitHold::hold_all) == 0;
    }

    bool remove(const void* lock)
    {
        std::lock_guard guard(m_mutex);
        std::erase_if(m_locks, [&](const Held& held) { return held.lock == lock; });
        return !m_holding;
    }

private:
    static void hold_all()
    {
        ExitHold& self = instance();
        // Held until every lock is taken, so a remove() during that time blocks and then returns
        // false.
        std::lock_guard guard(self.m_mutex);
        self.m_holding = true;
        for (const Held& held : self.m_locks)
            held.take(held.lock);
    }

    struct Held {
        void* lock;
        void (*take)(void*);
    };

    std::mutex m_mutex;
    std::vector<Held> m_locks;
    bool m_registered = false;
    bool m_holding = false;
};

} // namespace

void add_to_exit_hold(std::mutex& lock)
{
    ExitHold::instance().add(lock);
}

void add_to_exit_hold(ForegroundFirstMutex& lock)
{
    ExitHold::instance().add(lock);
}

bool remove_from_exit_hold(std::mutex& lock)
{
    return ExitHold::instance().remove(&lock);
}

bool remove_from_exit_hold(ForegroundFirstMutex& lock)
{
    return ExitHold::instance().remove(&lock);
}

} // namespace talvine::util
