// The keychain on the Secret Service (gnome-keyring, KeePassXC and the like) through libsecret.
#pragma once

#include <mutex>

#include "platform/keychain.h"

namespace talvine::platform::linux_desktop {

// Items carry the attributes service and account. A locked item, or a locked default collection
// when nothing matched (it may hide the item: KeePassXC does not search locked databases), is
// unlocked through the service, which shows the desktop's own password prompt and waits for the
// user; only a dismissed or failed unlock is Locked. No session bus, or no Secret Service on it
// (neither running nor activatable), is Unavailable at once, and a service that is activated but
// never comes up within 5 s is Unavailable too. Thread-safe; calls are serialised, so a call
// waiting behind a prompt finds the keychain as the user left it.
//
// Locked is decided from what the service itself reports, never from a cached property: the
// search answers which matching items are locked, and the default collection's Locked property
// is read afresh. New items go to the default collection.
class SecretServiceKeychain final : public Keychain {
public:
    [[nodiscard]] std::expected<std::optional<std::string>, KeychainError> get(std::string_view service,
                                                                               std::string_view account) override;
    [[nodiscard]] std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                                         std::string_view secret) override;
    [[nodiscard]] std::expected<void, KeychainError> remove(std::string_view service,
                                                            std::string_view account) override;

private:
    std::mutex m_mutex;
};

} // namespace talvine::platform::linux_desktop
