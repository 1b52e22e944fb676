// In-memory floating panels: which windows are panels, and a helper that plays one losing key
// status.
#pragma once

#include <map>
#include <memory>

#include "platform/memory/journal.h"
#include "platform/memory/shell.h"
#include "platform/panel.h"

namespace talvine::platform::memory {

// Thread-safe. Calls are recorded as "panel.make_panel", "panel.is_panel", "panel.order_out".
class MemoryPanels final : public Panels {
public:
    MemoryPanels(std::shared_ptr<Journal> journal, std::shared_ptr<MemoryShell> shell);

    // The window must exist in the shell.
    [[nodiscard]] std::expected<void, std::string> make_panel(std::string_view label,
                                                              std::function<void()> on_resign_key) override;
    [[nodiscard]] bool is_panel(std::string_view label) override;
    // Hides the window, panel or not, as ordering a window out does.
    [[nodiscard]] std::expected<void, std::string> order_out(std::string_view label) override;

    // Test-facing: plays the panel losing key status by posting its on_resign_key to the main
    // thread. False when the label is no panel.
    bool resign_key(std::string_view label);

private:
    const std::shared_ptr<Journal> m_journal;
    const std::shared_ptr<MemoryShell> m_shell;
    mutable std::mutex m_mutex;
    std::map<std::string, std::function<void()>, std::less<>> m_panels;
};

} // namespace talvine::platform::memory
