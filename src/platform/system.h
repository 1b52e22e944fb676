// The browser, the process environment and the secure random source.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace talvine::platform {

class Browser {
public:
    virtual ~Browser() = default;
    [[nodiscard]] virtual std::expected<void, std::string> open(const std::string& url) = 0;
};

class Environment {
public:
    virtual ~Environment() = default;
    virtual std::optional<std::string> get(std::string_view name) = 0;
};

class SecureRandom {
public:
    virtual ~SecureRandom() = default;
    [[nodiscard]] virtual std::expected<void, std::string> fill(std::span<std::byte> out) = 0;
};

} // namespace talvine::platform
