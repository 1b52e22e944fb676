// The in-memory updater.
#include "platform/memory/updater.h"

#include <utility>

namespace talvine::platform::memory {

MemoryUpdater::MemoryUpdater(std::shared_ptr<Journal> journal)
    : m_journal(std::move(journal))
{
}

std::expected<std::optional<Release>, std::string> MemoryUpdater::check()
{
    if (auto failure = m_journal->enter("updater.check"))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    return m_release;
}

std::expected<std::vector<std::uint8_t>, std::string> MemoryUpdater::download(const Release& release)
{
    if (auto failure = m_journal->enter("updater.download", release.download_url))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    return m_package;
}

std::expected<void, std::string> MemoryUpdater::verify(const std::vector<std::uint8_t>&, const std::string&)
{
    if (auto failure = m_journal->enter("updater.verify"))
        return std::unexpected(std::move(*failure));
    return {};
}

std::expected<void, std::string> MemoryUpdater::install(const std::vector<std::uint8_t>& package)
{
    if (auto failure = m_journal->enter("updater.install"))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    m_installed = package;
    return {};
}

void MemoryUpdater::set_release(std::optional<Release> release)
{
    std::lock_guard lock(m_mutex);
    m_release = std::move(release);
}

void MemoryUpdater::set_package(std::vector<std::uint8_t> package)
{
    std::lock_guard lock(m_mutex);
    m_package = std::move(package);
}

std::optional<std::vector<std::uint8_t>> MemoryUpdater::installed() const
{
    std::lock_guard lock(m_mutex);
    return m_installed;
}

} // namespace talvine::platform::memory
