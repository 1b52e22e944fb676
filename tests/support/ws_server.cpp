// The scripted WebSocket server: Beast over plain TCP or TLS, one thread per connection, the
// handshake request read as HTTP first so every header is seen as the client wrote it.
#include "support/ws_server.h"

#include <sys/socket.h>

#include <cstdlib>
#include <deque>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "util/try.h"

namespace talvine::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Plays a scripted WebSocket peer for tests, and has the openssl tool make its certificates. One
// thread accepts connections and gives each a session slot and a thread, which runs TLS if files
// were given, reads the request, then stalls, refuses or upgrades and sends the scripted frames as
// messages arrive. What the connections record is shared under one mutex; one condition variable
// wakes both the waiting tests and the scripted delays. Shutdown must set the stopping flag and
// shut the sockets before it joins any thread.
std::expected<void, std::string> openssl(const std::string& arguments)
{
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        return std::unexpected("openssl failed: " + arguments);
    return {};
}

} // namespace

TestCa::TestCa(std::filesystem::path dir, std::filesystem::path certificate, std::filesystem::path key)
    : m_dir(std::move(dir))
    , m_certificate(std::move(certificate))
    , m_key(std::move(key))
{
}

// Makes a self-signed certificate that is valid for two days. The key is written without a
// passphrase, so openssl has nothing to prompt for. A failed command returns its error through TRY
// and no TestCa is made.
std::expected<TestCa, std::string> TestCa::create(std::filesystem::path dir)
{
    const auto certificate = dir / "ca.pem";
    const auto key = dir / "ca.key";
    TRY(openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=Talvine-Test-CA"
                " -keyout " +
                key.string() + " -out " + certificate.string()));
    return TestCa(std::move(dir), certificate, key);
}

// Works in two steps: a new key with a signing request, then the CA's signature on that request.
// The files are named after the DNS name, so issuing the same name again overwrites the earlier
// files.
std::expected<TlsFiles, std::string> TestCa::issue(const std::string& dns_name) const
{
    const auto key = m_dir / (dns_name + ".key");
    const auto request = m_dir / (dns_name + ".csr");
    const auto certificate = m_dir / (dns_name + ".pem");
    const auto extensions = m_dir / (dns_name + ".ext");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before openssl reads it below.
    std::ofstream(extensions) << "subjectAltName=DNS:" << dns_name << "\nbasicConstraints=CA:FALSE\n"
                              << "extendedKeyUsage=serverAuth\n";
    TRY(openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + dns_name + " -keyout " +
                key.string() + " -out " + request.string()));
    TRY(openssl("x509 -req -days 2 -in " + request.string() + " -CA " + m_certificate.string() + " -CAkey " +
                m_key.string() + " -CAcreateserial -extfile " + extensions.string() + " -out " + certificate.string()));
    return TlsFiles{certificate, key};
}

// Held by pointer so that its address stays fixed: the acceptor and connection threads keep raw
// pointers to it until the destructor has joined them.
struct WsServer::Impl {
    Impl(WsScript script_in, std::optional<TlsFiles> files)
        : script(std::move(script_in))
        , acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
        , tls_files(std::move(files))
    {
        // The acceptor was bound to port 0, which lets the system choose; the real number is known
        // only from the bound socket. It already listens here, so a client may connect before the
        // accept thread runs.
        port = acceptor.local_endpoint().port();
        if (tls_files) {
            tls.emplace(asio::ssl::context::tls_server);
            tls->use_certificate_chain_file(tls_files->certificate.string());
            tls->use_private_key_file(tls_files->key.string(), asio::ssl::context::pem);
        }
    }

