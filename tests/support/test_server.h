// A small HTTP/1.1 server on 127.0.0.1 for the download tests: each path answers with a script of
// replies, including faults a real network produces (a body cut short, a wrong length, no length,
// redirects, a reply held back until the test lets it go).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // Waits for release() after the request arrived, before answering.
    bool hold = false;
};

// What the server last received.
struct Received {
    std::string method = {};
    std::string target = {};
    std::string body = {};
    std::vector<std::pair<std::string, std::string>> headers = {};
};

class TestServer {
public:
    // Listens on 127.0.0.1 on a free port; nullptr when that fails.
    static std::unique_ptr<TestServer> start();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The nth request for path gets the nth reply; the last one repeats. Unknown paths get 404.
    void route(std::string path, std::vector<Reply> replies);
    [[nodiscard]] std::string url(std::string_view path) const;
    [[nodiscard]] std::string base() const;
    [[nodiscard]] std::size_t hits(std::string_view path) const;
    bool wait_for_hits(std::string_view path, std::size_t n, std::chrono::milliseconds real_timeout) const;
    // Lets every held reply go, now and later.
    void release();
    [[nodiscard]] Received last_request() const;

private:
    TestServer();
    void serve();
    void answer(boost::asio::ip::tcp::socket& socket);
    Reply next_reply(const std::string& path);

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    unsigned short m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::vector<Reply>, std::less<>> m_routes;
    std::map<std::string, std::size_t, std::less<>> m_hits;
    Received m_last;
    bool m_released = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace talvine::test
