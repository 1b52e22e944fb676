// The keychain on the Secret Service (gnome-keyring, KeePassXC and the like) through libsecret.
#pragma once

#include <mutex>

#include "platform/keychain.h"

namespace talvine::platform::linux_desktop {

// Items carry the attributes service and account. Nothing here ever asks the user to unlock:
// a locked item or collection is reported as Locked, and a session bus or service that cannot
// be reached as Unavailable. Thread-safe; calls are serialised.
//
// Locked is decided from what the service itself reports, never from a cached property: the
// search answers which matching items are locked, and the default collection's Locked property
// is read afresh. A read or delete that finds nothing while the default collection is locked is
// Locked too, as a locked collection may hide the item (KeePassXC does not search locked
// databases). New items go to the default collection.
class SecretServiceKeychain final : public Keychain {
public:
    std::expected<std::optional<std::string>, KeychainError> get(std::string_view service, std::string_view account) override;
    std::expected<void, KeychainError> set(std::string_view service, std::string_view account, std::string_view secret) override;
    std::expected<void, KeychainError> remove(std::string_view service, std::string_view account) override;

private:
    std::mutex m_mutex;
};

} // namespace talvine::platform::linux_desktop
