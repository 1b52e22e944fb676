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

// Thread-safe. Calls are recorded as "keys.paste_chord".
class MemoryKeyChords final : public KeyChords {
public:
    explicit MemoryKeyChords(std::shared_ptr<Journal> journal);

    // A chord that is posted runs the hook on the calling thread before returning, as if the
    // frontmost application answered at once; a failed chord runs none.
    [[nodiscard]] std::expected<void, std::string> paste_chord() override;

    // Test-facing: what the frontmost application does on the chord.
    void on_paste(std::function<void()> hook);

private:
    const std::shared_ptr<Journal> m_journal;
    std::mutex m_mutex;
    std::function<void()> m_on_paste;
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
