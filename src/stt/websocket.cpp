// One WebSocket connection on a thread of its own: every Beast operation runs there, so a read
// and a write can be under way together, and callers wait for each on the platform clock.
#include "stt/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "util/http.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine::stt::ws {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Events are a few hundred bytes; anything near this is not the service speaking.
constexpr std::size_t max_message_bytes = 1 << 20;

// The offer's entries as they stand between its commas, blanks included: the answer must be
// byte for byte one of them.
bool offered(std::string_view offer, std::string_view answer)
{
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = offer.find(',', start);
        if (offer.substr(start, comma - start) == answer)
            return true;
        if (comma == std::string_view::npos)
            return false;
        start = comma + 1;
    }
}

bool has_non_ascii(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    }
    return false;
}

std::string describe(std::string_view stage, const error_code& ec)
{
    return util::str_cat(stage, ": ", ec.message());
}

// Certificates are checked against the platform's trust store; TLS below 1.2 is not spoken.
net::ssl::context tls_context()
{
    net::ssl::context context(net::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    error_code ignored;
    context.set_default_verify_paths(ignored);
    context.set_verify_mode(net::ssl::verify_peer);
    return context;
}

// The layer under the WebSocket stream, which writes our Close frame itself: Beast's own close
// drains the frames that arrive after it and drops them, the service's last events among them.
// Beast reads on through the closing handshake and, taking the server's Close for the first,
// answers it; from our Close on nothing more of Beast's is written. Our frame and the teardown
// wait until no write is under way, so neither lands inside one of Beast's (a Pong, say).
template <class Next>
class ClosingLayer {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit ClosingLayer(Args&&... args)
        : m_next(std::forward<Args>(args)...)
    {
    }

    executor_type get_executor() noexcept { return m_next.get_executor(); }
    Next& next_layer() noexcept { return m_next; }
    [[nodiscard]] const Next& next_layer() const noexcept { return m_next; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler)
    {
        return m_next.async_read_some(buffers, std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler)
    {
        return net::async_initiate<Handler, void(error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (m_close_started) {
                    net::post(get_executor(),
                              beast::bind_front_handler(std::move(handler), error_code{}, net::buffer_size(buffers)));
                    return;
                }
                ++m_writing;
                m_next.async_write_some(buffers,
                                        [this, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
                                            wrote();
                                            std::move(handler)(ec, n);
                                        });
            },
            handler, buffers);
    }

    // Writes a Close frame without a status code; done gets the outcome. Called once, on the
    // connection's thread.
    void send_close(std::function<void(error_code)> done)
    {
        when_idle([this, done = std::move(done)] {
            m_close_started = true;
            // FIN and opcode 8, the mask bit with an empty payload, then the masking key. With
            // nothing to mask the key hides nothing; it is random all the same.
            m_close_frame = {0x88, 0x80, 0, 0, 0, 0};
            (void)RAND_bytes(m_close_frame.data() + 2, 4);
            ++m_writing;
            net::async_write(m_next, net::buffer(m_close_frame), [this, done](error_code ec, std::size_t) {
                wrote();
                done(ec);
            });
        });
    }

    // Runs job on the connection's thread once no write is under way: at once when none is.
    void when_idle(std::function<void()> job)
    {
        m_idle_jobs.push_back(std::move(job));
        run_idle_jobs();
    }

private:
    // Posted, so a write that Beast goes on with from the handler comes first.
    void wrote()
    {
        --m_writing;
        if (m_writing == 0 && !m_idle_jobs.empty())
            net::post(get_executor(), [this] { run_idle_jobs(); });
    }

    void run_idle_jobs()
    {
        while (m_writing == 0 && !m_idle_jobs.empty()) {
            std::function<void()> job = std::move(m_idle_jobs.front());
            m_idle_jobs.erase(m_idle_jobs.begin());
            job();
        }
    }

    Next m_next;
    std::size_t m_writing = 0;
    std::vector<std::function<void()>> m_idle_jobs;
    std::array<unsigned char, 6> m_close_frame{};
    bool m_close_started = false;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, ClosingLayer<Next>& layer, Handler&& handler)
{
    auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
    layer.when_idle([role, &layer, shared] {
        using beast::async_teardown;
        using websocket::async_teardown;
        async_teardown(role, layer.next_layer(), std::move(*shared));
    });
}

template <bool Tls>
using Stream = std::conditional_t<Tls, websocket::stream<ClosingLayer<net::ssl::stream<tcp::socket>>>,
                                  websocket::stream<ClosingLayer<tcp::socket>>>;

// The outcome of an operation on the connection's thread: its stage and error, or a failure of
// our own (a refused answer) in detail.
struct Outcome {
    std::string stage;
    error_code ec;
    std::string detail;
};

template <bool Tls>
class BeastConnection final : public Connection {
public:
    BeastConnection(util::Clock& clock, Endpoint endpoint, std::string protocol)
        : m_clock(clock)
        , m_endpoint(std::move(endpoint))
        , m_protocol(std::move(protocol))
        , m_work(net::make_work_guard(m_io))
        , m_resolver(m_io)
        , m_ws(make_stream())
        , m_thread([this] { m_io.run(); })
    {
        m_ws.read_message_max(max_message_bytes);
        m_ws.auto_fragment(false);
        // The server's Close ends the reading: what Beast does after it (its answer, the
        // teardown) adds nothing to the text.
        m_ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close)
                end_reading();
        });
    }

    ~BeastConnection() override
    {
        abort();
        m_work.reset();
        m_thread.join();
    }

    BeastConnection(const BeastConnection&) = delete;
    BeastConnection& operator=(const BeastConnection&) = delete;

    std::expected<void, ConnectFailure> connect(util::Nanos limit)
    {
        if constexpr (Tls) {
            if (auto named = name_the_server(); !named)
                return std::unexpected(ConnectFailure{std::move(named.error()), std::nullopt});
        }
        auto [done, outcome_rx] = util::oneshot<Outcome>();
        net::post(m_io, [this, done = std::move(done)]() mutable { resolve(std::move(done)); });
        auto outcome = outcome_rx.recv_for(limit, m_clock);
        if (!outcome && outcome.error() == util::OneShotError::Timeout) {
            abort();
            (void)outcome_rx.recv();
            return std::unexpected(ConnectFailure{"timed out", std::nullopt});
        }
        if (!outcome)
            return std::unexpected(ConnectFailure{"the connection has gone", std::nullopt});
        if (!outcome->detail.empty())
            return std::unexpected(ConnectFailure{util::str_cat(outcome->stage, ": ", outcome->detail), std::nullopt});
        if (outcome->ec)
            return std::unexpected(handshake_failure(*outcome));
        return accept_answer();
    }

    std::expected<void, std::string> send_text(std::string text, util::Nanos limit) override
    {
        return write(true, std::make_shared<std::string>(std::move(text)), limit);
    }

    std::expected<void, std::string> send_binary(std::vector<std::uint8_t> bytes, util::Nanos limit) override
    {
        return write(false, std::make_shared<std::vector<std::uint8_t>>(std::move(bytes)), limit);
    }

    util::OneShotReceiver<std::monostate> read(std::function<void(std::string)> on_text) override
    {
        auto [done, done_rx] = util::oneshot<>();
        net::post(m_io, [this, on_text = std::move(on_text), done = std::move(done)]() mutable {
            m_on_text = std::move(on_text);
            m_read_done.emplace(std::move(done));
            read_next();
        });
        return std::move(done_rx);
    }

    std::expected<void, std::string> close(util::Nanos limit) override
    {
        auto [done, done_rx] = util::oneshot<error_code>();
        net::post(m_io, [this, done = std::move(done)]() mutable {
            // Reading has ended: the peer closed (and is answered by Beast) or the connection broke.
            if (!m_read_done && m_on_text) {
                (void)std::move(done).send(error_code{});
                return;
            }
            m_ws.next_layer().send_close([done = std::make_shared<util::OneShotSender<error_code>>(std::move(done))](
                                             error_code ec) { (void)std::move(*done).send(ec); });
        });
        return wait(std::move(done_rx), limit);
    }

