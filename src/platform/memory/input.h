// In-memory key synthesis and accessibility permission. Hooks on the chords let a test play the
// frontmost application answering them (putting its selection on the pasteboard, say).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/input.h"
#include "platform/memory/journal.h"

namespace talvine::platform::memory {

// Thread-safe. Calls are recorded as "keys.copy_chord" and "keys.paste_chord".
class MemoryKeySynth final : public KeySynth {
public:
    explicit MemoryKeySynth(std::shared_ptr<Journal> journal);

    // A chord that is posted runs its hook on the calling thread before returning, as if the
    // frontmost application answered at once; a failed chord runs none.
    std::expected<void, std::string> copy_chord() override;
    std::expected<void, std::string> paste_chord() override;

    // Test-facing: what the frontmost application does on each chord.
    void on_copy(std::function<void()> hook);
    void on_paste(std::function<void()> hook);

private:
    std::expected<void, std::string> post(std::string call, const std::function<void()>& hook);

    const std::shared_ptr<Journal> m_journal;
    std::mutex m_mutex;
    std::function<void()> m_on_copy;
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
