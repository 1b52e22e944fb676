// In-memory key chords and accessibility permission. A hook on the chord lets a test play the
// frontmost application answering it (reading what was pasted, say).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/input.h"
#include "platform/memory/journal.h"

namespace talvine::platform::memory {

// Thread-safe. Chords are recorded as "keys.paste_chord"; asking whether keys are down is not
// recorded, as a wait asks it on every poll.
class MemoryKeyChords final : public KeyChords {
public:
    explicit MemoryKeyChords(std::shared_ptr<Journal> journal);

    // A chord that is posted runs the hook on the calling thread before returning, as if the
    // frontmost application answered at once; a failed chord runs none. While the user holds
    // keys the chord fails at once, as the desktop's fails once it has waited for them.
    [[nodiscard]] std::expected<void, std::string> paste_chord() override;
    [[nodiscard]] bool keys_down() override;

    // Test-facing: what the frontmost application does on the chord.
    void on_paste(std::function<void()> hook);
    // Test-facing: the user pressing keys (the dictation key, say) or letting go of them all.
    void hold_keys(bool held);

private:
    const std::shared_ptr<Journal> m_journal;
    std::mutex m_mutex;
    std::function<void()> m_on_paste;
    std::atomic<bool> m_keys_down{false};
};

// Thread-safe. Calls are recorded as "accessibility.is_trusted" and "accessibility.open_settings".
class MemoryAccessibility final : public Accessibility {
public:
    explicit MemoryAccessibility(std::shared_ptr<Journal> journal);

    // Trusted until set_trusted(false).
    [[nodiscard]] bool is_trusted() override;
    void open_settings() override;

    // Test-facing: the user granting or withdrawing the permission.
    void set_trusted(bool trusted);

private:
    const std::shared_ptr<Journal> m_journal;
    std::atomic<bool> m_trusted{true};
};

} // namespace talvine::platform::memory
