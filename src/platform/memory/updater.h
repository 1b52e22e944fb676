// An in-memory updater: the release and package a test scripts, and a record of what it installed.
#pragma once

#include <cstdint>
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
    explicit MemoryUpdater(std::shared_ptr<Journal> journal);

    // No update until set_release().
    [[nodiscard]] std::expected<std::optional<Release>, std::string> check() override;
    // The package set with set_package(), empty until then.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> download(const Release& release) override;
    [[nodiscard]] std::expected<void, std::string> verify(const std::vector<std::uint8_t>& package, const std::string& signature) override;
    [[nodiscard]] std::expected<void, std::string> install(const std::vector<std::uint8_t>& package) override;

    // Test-facing.
    void set_release(std::optional<Release> release);
    void set_package(std::vector<std::uint8_t> package);
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> installed() const;

private:
    const std::shared_ptr<Journal> m_journal;
    mutable std::mutex m_mutex;
    std::optional<Release> m_release;
    std::vector<std::uint8_t> m_package;
    std::optional<std::vector<std::uint8_t>> m_installed;
};

} // namespace talvine::platform::memory
