// Cells for process-wide state: one set once and then only read, one guarded by its own mutex.
// Workers that are never joined use them until the process ends, so a process-wide cell is made
// with leak() and never destroyed: no exit handler frees it under a running worker.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "util/exit_hold.h"

namespace talvine::util {

// A process-wide object that is never destroyed: `T& CELL = util::leak<T>();`.
template <class T, class... Args>
T& leak(Args&&... args)
{
    return *new T(std::forward<Args>(args)...);
}

// Written once; later writes are ignored. Readers from any thread see the value or nothing.
template <class T>
class OnceCell {
public:
    // Answers false when the cell already held a value (the new one is dropped).
    bool set(T value)
    {
        std::lock_guard lock(m_mutex);
        if (m_value)
            return false;
        m_value.emplace(std::move(value));
        return true;
    }

    [[nodiscard]] std::optional<T> get() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<T> m_value;
};

// A value reached only under its own lock.
template <class T>
class MutexCell {
public:
    MutexCell() = default;
    explicit MutexCell(T value)
        : m_value(std::move(value))
    {
    }

    template <class F>
    decltype(auto) with(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }

    // From now on the process's exit waits for the work in progress under this cell's lock and
    // lets no other start (util/exit_hold.h): for a value whose library tears itself down at exit.
    void hold_at_exit() { add_to_exit_hold(m_mutex); }

    // Swaps in a new value and hands back the old one, so it is dropped outside the lock.
    T replace(T value)
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_value, std::move(value));
    }

private:
    std::mutex m_mutex;
    T m_value{};
};

} // namespace talvine::util