private:
    Stream<Tls> make_stream()
    {
        if constexpr (Tls)
            return Stream<Tls>(m_io, m_tls);
        else
            return Stream<Tls>(m_io);
    }

    // SNI, and the name (or address) the certificate must be issued for.
    std::expected<void, std::string> name_the_server()
    {
        SSL* ssl = m_ws.next_layer().next_layer().native_handle();
        const std::string& host = m_endpoint.host;
        error_code not_an_address;
        (void)net::ip::make_address(host, not_an_address);
        if (!not_an_address) {
            if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
                return std::unexpected(std::string("tls: cannot check the server's address"));
            return {};
        }
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1)
            return std::unexpected(std::string("tls: cannot check the server's name"));
        return {};
    }

    tcp::socket& socket() { return beast::get_lowest_layer(m_ws); }

    void resolve(util::OneShotSender<Outcome> done)
    {
        m_resolver.async_resolve(
            m_endpoint.host, m_endpoint.port,
            [this, done = std::move(done)](error_code ec, tcp::resolver::results_type found) mutable {
                if (ec)
                    return finish(std::move(done), "resolve", ec);
                const auto first = found.begin();
                connect_tcp(std::move(done), std::move(found), first, {});
            });
    }

    // Asio opens its sockets without close-on-exec; this one is opened with it, so a program
    // started meanwhile does not inherit the connection.
    error_code open_socket(const tcp& protocol)
    {
        const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
        if (fd < 0)
            return error_code(errno, boost::system::system_category());
        error_code ec;
        socket().assign(protocol, fd, ec);
        if (ec)
            ::close(fd);
        return ec;
    }

    // Each address in turn until one answers. A time-out closes the socket, which ends the attempt
    // under way as aborted, and no further address is tried.
    void connect_tcp(util::OneShotSender<Outcome> done, tcp::resolver::results_type found,
                     tcp::resolver::results_type::const_iterator next, error_code last)
    {
        if (next == found.end())
            return finish(std::move(done), "tcp", last ? last : net::error::host_not_found);
        error_code ignored;
        socket().close(ignored);
        if (const error_code opened = open_socket(next->endpoint().protocol()))
            return connect_tcp(std::move(done), found, std::next(next), opened);
        socket().async_connect(next->endpoint(), [this, done = std::move(done), found, next](error_code ec) mutable {
            if (ec == net::error::operation_aborted)
                return finish(std::move(done), "tcp", ec);
            if (ec)
                return connect_tcp(std::move(done), found, std::next(next), ec);
            secure(std::move(done));
        });
    }

    void secure(util::OneShotSender<Outcome> done)
    {
        if constexpr (Tls) {
            m_ws.next_layer().next_layer().async_handshake(net::ssl::stream_base::client,
                                                           [this, done = std::move(done)](error_code ec) mutable {
                                                               if (ec)
                                                                   return finish(std::move(done), "tls", ec);
                                                               upgrade(std::move(done));
                                                           });
        } else {
            upgrade(std::move(done));
        }
    }

    void upgrade(util::OneShotSender<Outcome> done)
    {
        // A header value outside ASCII is refused before the request is written.
        if (has_non_ascii(m_protocol)) {
            (void)std::move(done).send(Outcome{"handshake", {}, "InvalidHeaderValue"});
            return;
        }
        m_ws.set_option(websocket::stream_base::decorator([protocol = m_protocol](websocket::request_type& request) {
            request.set(http::field::connection, "Upgrade");
            request.set(http::field::sec_websocket_protocol, protocol);
        }));
        m_ws.async_handshake(
            m_answer, m_endpoint.host_header, m_endpoint.target,
            [done = std::move(done)](error_code ec) mutable { finish(std::move(done), "handshake", ec); });
    }

    static void finish(util::OneShotSender<Outcome> done, std::string_view stage, error_code ec)
    {
        (void)std::move(done).send(Outcome{std::string(stage), ec, {}});
    }

    // A refused upgrade shows the server's status; nothing of the request is repeated.
    [[nodiscard]] ConnectFailure handshake_failure(const Outcome& outcome) const
    {
        const unsigned status = m_answer.result_int();
        if (outcome.stage != "handshake" || status == 0 || status == 101)
            return ConnectFailure{describe(outcome.stage, outcome.ec), std::nullopt};
        const auto reason = http::obsolete_reason(static_cast<http::status>(status));
        return ConnectFailure{util::str_cat("Http(", status, " ", std::string_view(reason.data(), reason.size()), ")"),
                              status};
    }

    // The server must pick one of the offered sub-protocols; its value is never printed, as a
    // server may echo the token.
    std::expected<void, ConnectFailure> accept_answer()
    {
        const auto answered = m_answer.find(http::field::sec_websocket_protocol);
        if (answered == m_answer.end())
            return std::unexpected(
                ConnectFailure{"handshake: the answer names no Sec-WebSocket-Protocol", std::nullopt});
        const auto value = answered->value();
        if (!offered(m_protocol, std::string_view(value.data(), value.size())))
            return std::unexpected(
                ConnectFailure{"handshake: the answer's Sec-WebSocket-Protocol was not offered", std::nullopt});
        return {};
    }

    template <class Payload>
    std::expected<void, std::string> write(bool text, std::shared_ptr<Payload> payload, util::Nanos limit)
    {
        auto [done, done_rx] = util::oneshot<error_code>();
        net::post(m_io, [this, text, payload, done = std::move(done)]() mutable {
            m_ws.text(text);
            m_ws.async_write(net::buffer(*payload),
                             [payload, done = std::move(done)](error_code ec, std::size_t) mutable {
                                 (void)std::move(done).send(ec);
                             });
        });
        return wait(std::move(done_rx), limit);
    }

    std::expected<void, std::string> wait(util::OneShotReceiver<error_code> done, util::Nanos limit)
    {
        auto outcome = done.recv_for(limit, m_clock);
        if (!outcome && outcome.error() == util::OneShotError::Timeout) {
            abort();
            (void)done.recv();
            return std::unexpected(std::string("timed out"));
        }
        if (!outcome)
            return std::unexpected(std::string("the connection has gone"));
        if (*outcome)
            return std::unexpected(outcome->message());
        return {};
    }

    void read_next()
    {
        m_ws.async_read(m_buffer, [this](error_code ec, std::size_t) {
            if (ec) {
                end_reading();
                return;
            }
            if (m_ws.got_text())
                m_on_text(beast::buffers_to_string(m_buffer.data()));
            m_buffer.consume(m_buffer.size());
            read_next();
        });
    }

    void end_reading()
    {
        if (!m_read_done)
            return;
        (void)std::move(*m_read_done).send();
        m_read_done.reset();
    }

    // Every pending operation ends at once with an error.
    void abort()
    {
        net::post(m_io, [this] {
            error_code ignored;
            m_resolver.cancel();
            socket().close(ignored);
        });
    }

    util::Clock& m_clock;
    const Endpoint m_endpoint;
    const std::string m_protocol;
    net::io_context m_io;
    net::executor_work_guard<net::io_context::executor_type> m_work;
    net::ssl::context m_tls = tls_context();
    tcp::resolver m_resolver;
    Stream<Tls> m_ws;
    websocket::response_type m_answer;
    beast::flat_buffer m_buffer;
    // Touched on the connection's thread only.
    std::function<void(std::string)> m_on_text;
    std::optional<util::OneShotSender<std::monostate>> m_read_done;
    // Last, so it starts when everything it uses exists and is joined before any of it goes.
    std::thread m_thread;
};