    void accept_loop()
    {
        while (true) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            // Taken before stopping is checked and held until the socket is registered. Either the
            // destructor finds the descriptor in open_sockets or this loop sees stopping; no
            // connection slips between the two.
            std::lock_guard lock(mutex);
            if (stopping || ec)
                return;
            if (script.receive_buffer)
                socket.set_option(asio::socket_base::receive_buffer_size(*script.receive_buffer), ec);
            const std::size_t index = sessions.size();
            sessions.emplace_back();
            // Noted before the socket moves into the thread's lambda. The new thread cannot forget
            // the descriptor first, since that needs the mutex held here.
            open_sockets.push_back(socket.native_handle());
            connections.emplace_back(
                [this, index, socket = std::move(socket)]() mutable { serve(index, std::move(socket)); });
            changed.notify_all();
        }
    }

    void serve(std::size_t index, tcp::socket socket)
    {
        // Read before the socket is moved into the TLS stream, after which this object no longer
        // has the descriptor.
        const int fd = socket.native_handle();
        try {
            if (tls) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
                stream.handshake(asio::ssl::stream_base::server);
                serve_http(index, stream);
                forget(fd);
            } else {
                serve_http(index, socket);
                forget(fd);
            }
        } catch (const std::exception&) {
            forget(fd);
        }
        // Reached after an exception too, so a failed TLS handshake or a broken connection also
        // counts as ended.
        std::lock_guard lock(mutex);
        ++ended;
        changed.notify_all();
    }

    // The descriptor may be reused once its socket closes; the destructor must not shut it then.
    void forget(int fd)
    {
        std::lock_guard lock(mutex);
        std::erase(open_sockets, fd);
    }

    template <class Stream>
    void serve_http(std::size_t index, Stream& stream)
    {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // Throws if the client leaves before the request is complete; the session then stays in
        // the list with request_seen false.
        http::read(stream, buffer, request);
        {
            // The block releases the mutex before the waits below, which lock it again themselves.
            std::lock_guard lock(mutex);
            WsSession& session = sessions[index];
            session.request_seen = true;
            session.target = std::string(request.target());
            for (const auto& field : request)
                session.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        if (script.answer == WsScript::Answer::Silence) {
            // An hour stands for as long as the server lives; the destructor ends the wait early.
            wait_for(std::chrono::hours(1));
            return;
        }
        if (script.answer == WsScript::Answer::Status) {
            // 11 is Beast's number for HTTP/1.1.
            http::response<http::string_body> refused{static_cast<http::status>(script.status), 11};
            refused.set(http::field::content_type, "text/plain");
            refused.body() = "refused";
            refused.prepare_payload();
            http::write(stream, refused);
            return;
        }
        // Wraps the stream by reference, so the same code serves a plain socket and a TLS stream
        // that serve() owns.
        websocket::stream<Stream&> ws(stream);
        ws.set_option(websocket::stream_base::decorator([protocol = script.protocol](websocket::response_type& answer) {
            if (protocol)
                answer.set(http::field::sec_websocket_protocol, *protocol);
        }));
        // The client's Close is seen when it arrives, even when answering it fails (the client
        // gave up waiting and went).
        ws.control_callback([this, index, &ws](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close)
                return;
            // The callback runs inside a read, so no caller may hold the mutex while reading from
            // ws.
            std::lock_guard lock(mutex);
            sessions[index].client_closed = true;
            const websocket::close_reason& reason = ws.reason();
            // A Close payload is a two-byte code followed by the reason text: code 1000 with
            // "done" gives 2 + 4 = 6, and a Close without a code gives 0.
            sessions[index].close_payload = reason.code == websocket::close_code::none ? 0 : 2 + reason.reason.size();
        });
        // Finishes the handshake from the request already read. A request that is no valid upgrade
        // makes this throw, which ends the connection in serve().
        ws.accept(request);
        send(ws, script.on_connect);
        if (script.read_nothing) {
            wait_for(std::chrono::hours(1));
            return;
        }
        read_messages(index, ws);
    }

    template <class Ws>
    void read_messages(std::size_t index, Ws& ws)
    {
        bool heard_audio = false;
        while (true) {
            beast::flat_buffer message;
            boost::system::error_code ec;
            ws.read(message, ec);
            // The client's Close ends up here as well: Beast answers it within the read and then
            // reports an error.
            if (ec)
                return;
            const std::string payload = beast::buffers_to_string(message.data());
            const bool text = ws.got_text();
            {
                // Recorded before the scripted answer goes out, so a test woken by
                // wait_for_messages may run before that answer is sent.
                std::lock_guard lock(mutex);
                sessions[index].messages.push_back(ClientMessage{text, payload});
                changed.notify_all();
            }
            if (!text) {
                // The exchange yields false only for the first binary message, so after_audio is
                // sent once per connection.
                if (!std::exchange(heard_audio, true))
                    send(ws, script.after_audio);
                continue;
            }
            // A plain substring search, not JSON parsing: a space after the colon would keep the
            // message from matching.
            if (payload.find(R"("t":"start")") != std::string::npos) {
                send(ws, script.after_start);
                if (script.close_after_start)
                    return close(index, ws);
            }
            if (payload.find(R"("t":"stop")") != std::string::npos) {
                if (wait_for(script.stop_delay))
                    return;
                send(ws, script.after_stop);
                if (script.close_after_stop)
                    return close(index, ws);
                if (wait_for(script.close_answer_delay))
                    return;
            }
        }
    }

    template <class Ws>
    void close(std::size_t index, Ws& ws)
    {
        boost::system::error_code ec;
        // Called without the mutex, because it blocks until the client answers or the connection
        // fails.
        ws.close(websocket::close_code::normal, ec);
        std::lock_guard lock(mutex);
        sessions[index].server_closed = true;
        // The client's answer to our Close was read by close() itself.
        sessions[index].client_closed = !ec;
    }

    // A failed write throws and so ends the connection in serve(). The text or binary mode
    // persists on the stream, hence it is set again before each write.
    template <class Ws>
    void send(Ws& ws, const std::vector<ServerFrame>& frames)
    {
        for (const ServerFrame& frame : frames) {
            switch (frame.kind) {
            case ServerFrame::Kind::Text:
                ws.text(true);
                ws.write(asio::buffer(frame.payload));
                break;
            case ServerFrame::Kind::Binary:
                ws.binary(true);
                ws.write(asio::buffer(frame.payload));
                break;
            case ServerFrame::Kind::Ping:
                ws.ping(websocket::ping_data(frame.payload));
                break;
            }
        }
    }

    // Answers true when the server is stopping.
    bool wait_for(std::chrono::milliseconds delay)
    {
        std::unique_lock lock(mutex);
        // Notifications for new messages wake this too; the predicate sends it back to sleep until
        // the delay is over or the server stops.
        return changed.wait_for(lock, delay, [&] { return stopping; });
    }

    const WsScript script;
    // Never run: all socket calls are blocking. Declared before the acceptor, which is built on
    // it.
    asio::io_context io;
    tcp::acceptor acceptor;
    unsigned short port = 0;
    const std::optional<TlsFiles> tls_files;
    std::optional<asio::ssl::context> tls;

    // Guards sessions, ended, stopping and open_sockets.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<WsSession> sessions;
    std::size_t ended = 0;
    bool stopping = false;
    std::vector<int> open_sockets;
    std::list<std::thread> connections;
    std::thread acceptor_thread;
};

