// Secret storage by service and account. A locked or unreachable keychain is an error, never
// "not found", so no caller mistakes it for an empty keychain.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace talvine::platform {

enum class KeychainErrorKind { Locked, Unavailable, Other };

struct KeychainError {
    KeychainErrorKind kind = KeychainErrorKind::Other;
    std::string message;

    [[nodiscard]] const std::string& text() const { return message; }
};

class Keychain {
public:
    virtual ~Keychain() = default;
    [[nodiscard]] virtual std::expected<std::optional<std::string>, KeychainError> get(std::string_view service,
                                                                                       std::string_view account) = 0;
    [[nodiscard]] virtual std::expected<void, KeychainError> set(std::string_view service, std::string_view account,
                                                                 std::string_view secret) = 0;
    // Deleting an item that does not exist succeeds.
    [[nodiscard]] virtual std::expected<void, KeychainError> remove(std::string_view service,
                                                                    std::string_view account) = 0;
};

} // namespace talvine::platform
