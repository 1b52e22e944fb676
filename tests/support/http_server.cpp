// The scripted test server: Beast parses each request, the reply is written as raw bytes so a
// test can send a length the body does not have. One request a connection, closed after it.
#include "support/http_server.h"

#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace talvine::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The first accept is queued before the io thread starts, since run() returns at once when the
// context has no work. Later accepts queue themselves from the handler. A failed bind or listen
// throws in the constructor and becomes nullptr here.
std::unique_ptr<HttpServer> HttpServer::start(Key key)
{
    try {
        std::unique_ptr<HttpServer> server(new HttpServer(std::move(key)));
        server->accept_next();
        server->m_io_thread = std::thread([raw = server.get()] { raw->m_io.run(); });
        return server;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Port 0 lets the system pick a free port, which is then read back from the bound acceptor. This
// relies on m_io, m_acceptor and m_port being declared in that order.
HttpServer::HttpServer(Key key)
    : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    , m_port(m_acceptor.local_endpoint().port())
    , m_key(std::move(key))
{
}

HttpServer::~HttpServer()
{
    {
        // Under the same lock serve() either has registered its socket, which is shut down here,
        // or will see m_stopping and leave. The shutdown wakes threads blocked in a read or write,
        // and the notify below wakes held replies.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (const int fd : m_open)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    // Closing the acceptor cancels the pending accept, and the io thread runs out of work.
    asio::post(m_io, [this] { m_acceptor.close(); });
    // The io thread goes first: its accept handler appends to m_connections, so the vector may be
    // walked only once that thread has ended.
    m_io_thread.join();
    for (auto& connection : m_connections)
        connection.join();
}

void HttpServer::accept_next()
{
    // An error, such as the cancel when the acceptor closes, ends the chain: no new accept is
    // queued, so run() can return.
    m_acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error)
            return;
        m_connections.emplace_back([this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
        accept_next();
    });
}

void HttpServer::route(std::string key, std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    // The script is replaced but the hit count is kept: after two hits on key, a new script of
    // three replies answers next with its third.
    m_routes[std::move(key)] = std::move(replies);
}

void HttpServer::handle(Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

std::string HttpServer::base() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string HttpServer::url(std::string_view path) const
{
    return base() + std::string(path);
}

std::size_t HttpServer::hits(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_hits.find(key);
    return found == m_hits.end() ? 0 : found->second;
}

// True once key has n hits, false on timeout. A held request already counts, so a test can wait
// for it to arrive and then release it.
bool HttpServer::wait_for_hits(std::string_view key, std::size_t n, std::chrono::milliseconds real_timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, real_timeout, [&] {
        const auto found = m_hits.find(key);
        return found != m_hits.end() && found->second >= n;
    });
}

std::vector<Received> HttpServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<std::string> HttpServer::targets() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> seen;
    for (const Received& request : m_requests)
        seen.push_back(request.target);
    return seen;
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds real_timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, real_timeout, [&] { return m_requests.size() >= n; });
}

Received HttpServer::last_request() const
{
    std::lock_guard lock(m_mutex);
    return m_requests.empty() ? Received{} : m_requests.back();
}

void HttpServer::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_released_all = true;
    }
    m_changed.notify_all();
}

void HttpServer::release(const std::string& key)
{
    {
        std::lock_guard lock(m_mutex);
        m_released.insert(key);
    }
    m_changed.notify_all();
}

std::vector<std::uint64_t> HttpServer::streamed(std::string_view key) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_streamed.find(key);
    return found == m_streamed.end() ? std::vector<std::uint64_t>{} : found->second;
}

bool HttpServer::wait_for_streamed(std::string_view key, std::size_t n, std::chrono::milliseconds real_timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, real_timeout, [&] {
        const auto found = m_streamed.find(key);
        return found != m_streamed.end() && found->second.size() >= n;
    });
}