WsServer::WsServer(std::unique_ptr<Impl> impl)
    : m_impl(std::move(impl))
{
}

std::unique_ptr<WsServer> WsServer::start(WsScript script, std::optional<TlsFiles> tls)
{
    try {
        auto impl = std::make_unique<Impl>(std::move(script), std::move(tls));
        // The raw pointer stays valid when impl moves into the WsServer, since only the owner
        // changes.
        impl->acceptor_thread = std::thread([raw = impl.get()] { raw->accept_loop(); });
        return std::unique_ptr<WsServer>(new WsServer(std::move(impl)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

WsServer::~WsServer()
{
    {
        // The sockets are shut down, not closed: that unblocks their threads while each descriptor
        // still belongs to its connection.
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
        for (const int fd : m_impl->open_sockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_impl->changed.notify_all();
    ::shutdown(m_impl->acceptor.native_handle(), SHUT_RDWR);
    // Joined first because only this thread adds to connections; afterwards the list can be walked
    // without the mutex, which the ending connections still need.
    m_impl->acceptor_thread.join();
    for (std::thread& connection : m_impl->connections)
        connection.join();
}

std::string WsServer::base(std::string_view host) const
{
    return std::string(m_impl->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(m_impl->port);
}

std::size_t WsServer::accepted() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->sessions.size();
}

bool WsServer::wait_for_ended(std::size_t n, std::chrono::milliseconds real_timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, real_timeout, [&] { return m_impl->ended >= n; });
}

// Looks at the first connection only. Until one exists the answer is false, even for n = 0.
bool WsServer::wait_for_messages(std::size_t n, std::chrono::milliseconds real_timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(
        lock, real_timeout, [&] { return !m_impl->sessions.empty() && m_impl->sessions.front().messages.size() >= n; });
}

// Returns a copy made under the mutex, so the caller's snapshot does not change as connections go
// on.
std::vector<WsSession> WsServer::sessions() const
{
    std::lock_guard lock(m_impl->mutex);
    return std::vector<WsSession>(m_impl->sessions.begin(), m_impl->sessions.end());
}

} // namespace talvine::test
