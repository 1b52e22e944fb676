// The in-memory updater.
#include "platform/memory/updater.h"

#include <utility>

#include "util/try.h"

namespace talvine::platform::memory {

// Plays an update from a scripted release and scripted package bytes. Downloading writes those
// bytes into a package in the download directory, and installing reads a package back and keeps
// its content for installed(). No step checks that an earlier one ran, and each asks the journal
// for a failure before doing anything else.
MemoryUpdater::MemoryUpdater(std::shared_ptr<Journal> journal, std::filesystem::path download_dir)
    : m_journal(std::move(journal))
    , m_download_dir(std::move(download_dir))
{
}

std::expected<std::optional<Release>, std::string> MemoryUpdater::check()
{
    if (auto failure = m_journal->enter("updater.check"))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    return m_release;
}

std::expected<UpdatePackage, std::string> MemoryUpdater::download(const Release& release)
{
    // The URL is only recorded: the bytes come from set_package(), whichever release is passed.
    if (auto failure = m_journal->enter("updater.download", release.download_url))
        return std::unexpected(std::move(*failure));
    UpdatePackage package = TRY(UpdatePackage::create(m_download_dir));
    std::lock_guard lock(m_mutex);
    TRY(package.append(m_package));
    return package;
}

std::expected<void, std::string> MemoryUpdater::verify(const UpdatePackage&, const std::string&)
{
    // Neither the package nor the signature is read; the journal alone decides the result.
    if (auto failure = m_journal->enter("updater.verify"))
        return std::unexpected(std::move(*failure));
    return {};
}

std::expected<void, std::string> MemoryUpdater::install(const UpdatePackage& package)
{
    if (auto failure = m_journal->enter("updater.install"))
        return std::unexpected(std::move(*failure));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(package.size()));
    const std::size_t read = TRY(package.read_at(0, bytes));
    // Cuts the buffer to what was read: 8 bytes out of 10 leave 8, without two trailing zeros.
    bytes.resize(read);
    std::lock_guard lock(m_mutex);
    // Replaces the previous install; nullopt remains only while no install has succeeded.
    m_installed = std::move(bytes);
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
