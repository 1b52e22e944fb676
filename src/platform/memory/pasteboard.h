// An in-memory pasteboard holding one content at a time (text or an image) and the user's
// selection, with helpers that play another application copying or selecting, and a timed record
// of every clipboard write.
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
// "pasteboard.read_image", "pasteboard.write_image", "pasteboard.read_selection",
// "pasteboard.write_selection" and "pasteboard.hand_over_at_exit"; the content itself only in
// writes() and selection(). change_count() is not recorded: a poller asks it all the time.
class MemoryPasteboard final : public Pasteboard {
public:
    explicit MemoryPasteboard(std::shared_ptr<Journal> journal);

    // A pasteboard holding an image has no text, and one holding text has no image.
    [[nodiscard]] std::expected<std::optional<ClipboardText>, ReadError> read_text() override;
    [[nodiscard]] std::expected<void, std::string> write_text(const std::string& text) override;
    [[nodiscard]] std::expected<std::optional<Image>, ReadError> read_image() override;
    [[nodiscard]] std::expected<void, std::string> write_image(const Image& image) override;
    // One more for every clipboard write, the application's and the other applications'.
    [[nodiscard]] std::uint64_t change_count() override;

    // The text of the selection; an image selected is no text.
    [[nodiscard]] std::expected<std::optional<ClipboardText>, std::string> read_selection() override;
    // Nothing clears the selection only when the application made it, as X11's giving up does.
    [[nodiscard]] std::expected<void, std::string> write_selection(const SelectionContent& content) override;

    void hand_over_at_exit() override;

    // Test-facing: another application puts text or an image on the pasteboard, the text with what
    // that application says of it.
    void copy_from_other_app(std::string text, TextMark mark = TextMark::Plain);
    void copy_from_other_app(Image image);
    // Test-facing: the user selects text in another application, with what that application says
    // of it; none deselects it.
    void select_in_other_app(std::optional<std::string> text, TextMark mark = TextMark::Plain);
    // Every write that succeeded, the application's and the other applications', oldest first.
    [[nodiscard]] std::vector<PasteboardWrite> writes() const;
    // Forgets the writes recorded so far; the content and the change count stay.
    void clear_writes();
    // The selection now, and who made it.
    [[nodiscard]] SelectionContent selection() const;
    [[nodiscard]] PasteboardSource selection_source() const;

private:
    void store(PasteboardSource source, std::variant<std::string, Image> content, TextMark mark = TextMark::Plain);

    const std::shared_ptr<Journal> m_journal;
    mutable std::mutex m_mutex;
    std::variant<std::monostate, ClipboardText, Image> m_content;
    std::uint64_t m_changes = 0;
    std::vector<PasteboardWrite> m_writes;
    SelectionContent m_selection;
    TextMark m_selection_mark = TextMark::Plain;
    PasteboardSource m_selection_source = PasteboardSource::OtherApp;
};

} // namespace talvine::platform::memory
