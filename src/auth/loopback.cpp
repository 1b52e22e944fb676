// The sign-ins' loopback listener on Boost.Beast. Everything runs on the listener's one thread.
// A few connections may be open at once, because browsers open speculative connections that
// never carry a request; while all slots are taken, new connections wait in the kernel's backlog
// until a slot frees. Connections of other users are closed before they can take one, so they
// never hold the browser's callback off. Request lines are never logged: a callback's query holds
// the token.
#include "auth/loopback.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace talvine::auth::internal {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Far above what a bridge redirect carries, small enough that no client can make us hoard memory.
constexpr std::size_t max_request_bytes = 16 * 1024;
constexpr std::size_t max_open_connections = 4;
// From the accept to the answer; a browser sends its request at once.
constexpr auto connection_limit = std::chrono::seconds(10);
// How often the deadlines, which are on the sign-in's clock, are looked at while a connection is open.
constexpr auto sweep_interval = std::chrono::milliseconds(50);

constexpr std::string_view refused_text = "Not a sign-in callback.\n";
constexpr std::string_view ended_text = "This sign-in has ended. Start it again from Talvine.\n";

constexpr std::string_view signed_in_page =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Signed in \u2014 Talvine</title></head>\n"
    "<body style=\"font-family:system-ui;display:flex;justify-content:center;align-items:center;"
    "height:100vh;margin:0;background:#0e1118;color:#eee\">\n"
    "<div style=\"text-align:center\"><h1 style=\"font-size:20px\">Signed in to Talvine</h1>"
    "<p style=\"color:#999;font-size:13px\">You can close this window and return to the app.</p></div>\n"
    "</body></html>\n";

constexpr std::string_view failed_page =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>Sign-in failed \u2014 Talvine</title></head>\n"
    "<body style=\"font-family:system-ui;display:flex;justify-content:center;align-items:center;"
    "height:100vh;margin:0;background:#0e1118;color:#eee\">\n"
    "<div style=\"text-align:center\"><h1 style=\"font-size:20px\">Sign-in failed</h1>"
    "<p style=\"color:#999;font-size:13px\">Return to the app and try signing in again.</p></div>\n"
    "</body></html>\n";

struct Connection {
    Connection(tcp::socket s, util::Nanos until)
        : socket(std::move(s))
        , deadline(until)
    {
        parser.header_limit(max_request_bytes);
        parser.body_limit(0);
    }

    tcp::socket socket;
    util::Nanos deadline;
    beast::flat_buffer buffer{max_request_bytes};
    http::request_parser<http::empty_body> parser;
    http::response<http::string_body> response;
};

bool is_transient_accept_error(const boost::system::error_code& ec)
{
    return ec == asio::error::connection_aborted || ec == asio::error::try_again || ec == asio::error::would_block ||
           ec == asio::error::interrupted;
}

