// An in-memory keychain: secrets by (service, account), with locked or unavailable states scripted
// through the journal (Journal::fail_keychain).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/keychain.h"
#include "platform/memory/journal.h"

namespace talvine::platform::memory {

// Thread-safe. Calls are recorded as "keychain.get", "keychain.set", "keychain.remove" with
// "service/account" as detail; the secret is never recorded.
class MemoryKeychain final : public Keychain {
public:
    explicit MemoryKeychain(std::shared_ptr<Journal> journal);

    [[nodiscard]] std::expected<std::optional<std::string>, KeychainError> get(std::string_view service,
                                                                               std::string_view account) override;
    [[nodiscard]] std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                                         std::string_view secret) override;
    [[nodiscard]] std::expected<void, KeychainError> remove(std::string_view service,
                                                            std::string_view account) override;

private:
    using Key = std::pair<std::string, std::string>;

    const std::shared_ptr<Journal> m_journal;
    std::mutex m_mutex;
    std::map<Key, std::string> m_items;
};

} // namespace talvine::platform::memory
