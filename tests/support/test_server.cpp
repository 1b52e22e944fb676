// The scripted test server: Beast parses each request, the reply is written as raw bytes so a
// test can send a length the body does not have. One connection at a time, closed after it.
#include "support/test_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace talvine::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::unique_ptr<TestServer> TestServer::start()
{
    try {
        // The constructor is private, out of reach of std::make_unique. It binds and listens, so a
        // failure there throws and ends as nullptr.
        std::unique_ptr<TestServer> server(new TestServer());
        server->m_thread = std::thread([raw = server.get()] { raw->serve(); });
        return server;
    } catch (const std::exception&) {
        return nullptr;
    }
}

TestServer::TestServer()
    : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
{
    m_port = m_acceptor.local_endpoint().port();
}

// Sets both flags before waking anything: m_released frees a reply on hold, m_stopping ends the
// loop in serve() after its next accept.
TestServer::~TestServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_released = true;
    }
    m_changed.notify_all();
    // A connection of our own wakes the blocking accept so the thread sees the flag.
    try {
        asio::io_context io;
        tcp::socket wake(io);
        wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), m_port));
    } catch (const std::exception&) {
    }
    if (m_thread.joinable())
        m_thread.join();
}

// Replaces the path's script but leaves its hit count alone: after two hits, a new script is
// entered at its third reply, or at its last if it is shorter.
void TestServer::route(std::string path, std::vector<Reply> replies)
{
    std::lock_guard lock(m_mutex);
    m_routes[std::move(path)] = std::move(replies);
}

std::string TestServer::base() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::string TestServer::url(std::string_view path) const
{
    return base() + std::string(path);
}

std::size_t TestServer::hits(std::string_view path) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_hits.find(path);
    return found == m_hits.end() ? 0 : found->second;
}

// Hits are counted before a hold, so this returns while the reply is still held back. False when
// the timeout passes first.
bool TestServer::wait_for_hits(std::string_view path, std::size_t n, std::chrono::milliseconds real_timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, real_timeout, [&] {
        const auto found = m_hits.find(path);
        return found != m_hits.end() && found->second >= n;
    });
}

void TestServer::release()
{
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

Received TestServer::last_request() const
{
    std::lock_guard lock(m_mutex);
    return m_last;
}

// Connections are answered on this one thread, so while a reply is held the later ones wait their
// turn.
void TestServer::serve()
{
    while (true) {
        tcp::socket socket(m_io);
        boost::system::error_code error;
        m_acceptor.accept(socket, error);
        {
            // Checked after the accept and before answering, so the connection the destructor
            // makes to itself is never read as a request.
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
        }
        if (!error)
            answer(socket);
    }
}

Reply TestServer::next_reply(const std::string& path)
{
    std::unique_lock lock(m_mutex);
    // Takes the count before raising it, so the first request sees 0. Unrouted paths are counted
    // too.
    const std::size_t nth = m_hits[path]++;
    m_changed.notify_all();
    const auto found = m_routes.find(path);
    if (found == m_routes.end() || found->second.empty())
        return Reply{.status = 404};
    // With two replies, requests 0, 1 and 2 pick indexes 0, 1 and 1. It is a copy, as the wait
    // below gives up the mutex and route() may replace the script meanwhile.
    Reply reply = found->second[std::min(nth, found->second.size() - 1)];
    if (reply.hold)
        m_changed.wait(lock, [&] { return m_released; });
    return reply;
}

void TestServer::answer(tcp::socket& socket)
{
    boost::system::error_code error;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    if (error)
        return;
    {
        // Stored before next_reply() counts the hit, so a test that has waited for the hit finds
        // this request, or a later one, in last_request().
        std::lock_guard lock(m_mutex);
        m_last = Received{std::string(request.method_string()), std::string(request.target()), request.body(), {}};
        for (const auto& field : request)
            m_last.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // The whole target is the key, so a query string is part of the path to route.
    const Reply reply = next_reply(std::string(request.target()));

    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)));
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // A claimed length wins over the real one: claiming 10 for a body of 5 bytes leaves the client
    // 5 short when the connection closes.
    if (reply.send_length)
        head += "Content-Length: " + std::to_string(reply.claimed_length.value_or(reply.body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    asio::write(socket, asio::buffer(head), error);
    if (!error && !reply.body.empty())
        asio::write(socket, asio::buffer(reply.body), error);
    // The close is what ends a body sent without a length. Errors are ignored here, as the client
    // may have hung up first.
    socket.shutdown(tcp::socket::shutdown_both, error);
    socket.close(error);
}

} // namespace talvine::test