void close_quietly(tcp::socket& socket)
{
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Exactly one Host, naming this listener as the bridge does or as localhost; any other name may be
// a page of the web that rebound its own name to 127.0.0.1.
bool names_this_listener(const http::request<http::empty_body>& request, std::uint16_t port)
{
    if (request.count(http::field::host) != 1)
        return false;
    const std::string_view host(request[http::field::host].data(), request[http::field::host].size());
    const std::string suffix = ":" + std::to_string(port);
    if (!host.ends_with(suffix))
        return false;
    const std::string_view name = host.substr(0, host.size() - suffix.size());
    return name == "127.0.0.1" || beast::iequals(beast::string_view(name.data(), name.size()), "localhost");
}

// What the kernel gave accept for an IPv4 socket.
platform::TcpEndpoint endpoint_of(const sockaddr_in& address)
{
    return platform::TcpEndpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

std::string_view content_type(CallbackPage page)
{
    switch (page) {
    case CallbackPage::SignedIn:
    case CallbackPage::Failed:
        return "text/html; charset=utf-8";
    case CallbackPage::Ended:
        return "text/plain; charset=utf-8";
    }
    return "text/plain; charset=utf-8";
}

} // namespace

std::string_view page_text(CallbackPage page)
{
    switch (page) {
    case CallbackPage::SignedIn:
        return signed_in_page;
    case CallbackPage::Failed:
        return failed_page;
    case CallbackPage::Ended:
        return ended_text;
    }
    return ended_text;
}

struct LoopbackListener::Core {
    Core(ListenerHandlers h, util::Clock& c, std::shared_ptr<platform::ConnectionOwners> o)
        : handlers(std::move(h))
        , clock(&c)
        , owners(std::move(o))
    {
    }

    void accept_next()
    {
        accepting = true;
        acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) { on_readable(ec); });
    }

    void on_readable(boost::system::error_code ec)
    {
        accepting = false;
        if (ec == asio::error::operation_aborted)
            return;
        // accept4, so a connection is close-on-exec from its first moment: Asio's accept is not.
        if (!ec) {
            sockaddr_in client{};
            socklen_t length = sizeof client;
            const int fd =
                ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&client), &length, SOCK_CLOEXEC);
            if (fd < 0)
                ec = boost::system::error_code(errno, boost::system::system_category());
            else if (is_own_user(fd, client))
                open(fd);
            else
                ::close(fd);
        }
        if (ec && !is_transient_accept_error(ec)) {
            fail(ec.message());
            return;
        }
        accept_while_slots_free();
    }

    // The listener is bound to 127.0.0.1 alone, but the client's own end is read from the kernel
    // for both sides rather than assumed.
    bool is_own_user(int fd, const sockaddr_in& client)
    {
        sockaddr_in server{};
        socklen_t length = sizeof server;
        if (client.sin_family != AF_INET || ::getsockname(fd, reinterpret_cast<sockaddr*>(&server), &length) != 0 ||
            server.sin_family != AF_INET)
            return false;
        return owners->is_own_user(endpoint_of(client), endpoint_of(server));
    }

    void accept_while_slots_free()
    {
        if (!paused && !accepting && connections.size() < max_open_connections)
            accept_next();
    }

    void open(int fd)
    {
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        auto connection = std::make_shared<Connection>(std::move(socket), clock->monotonic() + connection_limit);
        connections.push_back(connection);
        sweep_later();
        http::async_read(connection->socket, connection->buffer, connection->parser,
                         [this, connection](const boost::system::error_code& read_ec, std::size_t) {
                             on_request(connection, read_ec);
                         });
    }

    // Closing a connection frees its slot for one waiting in the backlog.
    void drop(const std::shared_ptr<Connection>& connection)
    {
        close_quietly(connection->socket);
        std::erase(connections, connection);
        accept_while_slots_free();
    }

    void on_request(const std::shared_ptr<Connection>& connection, const boost::system::error_code& ec)
    {
        if (ec) {
            drop(connection);
            return;
        }
        const auto& request = connection->parser.get();
        if (!names_this_listener(request, port)) {
            refuse(connection, http::status::bad_request);
            return;
        }
        if (request.method() != http::verb::get) {
            refuse(connection, http::status::method_not_allowed);
            return;
        }
        const std::optional<CallbackPage> page =
            handlers.on_request(std::string_view(request.target().data(), request.target().size()));
        if (!page) {
            refuse(connection, http::status::bad_request);
            return;
        }
        respond(connection, *page);
    }

    // Every request but the callback: a short plain answer, and the listener keeps waiting.
    void refuse(const std::shared_ptr<Connection>& connection, http::status status)
    {
        auto& response = connection->response;
        response.result(status);
        response.version(11);
        if (status == http::status::method_not_allowed)
            response.set(http::field::allow, "GET");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        response.keep_alive(false);
        response.body() = std::string(refused_text);
        response.prepare_payload();
        http::async_write(connection->socket, response,
                          [this, connection](const boost::system::error_code&, std::size_t) { drop(connection); });
    }

    void respond(const std::shared_ptr<Connection>& connection, CallbackPage page)
    {
        auto& response = connection->response;
        response.result(http::status::ok);
        response.version(11);
        response.set(http::field::content_type, std::string(content_type(page)));
        // The page's own address carries the token: keep it out of caches and referrers.
        response.set(http::field::cache_control, "no-store");
        response.set("Referrer-Policy", "no-referrer");
        response.keep_alive(false);
        response.body() = std::string(page_text(page));
        response.prepare_payload();
        http::async_write(connection->socket, response,
                          [this, connection](const boost::system::error_code&, std::size_t) { drop(connection); });
    }

    void sweep_later()
    {
        if (sweeping)
            return;
        sweeping = true;
        sweep_timer.expires_after(sweep_interval);
        sweep_timer.async_wait([this](const boost::system::error_code& ec) {
            sweeping = false;
            if (ec != asio::error::operation_aborted)
                sweep();
        });
    }

    void sweep()
    {
        const util::Nanos now = clock->monotonic();
        for (const auto& connection : std::vector(connections)) {
            if (now >= connection->deadline)
                drop(connection);
        }
        if (!connections.empty())
            sweep_later();
    }

    // The acceptor stays open, so the port stays ours; what was open is dropped.
    void fail(std::string message)
    {
        paused = true;
        for (const auto& connection : std::vector(connections))
            drop(connection);
        handlers.on_failure(std::move(message));
    }

    void resume(util::Clock& c, std::shared_ptr<platform::ConnectionOwners> o)
    {
        clock = &c;
        owners = std::move(o);
        paused = false;
        accept_while_slots_free();
    }

    // A handler that throws fails the sign-ins waiting, and the loop goes on for the next.
    void run()
    {
        for (;;) {
            try {
                io.run();
                return;
            } catch (const std::exception& e) {
                fail(e.what());
            }
        }
    }

    // Declared first so that it goes last: pending handlers own connections whose sockets need it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer sweep_timer{io};
    std::vector<std::shared_ptr<Connection>> connections;
    ListenerHandlers handlers;
    util::Clock* clock;
    std::shared_ptr<platform::ConnectionOwners> owners;
    std::uint16_t port = 0;
    bool paused = false;
    bool accepting = false;
    bool sweeping = false;
};

