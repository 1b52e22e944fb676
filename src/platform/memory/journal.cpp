// The shared call record and failure seam of the memory backends.
#include "platform/memory/journal.h"

#include <algorithm>
#include <utility>

namespace talvine::platform::memory {

// Records backend calls in order and decides which of them fail. The enter functions and record()
// all end in enter_keychain(), which matches a call against the rules added by fail() and
// fail_keychain(), stores the entry and wakes wait_for(). One mutex guards rules and entries.
Journal::Journal(util::Clock& clock)
    : m_clock(clock)
{
}

// Drops a scripted failure, yet the call still counts towards matching rules.
void Journal::record(std::string call, std::string detail)
{
    (void)enter(std::move(call), std::move(detail));
}

std::optional<std::string> Journal::enter(std::string call, std::string detail)
{
    auto failure = enter_keychain(std::move(call), std::move(detail));
    if (!failure)
        return std::nullopt;
    return std::move(failure->message);
}

std::optional<KeychainError> Journal::enter_keychain(std::string call, std::string detail)
{
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.monotonic()).count();
    std::optional<KeychainError> failure;
    {
        std::lock_guard lock(m_mutex);
        for (Rule& rule : m_rules) {
            if (rule.call != call)
                continue;
            // Each matching rule counts the call, even when an earlier rule supplies the failure.
            // With nth 2 and times 2, calls 2 and 3 fail.
            ++rule.seen;
            const bool due = rule.seen >= rule.nth && rule.seen - rule.nth < rule.times;
            if (due && !failure)
                failure = rule.failure;
        }
        // Removes rules on their last failure: in that example the third call gives 3 - 2 + 1 = 2.
        // Testing seen >= nth first keeps the unsigned subtraction from wrapping.
        std::erase_if(m_rules, [](const Rule& rule) {
            return rule.times != always && rule.seen >= rule.nth && rule.seen - rule.nth + 1 >= rule.times;
        });
        // Moves call away, so the rule matching has to come before it.
        m_entries.push_back(JournalEntry{at, std::move(call), std::move(detail), std::this_thread::get_id()});
    }
    m_recorded.notify_all();
    return failure;
}

void Journal::fail(std::string call, std::string message, std::size_t nth, std::size_t times)
{
    fail_keychain(std::move(call), KeychainErrorKind::Other, std::move(message), nth, times);
}

void Journal::fail_keychain(std::string call, KeychainErrorKind kind, std::string message, std::size_t nth,
                            std::size_t times)
{
    if (times == 0)
        return;
    std::lock_guard lock(m_mutex);
    // An nth of 0 is treated as 1, the next matching call.
    m_rules.push_back(
        Rule{std::move(call), KeychainError{kind, std::move(message)}, std::max<std::size_t>(nth, 1), times});
}

void Journal::heal(std::string_view call)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_rules, [&](const Rule& rule) { return rule.call == call; });
}

std::vector<JournalEntry> Journal::entries() const
{
    std::lock_guard lock(m_mutex);
    return m_entries;
}

std::vector<std::string> Journal::calls() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    names.reserve(m_entries.size());
    for (const JournalEntry& entry : m_entries)
        names.push_back(entry.call);
    return names;
}

std::size_t Journal::count(std::string_view call) const
{
    std::lock_guard lock(m_mutex);
    return count_locked(call);
}

std::size_t Journal::count_locked(std::string_view call) const
{
    return static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(),
                                                  [&](const JournalEntry& entry) { return entry.call == call; }));
}

void Journal::clear()
{
    std::lock_guard lock(m_mutex);
    // Rules and their progress stay; only the recorded calls go.
    m_entries.clear();
}

bool Journal::wait_for(std::string_view call, std::size_t n, std::chrono::milliseconds real_timeout) const
{
    std::unique_lock lock(m_mutex);
    // Waits in real time, not on the platform clock, and returns at once if enough calls are
    // already recorded. The predicate runs with the lock held, hence count_locked() rather than
    // count().
    return m_recorded.wait_for(lock, real_timeout, [&] { return count_locked(call) >= n; });
}

} // namespace talvine::platform::memory
