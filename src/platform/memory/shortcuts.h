// In-memory global shortcuts: a registry that behaves like the OS's (a chord is taken once, the OS
// may refuse one) and helpers that play the user pressing and releasing a chord.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "platform/memory/journal.h"
#include "platform/memory/shell.h"
#include "platform/shortcuts.h"

namespace talvine::platform::memory {

// Thread-safe. Calls are recorded as "shortcuts.set_handler", "shortcuts.register" and
// "shortcuts.unregister", with the chord as detail ("control+shift+KeyD").
class MemoryShortcuts final : public GlobalShortcuts {
public:
    MemoryShortcuts(std::shared_ptr<Journal> journal, std::shared_ptr<MemoryShell> shell);

    void set_handler(Handler handler) override;
    // Registering a chord already registered is an error, as is one the OS refuses.
    [[nodiscard]] std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override;
    // Unregistering a chord that is not registered is an error.
    [[nodiscard]] std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) override;

    // Test-facing helpers.

    // From now on the OS refuses to register that chord, with message.
    void refuse(Shortcut shortcut, std::string message);
    // Play the user pressing or releasing the chord: the handler runs on the main thread. False
    // (and nothing delivered) when the chord is not registered.
    bool press(const Shortcut& shortcut);
    bool release(const Shortcut& shortcut);
    // In the order they were registered.
    [[nodiscard]] std::vector<Shortcut> registered() const;

private:
    bool deliver(const Shortcut& shortcut, ShortcutState state);

    const std::shared_ptr<Journal> m_journal;
    const std::shared_ptr<MemoryShell> m_shell;
    mutable std::mutex m_mutex;
    Handler m_handler;
    std::vector<Shortcut> m_registered;
    std::vector<std::pair<Shortcut, std::string>> m_refused;
};

} // namespace talvine::platform::memory