LoopbackListener::LoopbackListener(std::unique_ptr<Core> core, std::uint16_t port)
    : m_core(std::move(core))
    , m_port(port)
    , m_thread([core = m_core.get()] { core->run(); })
{
}

LoopbackListener::~LoopbackListener()
{
    m_core->io.stop();
    m_thread.join();
}

void LoopbackListener::resume(util::Clock& clock, std::shared_ptr<platform::ConnectionOwners> owners)
{
    asio::post(m_core->io, [core = m_core.get(), &clock, owners = std::move(owners)]() mutable {
        core->resume(clock, std::move(owners));
    });
}

std::expected<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::start(
    ListenerHandlers handlers, util::Clock& clock, std::shared_ptr<platform::ConnectionOwners> owners)
{
    auto core = std::make_unique<Core>(std::move(handlers), clock, std::move(owners));
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    // Asio opens sockets inheritable; a browser started for the sign-in must not hold this one. Not
    // blocking, so an accept after a connection that went away meanwhile does not wait.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0)
        return std::unexpected(std::string("could not start the loopback listener: ") + std::strerror(errno));
    core->acceptor.assign(loopback.protocol(), fd, ec);
    if (ec)
        ::close(fd);
    if (!ec)
        core->acceptor.bind(loopback, ec);
    if (!ec)
        core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    const std::uint16_t port = ec ? 0 : core->acceptor.local_endpoint(ec).port();
    if (ec)
        return std::unexpected("could not start the loopback listener: " + ec.message());
    core->port = port;
    core->accept_next();
    return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(core), port));
}

} // namespace talvine::auth::internal
