// In-memory key chords and accessibility permission.
#include "platform/memory/input.h"

#include <utility>

namespace talvine::platform::memory {

// Stands in for the paste keystroke and the accessibility permission, with state that a test sets
// and a journal that records calls. A chord passes the journal's scripted failures, then the
// held-keys check, and only then runs the paste hook.
MemoryKeyChords::MemoryKeyChords(std::shared_ptr<Journal> journal)
    : m_journal(std::move(journal))
{
}

std::expected<void, std::string> MemoryKeyChords::paste_chord()
{
    std::function<void()> hook;
    {
        std::lock_guard lock(m_mutex);
        // Copied so the hook runs without the lock and may itself call on_paste(); a replacement
        // takes effect from the next chord.
        hook = m_on_paste;
    }
    if (auto failure = m_journal->enter("keys.paste_chord"))
        return std::unexpected(std::move(*failure));
    // Checked after the journal entry, so a chord refused for held keys is still recorded.
    if (m_keys_down.load())
        return std::unexpected(std::string("keys are still held down"));
    if (hook)
        hook();
    return {};
}

bool MemoryKeyChords::keys_down()
{
    return m_keys_down.load();
}

void MemoryKeyChords::on_paste(std::function<void()> hook)
{
    std::lock_guard lock(m_mutex);
    m_on_paste = std::move(hook);
}

void MemoryKeyChords::hold_keys(bool held)
{
    m_keys_down.store(held);
}

MemoryAccessibility::MemoryAccessibility(std::shared_ptr<Journal> journal)
    : m_journal(std::move(journal))
{
}

bool MemoryAccessibility::is_trusted()
{
    m_journal->record("accessibility.is_trusted");
    return m_trusted.load();
}

void MemoryAccessibility::open_settings()
{
    m_journal->record("accessibility.open_settings");
}

void MemoryAccessibility::set_trusted(bool trusted)
{
    m_trusted.store(trusted);
}

} // namespace talvine::platform::memory
