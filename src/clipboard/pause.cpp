// The pause flag's covers: holds and timed pauses. The flag clears only when the last cover of a
// flag ends, so an earlier paste's timer cannot end a later paste's pause.
#include "clipboard/clipboard.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "util/log.h"
#include "util/spawn.h"

namespace talvine::clipboard {

namespace {

struct Cover {
    std::size_t holds = 0;
    std::size_t timers = 0;
};

// One entry per flag that has a live cover. Every cover keeps its flag alive, so an address in
// the table cannot be reused by another flag while its entry exists.
class Covers {
public:
    void begin_hold(const PauseFlag& paused) { begin(paused, &Cover::holds); }
    void end_hold(const PauseFlag& paused) { end(paused, &Cover::holds); }
    void begin_timer(const PauseFlag& paused) { begin(paused, &Cover::timers); }
    void end_timer(const PauseFlag& paused) { end(paused, &Cover::timers); }

private:
    void begin(const PauseFlag& paused, std::size_t Cover::*count)
    {
        std::lock_guard lock(m_mutex);
        ++(m_covers[paused.get()].*count);
        paused->store(true, std::memory_order_release);
    }

    // Clearing under the lock keeps a cover that begins meanwhile from being undone.
    void end(const PauseFlag& paused, std::size_t Cover::*count)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_covers.find(paused.get());
        if (found == m_covers.end())
            return;
        --(found->second.*count);
        if (found->second.holds > 0 || found->second.timers > 0)
            return;
        m_covers.erase(found);
        paused->store(false, std::memory_order_release);
    }

    std::mutex m_mutex;
    std::unordered_map<const std::atomic<bool>*, Cover> m_covers;
};

Covers& covers()
{
    static Covers* table = new Covers; // never destroyed: timer threads may outlive main
    return *table;
}

// A delay too long for the clock's nanoseconds is a pause until the process ends.
util::Nanos delay_of(std::uint64_t ms)
{
    constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(util::Nanos::max());
    if (ms > static_cast<std::uint64_t>(longest.count()))
        return util::Nanos::max();
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

} // namespace

void pause_briefly(const PauseFlag& paused, std::uint64_t ms, util::Clock& clock)
{
    covers().begin_timer(paused);
    const auto started = util::spawn_detached([paused, delay = delay_of(ms), &clock] {
        clock.sleep_for(delay);
        covers().end_timer(paused);
    });
    if (!started) {
        // Without its timer the pause would never end; end it now instead.
        util::log_err("clipboard", "failed to spawn thread");
        covers().end_timer(paused);
    }
}

PauseHold::PauseHold(PauseFlag paused)
    : m_paused(std::move(paused))
{
    covers().begin_hold(m_paused);
}

PauseHold::PauseHold(PauseHold&& other) noexcept
    : m_paused(std::move(other.m_paused))
{
}

PauseHold::~PauseHold()
{
    if (m_paused)
        covers().end_hold(m_paused);
}

} // namespace talvine::clipboard
