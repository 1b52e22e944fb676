// The in-memory pasteboard.
#include "platform/memory/pasteboard.h"

#include <chrono>
#include <utility>

namespace talvine::platform::memory {

// Holds one clipboard content and, apart from it, one selection, both under m_mutex. Clipboard
// writes from either side meet in store(), which replaces the content, raises the change count and
// logs the write; the selection has its own text mark and source and touches neither count nor
// log. The application's reads and writes pass the journal before the lock, so a scripted failure
// changes nothing.
MemoryPasteboard::MemoryPasteboard(std::shared_ptr<Journal> journal)
    : m_journal(std::move(journal))
{
}

std::expected<std::optional<ClipboardText>, ReadError> MemoryPasteboard::read_text()
{
    // The journal answers only a message, so a scripted read failure carries the kind Failed.
    if (auto failure = m_journal->enter("pasteboard.read_text"))
        return std::unexpected(ReadError{ReadErrorKind::Failed, std::move(*failure)});
    std::lock_guard lock(m_mutex);
    if (const auto* text = std::get_if<ClipboardText>(&m_content))
        return *text;
    return std::nullopt;
}

std::expected<void, std::string> MemoryPasteboard::write_text(const std::string& text)
{
    if (auto failure = m_journal->enter("pasteboard.write_text"))
        return std::unexpected(std::move(*failure));
    store(PasteboardSource::App, text);
    return {};
}

std::expected<std::optional<Image>, ReadError> MemoryPasteboard::read_image()
{
    if (auto failure = m_journal->enter("pasteboard.read_image"))
        return std::unexpected(ReadError{ReadErrorKind::Failed, std::move(*failure)});
    std::lock_guard lock(m_mutex);
    if (const auto* image = std::get_if<Image>(&m_content))
        return *image;
    return std::nullopt;
}

std::expected<void, std::string> MemoryPasteboard::write_image(const Image& image)
{
    if (auto failure = m_journal->enter("pasteboard.write_image"))
        return std::unexpected(std::move(*failure));
    store(PasteboardSource::App, image);
    return {};
}

std::uint64_t MemoryPasteboard::change_count()
{
    std::lock_guard lock(m_mutex);
    return m_changes;
}

std::expected<std::optional<ClipboardText>, std::string> MemoryPasteboard::read_selection()
{
    if (auto failure = m_journal->enter("pasteboard.read_selection"))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    // The mark is kept beside the selection, because the selection itself holds plain strings.
    if (const auto* text = std::get_if<std::string>(&m_selection))
        return ClipboardText{*text, m_selection_mark};
    return std::nullopt;
}

std::expected<void, std::string> MemoryPasteboard::write_selection(const SelectionContent& content)
{
    if (auto failure = m_journal->enter("pasteboard.write_selection"))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    // Giving up a selection that another application made is a successful no-op. If the user
    // selected "abc" elsewhere, writing nothing here leaves "abc" and its source in place.
    if (std::holds_alternative<std::monostate>(content) && m_selection_source != PasteboardSource::App)
        return {};
    m_selection = content;
    m_selection_mark = TextMark::Plain;
    m_selection_source = PasteboardSource::App;
    return {};
}

void MemoryPasteboard::hand_over_at_exit()
{
    m_journal->record("pasteboard.hand_over_at_exit");
}

void MemoryPasteboard::select_in_other_app(std::optional<std::string> text, TextMark mark)
{
    std::lock_guard lock(m_mutex);
    // The source becomes OtherApp even when the text is none, so a later attempt by the
    // application to clear the selection changes nothing.
    m_selection = text ? SelectionContent(std::move(*text)) : SelectionContent();
    m_selection_mark = mark;
    m_selection_source = PasteboardSource::OtherApp;
}

SelectionContent MemoryPasteboard::selection() const
{
    std::lock_guard lock(m_mutex);
    return m_selection;
}

PasteboardSource MemoryPasteboard::selection_source() const
{
    std::lock_guard lock(m_mutex);
    return m_selection_source;
}

void MemoryPasteboard::copy_from_other_app(std::string text, TextMark mark)
{
    store(PasteboardSource::OtherApp, std::move(text), mark);
}

void MemoryPasteboard::copy_from_other_app(Image image)
{
    store(PasteboardSource::OtherApp, std::move(image));
}

void MemoryPasteboard::store(PasteboardSource source, std::variant<std::string, Image> content, TextMark mark)
{
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(m_journal->clock().monotonic()).count();
    std::lock_guard lock(m_mutex);
    // The text is copied here because content is still needed whole for the log entry, which takes
    // it by move below.
    if (const auto* text = std::get_if<std::string>(&content))
        m_content = ClipboardText{*text, mark};
    else
        m_content = std::get<Image>(content);
    // Count and log grow under the same lock: after one write by the application and one by
    // another, change_count() is 2 and writes() has two entries.
    ++m_changes;
    m_writes.push_back(PasteboardWrite{at, source, std::move(content)});
}

std::vector<PasteboardWrite> MemoryPasteboard::writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

void MemoryPasteboard::clear_writes()
{
    std::lock_guard lock(m_mutex);
    m_writes.clear();
    m_writes.shrink_to_fit();
}

} // namespace talvine::platform::memory
