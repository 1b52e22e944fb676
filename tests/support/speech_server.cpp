// The per-sentence speech endpoint: Beast reads the request and writes the reply.
#include "speech_server.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

namespace talvine::tests {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::unique_ptr<SpeechServer> SpeechServer::start()
{
    try {
        std::unique_ptr<SpeechServer> server(new SpeechServer());
        // The accept has to be pending before the io thread calls run(), which returns at once
        // when it has no work.
        server->accept_next();
        server->m_io_thread = std::thread([raw = server.get()] { raw->m_io.run(); });
        return server;
    } catch (const std::exception&) {
        return nullptr;
    }
}

SpeechServer::SpeechServer()
    : m_acceptor(m_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    , m_port(m_acceptor.local_endpoint().port())
{
}

// Teardown goes in order: the flag frees replies still on hold, closing the acceptor lets run()
// return, and only then are the threads joined. Without the flag, a connection waiting for a
// release that never comes would block its join.
SpeechServer::~SpeechServer()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    // Closing the acceptor cancels the pending accept, and the io thread runs out of work.
    asio::post(m_io, [this] { m_acceptor.close(); });
    // Only the io thread adds to m_connections, so once it is joined the loop below can walk the
    // vector without the mutex.
    m_io_thread.join();
    for (auto& connection : m_connections)
        connection.join();
}

// Each accept arms the next one from its own handler. An error, including the cancel from the
// destructor, arms nothing.
void SpeechServer::accept_next()
{
    m_acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error)
            return;
        {
            std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, socket = std::move(socket)]() mutable { serve(std::move(socket)); });
        }
        accept_next();
    });
}

std::string SpeechServer::base() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void SpeechServer::answer(std::string input, SpeechReply reply)
{
    std::lock_guard lock(m_mutex);
    m_replies.insert_or_assign(std::move(input), std::move(reply));
}

// The text stays in m_released, so a release that comes before its request still counts, and later
// requests for the same text are not held either.
void SpeechServer::release(const std::string& input)
{
    {
        std::lock_guard lock(m_mutex);
        m_released.insert(input);
    }
    m_changed.notify_all();
}

std::vector<SpeechRequest> SpeechServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

// Counts requests for any text, those answered with 404 included; false when the timeout passes
// first.
bool SpeechServer::wait_for_requests(std::size_t n, std::chrono::milliseconds real_timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, real_timeout, [&] { return m_requests.size() >= n; });
}

// Runs on the connection's thread. The request is recorded and announced before the hold, so a
// test can wait for its arrival and then release it.
SpeechReply SpeechServer::reply_for(SpeechRequest request)
{
    std::unique_lock lock(m_mutex);
    const std::string input = request.input;
    m_requests.push_back(std::move(request));
    m_changed.notify_all();
    const auto found = m_replies.find(input);
    if (found == m_replies.end())
        return SpeechReply{.status = 404};
    // A copy, because the wait gives up the mutex and answer() may replace the map's entry
    // meanwhile.
    const SpeechReply reply = found->second;
    if (reply.hold)
        m_changed.wait(lock, [&] { return m_stopping || m_released.contains(input); });
    return reply;
}

void SpeechServer::serve(tcp::socket socket)
{
    boost::system::error_code error;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, error);
    // A request that cannot be read is dropped unrecorded and gets no reply.
    if (error)
        return;
    const auto body = nlohmann::json::parse(request.body(), nullptr, false);
    const auto member = [&](const char* key) {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>()
                                                                              : std::string();
    };
    const SpeechReply reply = reply_for(SpeechRequest{member("input"), member("voice")});

    http::response<http::string_body> response{http::int_to_status(static_cast<unsigned>(reply.status)), 11};
    response.set(http::field::connection, "close");
    response.body() = reply.body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    response.prepare_payload();
    http::write(socket, response, error);
    socket.shutdown(tcp::socket::shutdown_both, error);
}

} // namespace talvine::tests
