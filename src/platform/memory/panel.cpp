// In-memory floating panels.
#include "platform/memory/panel.h"

#include <utility>

#include "util/log.h"

namespace talvine::platform::memory {

// Turns windows of the shell into panels by keeping a callback under their label; visibility and
// focus stay with the shell. Calls that can fail pass the journal first, and the shell is called
// only while m_mutex is free, so the two locks are never nested from here.
MemoryPanels::MemoryPanels(std::shared_ptr<Journal> journal, std::shared_ptr<MemoryShell> shell)
    : m_journal(std::move(journal))
    , m_shell(std::move(shell))
{
}

std::expected<void, std::string> MemoryPanels::make_panel(std::string_view label, std::function<void()> on_resign_key)
{
    if (auto failure = m_journal->enter("panel.make_panel", std::string(label)))
        return std::unexpected(std::move(*failure));
    if (!m_shell->window(label))
        return std::unexpected(util::str_cat("window not found: ", label));
    std::lock_guard lock(m_mutex);
    // A second make_panel for the same label replaces the callback.
    m_panels.insert_or_assign(std::string(label), std::move(on_resign_key));
    return {};
}

bool MemoryPanels::is_panel(std::string_view label)
{
    m_journal->record("panel.is_panel", std::string(label));
    std::lock_guard lock(m_mutex);
    return m_panels.contains(label);
}

std::expected<void, std::string> MemoryPanels::order_out(std::string_view label)
{
    if (auto failure = m_journal->enter("panel.order_out", std::string(label)))
        return std::unexpected(std::move(*failure));
    if (!m_shell->set_window_visible(label, false))
        return std::unexpected(util::str_cat("window not found: ", label));
    return {};
}

bool MemoryPanels::resign_key(std::string_view label)
{
    std::function<void()> on_resign_key;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_panels.find(label);
        if (found == m_panels.end())
            return false;
        // Copied rather than moved, so the panel can lose key status again later.
        on_resign_key = found->second;
    }
    // A panel made with an empty callback still answers true; there is just nothing to post.
    if (on_resign_key)
        m_shell->run_on_main(std::move(on_resign_key));
    return true;
}

} // namespace talvine::platform::memory
