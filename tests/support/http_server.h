// The scripted HTTP/1.1 server on 127.0.0.1 that the tests start: each request is keyed (by its
// target, or by what the test's key reads from it), and each key answers with a script of replies,
// including faults a real network produces (a body cut short, a wrong length, no length, a reply
// held back until the test lets it go). Every connection has a thread of its own, so a held reply
// never delays another request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace talvine::test {

struct Reply {
    int status = 200;
    // Sent as it is; with claimed_length above its size, the connection closes after it.
    std::string body = {};
    // Without a length the body ends when the connection closes.
    bool send_length = true;
    std::optional<std::size_t> claimed_length = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Waits, after the request arrived, until release() or release(its key).
    bool hold = false;
    // In place of body: a chunked body of filler with no last chunk, so it never ends, and no
    // "Connection: close" to let the client stop reading early. The server gives up once it has
    // sent this many bytes, or at once when the client goes.
    std::optional<std::uint64_t> endless_chunked = {};
};

// One request as the server received it.
struct Received {
    std::string method = {};
    std::string target = {};
    std::string body = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
};

class HttpServer {
public:
    // What routes, hits and holds go by.
    using Key = std::function<std::string(const Received&)>;
    // Answers the requests whose key no route names.
    using Handler = std::function<Reply(const Received&)>;

    // Listens on 127.0.0.1 on a free port; nullptr when that fails. Requests are keyed by their
    // target unless key says otherwise.
    static std::unique_ptr<HttpServer> start(Key key = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The nth request for key gets the nth reply; the last one repeats.
    void route(std::string key, std::vector<Reply> replies);
    // Without a handler, a key no route names gets 404.
    void handle(Handler handler);

    [[nodiscard]] std::string url(std::string_view path) const;
    [[nodiscard]] std::string base() const;

    [[nodiscard]] std::size_t hits(std::string_view key) const;
    bool wait_for_hits(std::string_view key, std::size_t n, std::chrono::milliseconds real_timeout) const;
    // Every request received so far, in order of arrival.
    [[nodiscard]] std::vector<Received> requests() const;
    // Their targets, in the same order.
    [[nodiscard]] std::vector<std::string> targets() const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds real_timeout) const;
    // The latest request; an empty one before any arrived.
    [[nodiscard]] Received last_request() const;
    // The body bytes each endless reply for key got out before it ended, in order.
    [[nodiscard]] std::vector<std::uint64_t> streamed(std::string_view key) const;
    bool wait_for_streamed(std::string_view key, std::size_t n, std::chrono::milliseconds real_timeout) const;

    // Lets every held reply go, now and later.
    void release();
    // Lets the held replies of key go, now and later.
    void release(const std::string& key);

private:
    explicit HttpServer(Key key);
    void accept_next();
    void serve(boost::asio::ip::tcp::socket socket);
    std::pair<std::string, Reply> reply_for(const Received& request);
    void stream_endless(boost::asio::ip::tcp::socket& socket, const std::string& key, std::uint64_t most);
    void forget_connection(int fd);

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    unsigned short m_port = 0;
    const Key m_key;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::vector<Reply>, std::less<>> m_routes;
    Handler m_handler;
    std::map<std::string, std::size_t, std::less<>> m_hits;
    std::vector<Received> m_requests;
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> m_streamed;
    bool m_released_all = false;
    std::set<std::string> m_released;
    bool m_stopping = false;
    // The sockets of the connections still being served, shut down when the server stops so a
    // client that never finishes its request cannot hold the destructor.
    std::set<int> m_open;
    std::vector<std::thread> m_connections;
    std::thread m_io_thread;
};

// A handler that gives every request the same reply.
[[nodiscard]] HttpServer::Handler always(Reply reply);

} // namespace talvine::test