template <bool Tls>
std::expected<std::unique_ptr<Connection>, ConnectFailure> open_as(const Endpoint& endpoint, std::string protocol,
                                                                   util::Clock& clock, util::Nanos limit)
{
    auto connection = std::make_unique<BeastConnection<Tls>>(clock, endpoint, std::move(protocol));
    TRY(connection->connect(limit));
    return std::unique_ptr<Connection>(std::move(connection));
}

} // namespace

std::expected<Endpoint, std::string> endpoint(std::string_view base, std::string_view path)
{
    const std::optional<util::http::UrlParts> parts = util::http::split_url(base);
    if (!parts)
        return std::unexpected(std::string("Url(not an absolute URL)"));
    bool tls = false;
    if (parts->scheme == "https" || parts->scheme == "wss") {
        tls = true;
    } else if (parts->scheme == "http" || parts->scheme == "ws") {
        if (!util::http::is_loopback_host(parts->host))
            return std::unexpected(std::string("Url(plain ws is for loopback hosts only)"));
    } else {
        return std::unexpected(util::str_cat("Url(unsupported scheme ", parts->scheme, ")"));
    }
    Endpoint out;
    out.tls = tls;
    out.host = parts->host;
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    out.port = parts->port.value_or(tls ? "443" : "80");
    out.host_header = parts->port ? util::str_cat(parts->host, ":", *parts->port) : parts->host;
    std::string_view prefix = parts->path;
    while (!prefix.empty() && prefix.back() == '/')
        prefix.remove_suffix(1);
    out.target = util::str_cat(prefix, path);
    out.url = util::str_cat(tls ? "wss://" : "ws://", out.host_header, out.target);
    return out;
}

std::expected<std::unique_ptr<Connection>, ConnectFailure> Connection::open(const Endpoint& endpoint,
                                                                            std::string protocol, util::Clock& clock,
                                                                            util::Nanos limit)
{
    if (endpoint.tls)
        return open_as<true>(endpoint, std::move(protocol), clock, limit);
    return open_as<false>(endpoint, std::move(protocol), clock, limit);
}

} // namespace talvine::stt::ws
