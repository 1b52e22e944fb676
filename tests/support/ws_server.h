// A scripted WebSocket server on 127.0.0.1 for the cloud dictation tests, plain or over TLS with
// certificates from a test CA: it records each connection's handshake request and messages and
// answers as its script says, the faults of a real service included (a refused or stalled
// handshake, a wrong sub-protocol, a server that stops reading, closes early or never closes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace talvine::test {

// A certificate and its key, PEM files.
struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// A certificate authority made with the openssl tool in a folder of the test's, and leaf
// certificates it signs.
class TestCa {
public:
    [[nodiscard]] static std::expected<TestCa, std::string> create(std::filesystem::path dir);
    [[nodiscard]] const std::filesystem::path& certificate() const { return m_certificate; }
    // A server certificate whose only subject alternative name is the DNS name given.
    [[nodiscard]] std::expected<TlsFiles, std::string> issue(const std::string& dns_name) const;

private:
    TestCa(std::filesystem::path dir, std::filesystem::path certificate, std::filesystem::path key);

    std::filesystem::path m_dir;
    std::filesystem::path m_certificate;
    std::filesystem::path m_key;
};

// One frame the server sends.
struct ServerFrame {
    enum class Kind { Text, Binary, Ping };
    Kind kind = Kind::Text;
    std::string payload;
};

[[nodiscard]] inline ServerFrame text_frame(std::string payload)
{
    return ServerFrame{ServerFrame::Kind::Text, std::move(payload)};
}

struct WsScript {
    enum class Answer { Upgrade, Status, Silence };
    Answer answer = Answer::Upgrade;
    // The status of a refused handshake.
    unsigned status = 401;
    // The Sec-WebSocket-Protocol of the upgrade; none leaves the header out.
    std::optional<std::string> protocol = "talvine-bearer";
    // Sent as soon as the handshake is done, before anything is read.
    std::vector<ServerFrame> on_connect;
    // Sent once the start message arrives.
    std::vector<ServerFrame> after_start;
    bool close_after_start = false;
    // Sent once the first audio message arrives, so the test says when by feeding the microphone.
    std::vector<ServerFrame> after_audio;
    // Sent after this delay once the stop message arrives; then the server closes, unless told not to.
    std::chrono::milliseconds stop_delay{0};
    std::vector<ServerFrame> after_stop;
    bool close_after_stop = true;
    // A server that does not close after the stop reads on and answers the client's Close; this
    // long after the stop (and its frames) it reads nothing, so the answer waits as long.
    std::chrono::milliseconds close_answer_delay{0};
    // After the upgrade nothing is read: the client's writes fill the socket and stall.
    bool read_nothing = false;
    // The receive buffer of each accepted socket; small makes a server that stops reading stall
    // its client sooner.
    std::optional<int> receive_buffer;
};

struct ClientMessage {
    bool text = true;
    std::string payload;
};

// What one connection saw.
struct WsSession {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<ClientMessage> messages;
    // Bytes of a request arrived at all.
    bool request_seen = false;
    // The client sent a Close frame, and with what payload length (0: no status code).
    bool client_closed = false;
    std::size_t close_payload = 0;
    // The server ended the connection with its own Close frame.
    bool server_closed = false;
};

class WsServer {
public:
    // Listens on 127.0.0.1 on a free port; TLS when files are given.
    [[nodiscard]] static std::unique_ptr<WsServer> start(WsScript script, std::optional<TlsFiles> tls = std::nullopt);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    // "http://127.0.0.1:<port>" or "https://<host>:<port>": the cloud base the client is pointed at.
    [[nodiscard]] std::string base(std::string_view host = "127.0.0.1") const;
    [[nodiscard]] std::size_t accepted() const;
    // Blocks (in real time) until n connections have ended.
    [[nodiscard]] bool wait_for_ended(std::size_t n, std::chrono::milliseconds real_timeout) const;
    // Blocks until n messages of the first connection have arrived.
    [[nodiscard]] bool wait_for_messages(std::size_t n, std::chrono::milliseconds real_timeout) const;
    [[nodiscard]] std::vector<WsSession> sessions() const;

private:
    struct Impl;
    explicit WsServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace talvine::test
