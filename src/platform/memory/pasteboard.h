// An in-memory pasteboard holding one content at a time (text or an image), with a helper that
// plays another application copying, and a timed record of every write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/memory/journal.h"
#include "platform/pasteboard.h"

namespace talvine::platform::memory {

enum class PasteboardSource { App, OtherApp };

struct PasteboardWrite {
    // The platform clock's monotonic time, in milliseconds.
    std::int64_t at_ms = 0;
    PasteboardSource source = PasteboardSource::App;
    std::variant<std::string, Image> content;
};

// Thread-safe. Calls are recorded as "pasteboard.read_text", "pasteboard.write_text",
// "pasteboard.read_image", "pasteboard.write_image"; the content itself only in writes().
class MemoryPasteboard final : public Pasteboard {
public:
    explicit MemoryPasteboard(std::shared_ptr<Journal> journal);

    // A pasteboard holding an image has no text, and one holding text has no image.
    std::expected<std::optional<std::string>, std::string> read_text() override;
    std::expected<void, std::string> write_text(const std::string& text) override;
    std::expected<std::optional<Image>, std::string> read_image() override;
    std::expected<void, std::string> write_image(const Image& image) override;

    // Test-facing: another application puts text or an image on the pasteboard.
    void copy_from_other_app(std::string text);
    void copy_from_other_app(Image image);
    // Every write that succeeded, the application's and the other applications', oldest first.
    [[nodiscard]] std::vector<PasteboardWrite> writes() const;

private:
    void store(PasteboardSource source, std::variant<std::string, Image> content);

    const std::shared_ptr<Journal> m_journal;
    mutable std::mutex m_mutex;
    std::variant<std::monostate, std::string, Image> m_content;
    std::vector<PasteboardWrite> m_writes;
};

} // namespace talvine::platform::memory