std::pair<std::string, Reply> HttpServer::reply_for(const Received& request)
{
    const std::string key = m_key ? m_key(request) : request.target;
    std::optional<Reply> reply;
    // Copied under the lock, so handle() may install another handler while this thread still runs
    // its own copy.
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        // Counting and choosing under one lock gives simultaneous requests for a key different
        // positions. With two replies, nth 0, 1, 2 picks index 0, 1, 1. An empty script counts as
        // no route, which also keeps size() - 1 from wrapping.
        const std::size_t nth = m_hits[key]++;
        const auto found = m_routes.find(key);
        if (found != m_routes.end() && !found->second.empty())
            reply = found->second[std::min(nth, found->second.size() - 1)];
        else
            handler = m_handler;
    }
    // Before the hold below, so waiting tests see the request while its reply is still held.
    m_changed.notify_all();
    // The test's handler runs outside the lock: it may ask the server what it has seen.
    if (!reply)
        reply = handler ? handler(request) : Reply{.status = 404};
    if (reply->hold) {
        std::unique_lock lock(m_mutex);
        // m_stopping is part of the condition because the destructor joins this thread, and a
        // reply nobody released would block it forever.
        m_changed.wait(lock, [&] { return m_stopping || m_released_all || m_released.contains(key); });
    }
    return {key, *std::move(reply)};
}

void HttpServer::stream_endless(tcp::socket& socket, const std::string& key, std::uint64_t most)
{
    constexpr std::size_t chunk_bytes = 64 * 1024;
    // The size line is hexadecimal: 10000 is 65536, the same as chunk_bytes, so the two must
    // change together.
    const std::string chunk = "10000\r\n" + std::string(chunk_bytes, 'z') + "\r\n";
    std::uint64_t sent = 0;
    boost::system::error_code error;
    // Only whole chunks are sent and only filler is counted, so a most of 100000 ends at 131072. A
    // chunk whose write fails is not counted.
    while (sent < most && !error) {
        asio::write(socket, asio::buffer(chunk), error);
        if (!error)
            sent += chunk_bytes;
    }
    {
        // Recorded whether the limit was reached or the client went away, so wait_for_streamed()
        // wakes in both cases.
        std::lock_guard lock(m_mutex);
        m_streamed[key].push_back(sent);
    }
    m_changed.notify_all();
}

void HttpServer::forget_connection(int fd)
{
    std::lock_guard lock(m_mutex);
    m_open.erase(fd);
}

void HttpServer::serve(tcp::socket socket)
{
    // Taken while the socket is open, as the same number is needed to remove it from m_open at the
    // end.
    const int fd = socket.native_handle();
    {
        std::lock_guard lock(m_mutex);
        // Returning destroys the socket and so closes it; it was never entered in m_open.
        if (m_stopping)
            return;
        m_open.insert(fd);
    }
    boost::system::error_code error;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    // A request that cannot be read whole gets no reply and is counted nowhere.
    if (!error) {
        Received received{std::string(request.method_string()), std::string(request.target()), request.body(), {}};
        for (const auto& field : request)
            received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        const auto [key, reply] = reply_for(received);

        const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        if (reply.endless_chunked) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            asio::write(socket, asio::buffer(head), error);
            if (!error)
                stream_endless(socket, key, *reply.endless_chunked);
        } else {
            // A three-byte body with a claimed_length of 10 announces 10, sends three and closes,
            // which the client sees as a body cut short.
            if (reply.send_length)
                head += "Content-Length: " + std::to_string(reply.claimed_length.value_or(reply.body.size())) + "\r\n";
            head += "Connection: close\r\n\r\n";
            asio::write(socket, asio::buffer(head), error);
            if (!error && !reply.body.empty())
                asio::write(socket, asio::buffer(reply.body), error);
        }
    }
    // Forgotten before the close, so the stop never shuts down a number the system gave out again.
    forget_connection(fd);
    // Errors are taken into error and ignored, since the client or the destructor may have ended
    // the connection already.
    socket.shutdown(tcp::socket::shutdown_both, error);
    socket.close(error);
}

HttpServer::Handler always(Reply reply)
{
    // Each call returns a copy, so the stored reply stays whole for later requests.
    return [reply = std::move(reply)](const Received&) { return reply; };
}

} // namespace talvine::test
