// The cloud stream's WebSocket connection (Boost.Beast): TLS with the platform's trust store,
// SNI and a host-name check, a handshake with exactly the headers the service expects, and
// reads and writes that may run at the same time, each write bounded on the platform clock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/clock.h"
#include "util/oneshot.h"

namespace talvine::stt::ws {

struct Endpoint {
    bool tls = true;
    // For name resolution: the host without IPv6 brackets, and the port.
    std::string host;
    std::string port;
    // The Host header: the host, with the port when it is not the scheme's default.
    std::string host_header;
    std::string target;
    // wss://… or ws://…, for console lines.
    std::string url;
};

// The stream's endpoint on the cloud service: an https base becomes wss, an http base becomes ws
// only for a loopback host (test servers), so the bearer never travels in the clear.
[[nodiscard]] std::expected<Endpoint, std::string> endpoint(std::string_view base, std::string_view path);

struct ConnectFailure {
    // Never holds a request header: the token travels in one.
    std::string text;
    // The status of a handshake the server answered with an HTTP response other than 101.
    std::optional<unsigned> status;
};

class Connection {
public:
    // Resolves, connects, sets up TLS and runs the opening handshake, offering `protocol` as
    // Sec-WebSocket-Protocol, all within `limit`. The answer must name one entry of the offer.
    [[nodiscard]] static std::expected<std::unique_ptr<Connection>, ConnectFailure> open(const Endpoint& endpoint,
                                                                                         std::string protocol,
                                                                                         util::Clock& clock,
                                                                                         util::Nanos limit);
    virtual ~Connection() = default;

    // Each write is flushed before it answers. One that does not finish within its limit tears
    // the connection down: a stalled server ends the stream instead of holding it.
    [[nodiscard]] virtual std::expected<void, std::string> send_text(std::string text, util::Nanos limit) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> send_binary(std::vector<std::uint8_t> bytes,
                                                                       util::Nanos limit) = 0;
    // Reads messages until the peer closes or reading fails; each text message goes to on_text, on
    // the connection's own thread, and every other message is skipped. The receiver completes (or
    // closes) when reading has ended. Called once.
    [[nodiscard]] virtual util::OneShotReceiver<std::monostate> read(std::function<void(std::string)> on_text) = 0;
    // Writes the Close frame without a status code within `limit`; nothing once reading has
    // ended. Reading goes on through the closing handshake: what the server sends before its own
    // Close still reaches on_text, and read()'s receiver completes when that Close arrives.
    [[nodiscard]] virtual std::expected<void, std::string> close(util::Nanos limit) = 0;
};

} // namespace talvine::stt::ws
