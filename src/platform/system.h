// The browser, the process environment, the secure random source and the owners of loopback
// connections.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One end of a TCP connection over IPv4: the address in host byte order, and the port.
struct TcpEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;
};

// Who holds the client end of a TCP connection made on this machine, so that a listener on
// loopback can hear only its own user: every local user can reach 127.0.0.1.
class ConnectionOwners {
public:
    virtual ~ConnectionOwners() = default;
    // True only when the client socket of the connection from client to server is found and
    // belongs to the program's own user; one that cannot be found is someone else's.
    [[nodiscard]] virtual bool is_own_user(const TcpEndpoint& client, const TcpEndpoint& server) = 0;
};

} // namespace talvine::platform
