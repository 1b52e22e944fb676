// A small HTTP server on 127.0.0.1 for the update tests: it answers each request from a handler
// the test scripts and records the request targets. One connection at a time, on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace talvine::updates::testing {

// Runs a blocking accept loop on a thread the constructor starts, while the test's thread sets
// handlers and reads back what was asked. A connection passes from serve_all() to serve_one(),
// which reads one request, notes its target, asks the current handler for a Reply and writes it.
// The mutex guards the handler, the targets and the stop flag, which both threads use; the port
// needs no lock, as it is set before the thread starts.
class UpdateServer {
public:
    struct Reply {
        unsigned status = 200;
        std::string body;
    };
    using Handler = std::function<Reply(const std::string& target)>;

    UpdateServer()
    {
        namespace asio = boost::asio;
        // Port 0 lets the system pick a free port, which is read back from the bound acceptor
        // below.
        const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
        m_acceptor.open(loopback.protocol());
        m_acceptor.bind(loopback);
        m_acceptor.listen();
        m_port = m_acceptor.local_endpoint().port();
        // Started last: the socket already listens, so a client may connect as soon as the
        // constructor returns.
        m_thread = std::jthread([this] { serve_all(); });
    }

    ~UpdateServer()
    {
        {
            // The flag must be set before the connect below; otherwise the loop could wake, see no
            // stop and block in accept again, and the join would never return.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        // Wakes the blocking accept, which then sees the flag.
        boost::asio::ip::tcp::socket poke(m_io);
        boost::system::error_code ignored;
        poke.connect(m_acceptor.local_endpoint(ignored), ignored);
        m_thread.join();
    }

    void serve(Handler handler)
    {
        std::lock_guard lock(m_mutex);
        m_handler = std::move(handler);
    }

    void serve_always(Reply reply)
    {
        serve([reply](const std::string&) { return reply; });
    }

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    [[nodiscard]] std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

    [[nodiscard]] std::vector<std::string> targets() const
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

    [[nodiscard]] std::size_t requests() const { return targets().size(); }

private:
    void serve_all()
    {
        while (true) {
            boost::asio::ip::tcp::socket socket(m_io);
            boost::system::error_code ec;
            m_acceptor.accept(socket, ec);
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping)
                    return;
            }
            if (!ec)
                serve_one(socket);
        }
    }

    void serve_one(boost::asio::ip::tcp::socket& socket)
    {
        namespace http = boost::beast::http;
        boost::system::error_code ec;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec)
            return;
        const std::string target(request.target());
        // Copied under the lock but called outside it, so a handler may itself call serve() or
        // targets() without deadlock.
        Handler handler;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the reply is written, so a client that has its answer finds its
            // request in targets().
            m_targets.push_back(target);
            handler = m_handler;
        }
        const Reply reply = handler ? handler(target) : Reply{404, "no handler"};
        http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
        response.set(http::field::content_type, "application/json");
        response.keep_alive(false);
        response.body() = reply.body;
        // Derives Content-Length from the body, so it has to follow the body's assignment.
        response.prepare_payload();
        http::write(socket, response, ec);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor{m_io};
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    Handler m_handler;
    std::vector<std::string> m_targets;
    std::jthread m_thread;
};

} // namespace talvine::updates::testing
