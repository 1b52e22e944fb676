// Floating panels on GTK: a window kept above the others whose loss of the keyboard focus is
// reported, so the application can hide it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/linux/shell.h"
#include "platform/panel.h"

namespace talvine::platform::linux_desktop {

// Callable from any thread; the window work happens on the shell's main thread.
class GtkPanels final : public Panels {
public:
    explicit GtkPanels(std::shared_ptr<GtkShell> shell);

    // on_resign_key runs on the main thread each time the window loses the keyboard focus.
    [[nodiscard]] std::expected<void, std::string> make_panel(std::string_view label,
                                                              std::function<void()> on_resign_key) override;
    [[nodiscard]] bool is_panel(std::string_view label) override;
    // Hides the window, panel or not.
    [[nodiscard]] std::expected<void, std::string> order_out(std::string_view label) override;

private:
    const std::shared_ptr<GtkShell> m_shell;
    std::mutex m_mutex;
    std::set<std::string, std::less<>> m_panels;
};

} // namespace talvine::platform::linux_desktop
