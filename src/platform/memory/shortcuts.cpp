// In-memory global shortcuts.
#include "platform/memory/shortcuts.h"

#include <algorithm>
#include <utility>

namespace talvine::platform::memory {

// Keeps a registry of chords and plays key events against it. A registration passes the journal
// first, which can answer with a failure, then the refused chords, then the check for duplicates.
// A press or release looks the chord up, copies the handler and posts the call to the shell's main
// thread. Registry, refusals and handler share m_mutex, which is taken only after the journal call
// has returned.
MemoryShortcuts::MemoryShortcuts(std::shared_ptr<Journal> journal, std::shared_ptr<MemoryShell> shell)
    : m_journal(std::move(journal))
    , m_shell(std::move(shell))
{
}

void MemoryShortcuts::set_handler(Handler handler)
{
    m_journal->record("shortcuts.set_handler");
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

std::expected<void, std::string> MemoryShortcuts::register_shortcut(const Shortcut& shortcut)
{
    const std::string text = shortcut_text(shortcut);
    if (auto failure = m_journal->enter("shortcuts.register", text))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    // The first refusal recorded for a chord wins, so refusing it again does not change the
    // message. A chord refused after it was registered stays registered and is still delivered.
    const auto refused = std::ranges::find(m_refused, shortcut, &std::pair<Shortcut, std::string>::first);
    if (refused != m_refused.end())
        return std::unexpected(refused->second);
    if (std::ranges::find(m_registered, shortcut) != m_registered.end())
        return std::unexpected("shortcut already registered: " + text);
    m_registered.push_back(shortcut);
    return {};
}

std::expected<void, std::string> MemoryShortcuts::unregister_shortcut(const Shortcut& shortcut)
{
    const std::string text = shortcut_text(shortcut);
    if (auto failure = m_journal->enter("shortcuts.unregister", text))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    if (std::erase(m_registered, shortcut) == 0)
        return std::unexpected("shortcut not registered: " + text);
    return {};
}

void MemoryShortcuts::refuse(Shortcut shortcut, std::string message)
{
    std::lock_guard lock(m_mutex);
    m_refused.emplace_back(std::move(shortcut), std::move(message));
}

bool MemoryShortcuts::press(const Shortcut& shortcut)
{
    return deliver(shortcut, ShortcutState::Pressed);
}

bool MemoryShortcuts::release(const Shortcut& shortcut)
{
    return deliver(shortcut, ShortcutState::Released);
}

bool MemoryShortcuts::deliver(const Shortcut& shortcut, ShortcutState state)
{
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        if (std::ranges::find(m_registered, shortcut) == m_registered.end())
            return false;
        // A copy, so the posted job reads no shared state and a later set_handler() affects only
        // later presses.
        handler = m_handler;
    }
    if (handler)
        m_shell->run_on_main([handler = std::move(handler), shortcut, state] { handler(shortcut, state); });
    // True means the chord was registered, even when no handler is set and nothing was posted.
    return true;
}

std::vector<Shortcut> MemoryShortcuts::registered() const
{
    std::lock_guard lock(m_mutex);
    return m_registered;
}

} // namespace talvine::platform::memory
