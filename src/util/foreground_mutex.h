// A mutex whose background holders step aside for everyone else.
#pragma once

#include <condition_variable>
#include <mutex>

namespace talvine::util {

// A long job that takes the lock again and again for a short step (a table read page by page)
// would, with std::mutex, take it back at once each time, before a woken waiter runs: a command
// could wait for the whole job. Here lock_background() waits while anyone waits in lock(), so such
// a command waits for at most one step. Background holders among themselves, and ordinary holders
// among themselves, take the lock as std::mutex does.
class ForegroundFirstMutex {
public:
    void lock()
    {
        std::unique_lock guard(m_mutex);
        ++m_waiting;
        m_free.wait(guard, [&] { return !m_held; });
        --m_waiting;
        m_held = true;
    }

    void lock_background()
    {
        std::unique_lock guard(m_mutex);
        m_free.wait(guard, [&] { return !m_held && m_waiting == 0; });
        m_held = true;
    }

    void unlock()
    {
        {
            std::lock_guard guard(m_mutex);
            m_held = false;
        }
        m_free.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_free;
    bool m_held = false;
    int m_waiting = 0;
};

}  // namespace talvine::util
