// An in-memory updater: the release and package a test scripts, and a record of what it installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/memory/journal.h"
#include "platform/shell.h"

namespace talvine::platform::memory {

// Thread-safe. Calls are recorded as "updater.check", "updater.download" (with the URL),
// "updater.verify" and "updater.install"; a failure of any of them is scripted through the journal.
class MemoryUpdater final : public Updater {
public:
    // Packages are written into download_dir, as the real updater's are.
    MemoryUpdater(std::shared_ptr<Journal> journal, std::filesystem::path download_dir);

    // No update until set_release().
    [[nodiscard]] std::expected<std::optional<Release>, std::string> check() override;
    // The package set with set_package(), empty until then.
    [[nodiscard]] std::expected<UpdatePackage, std::string> download(const Release& release) override;
    [[nodiscard]] std::expected<void, std::string> verify(const UpdatePackage& package,
                                                          const std::string& signature) override;
    // Records the package's bytes.
    [[nodiscard]] std::expected<void, std::string> install(const UpdatePackage& package) override;

    // Test-facing.
    void set_release(std::optional<Release> release);
    void set_package(std::vector<std::uint8_t> package);
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> installed() const;

private:
    const std::shared_ptr<Journal> m_journal;
    const std::filesystem::path m_download_dir;
    mutable std::mutex m_mutex;
    std::optional<Release> m_release;
    std::vector<std::uint8_t> m_package;
    std::optional<std::vector<std::uint8_t>> m_installed;
};

} // namespace talvine::platform::memory
