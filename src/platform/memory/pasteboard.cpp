// The in-memory pasteboard.
#include "platform/memory/pasteboard.h"

#include <chrono>
#include <utility>

namespace talvine::platform::memory {

MemoryPasteboard::MemoryPasteboard(std::shared_ptr<Journal> journal)
    : m_journal(std::move(journal))
{
}

std::expected<std::optional<std::string>, std::string> MemoryPasteboard::read_text()
{
    if (auto failure = m_journal->enter("pasteboard.read_text"))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    if (const auto* text = std::get_if<std::string>(&m_content))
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

std::expected<std::optional<Image>, std::string> MemoryPasteboard::read_image()
{
    if (auto failure = m_journal->enter("pasteboard.read_image"))
        return std::unexpected(std::move(*failure));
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

void MemoryPasteboard::copy_from_other_app(std::string text)
{
    store(PasteboardSource::OtherApp, std::move(text));
}

void MemoryPasteboard::copy_from_other_app(Image image)
{
    store(PasteboardSource::OtherApp, std::move(image));
}

void MemoryPasteboard::store(PasteboardSource source, std::variant<std::string, Image> content)
{
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(m_journal->clock().monotonic()).count();
    std::lock_guard lock(m_mutex);
    std::visit([&](const auto& value) { m_content = value; }, content);
    m_writes.push_back(PasteboardWrite{at, source, std::move(content)});
}

std::vector<PasteboardWrite> MemoryPasteboard::writes() const
{
    std::lock_guard lock(m_mutex);
    return m_writes;
}

} // namespace talvine::platform::memory
