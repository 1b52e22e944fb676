// The sign-in's loopback listener on Boost.Beast. Everything runs on the listener's one thread.
// A few connections may be open at once, because browsers open speculative connections that
// never carry a request; the first complete GET request is the callback and ends the listener.
// Request lines are never logged: the callback's query holds the token.
#include "auth/loopback.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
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
    explicit Connection(tcp::socket s)
        : socket(std::move(s))
    {
        parser.header_limit(max_request_bytes);
        parser.body_limit(0);
    }

    tcp::socket socket;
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

} // namespace

std::string_view page_html(CallbackPage page)
{
    switch (page) {
    case CallbackPage::SignedIn:
        return signed_in_page;
    case CallbackPage::Failed:
        return failed_page;
    }
    return failed_page;
}

struct LoopbackListener::Core {
    explicit Core(ListenerHandlers h)
        : handlers(std::move(h))
    {
    }

    void accept_next()
    {
        acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) { on_readable(ec); });
    }

    void on_readable(boost::system::error_code ec)
    {
        if (finished || ec == asio::error::operation_aborted)
            return;
        // accept4, so a connection is close-on-exec from its first moment: Asio's accept is not.
        if (!ec) {
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                ec = boost::system::error_code(errno, boost::system::system_category());
            else
                open(fd);
        }
        if (ec && !is_transient_accept_error(ec)) {
            fail(ec.message());
            return;
        }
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
        std::erase_if(connections, [](const std::shared_ptr<Connection>& c) { return !c->socket.is_open(); });
        if (connections.size() >= max_open_connections) {
            close_quietly(socket);
            return;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        connections.push_back(connection);
        http::async_read(connection->socket, connection->buffer, connection->parser,
                         [this, connection](const boost::system::error_code& read_ec, std::size_t) {
                             on_request(connection, read_ec);
                         });
    }

    void on_request(const std::shared_ptr<Connection>& connection, const boost::system::error_code& ec)
    {
        if (finished || ec) {
            close_quietly(connection->socket);
            return;
        }
        const auto& request = connection->parser.get();
        if (request.method() != http::verb::get) {
            refuse_method(connection);
            return;
        }
        finished = true;
        stop_listening(*connection);
        CallbackReply reply = handlers.on_callback(std::string_view(request.target().data(), request.target().size()));
        respond(connection, reply.page, std::move(reply.after_sent));
    }

    // Only the callback is served; other methods are refused and the listener keeps waiting.
    void refuse_method(const std::shared_ptr<Connection>& connection)
    {
        auto& response = connection->response;
        response.result(http::status::method_not_allowed);
        response.version(11);
        response.set(http::field::allow, "GET");
        response.keep_alive(false);
        response.prepare_payload();
        http::async_write(connection->socket, response, [connection](const boost::system::error_code&, std::size_t) {
            close_quietly(connection->socket);
        });
    }

    void respond(const std::shared_ptr<Connection>& connection, CallbackPage page, std::function<void()> after_sent)
    {
        auto& response = connection->response;
        response.result(http::status::ok);
        response.version(11);
        response.set(http::field::content_type, "text/html; charset=utf-8");
        // The page's own address carries the token: keep it out of caches and referrers.
        response.set(http::field::cache_control, "no-store");
        response.set("Referrer-Policy", "no-referrer");
        response.keep_alive(false);
        response.body() = std::string(page_html(page));
        response.prepare_payload();
        http::async_write(
            connection->socket, response,
            [connection, after_sent = std::move(after_sent)](const boost::system::error_code&, std::size_t) {
                close_quietly(connection->socket);
                after_sent();
            });
    }

    // After the callback nothing else is accepted or read.
    void stop_listening(const Connection& keep)
    {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (const auto& other : connections) {
            if (other.get() != &keep)
                close_quietly(other->socket);
        }
    }

    void fail(std::string message)
    {
        finished = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        for (const auto& connection : connections)
            close_quietly(connection->socket);
        handlers.on_failure(std::move(message));
    }

    void run()
    {
        try {
            io.run();
        } catch (const std::exception& e) {
            if (!finished)
                fail(e.what());
        }
    }

    // Declared first so that it goes last: pending handlers own connections whose sockets need it.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::vector<std::shared_ptr<Connection>> connections;
    ListenerHandlers handlers;
    bool finished = false;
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

std::expected<std::unique_ptr<LoopbackListener>, std::string> LoopbackListener::start(ListenerHandlers handlers)
{
    auto core = std::make_unique<Core>(std::move(handlers));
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
    core->accept_next();
    return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(core), port));
}

} // namespace talvine::auth::internal
