// The cloud speech endpoint on 127.0.0.1, answering by sentence. A reading asks for its first
// sentences at once, so the answer follows the request's "input", not its order of arrival, and
// each connection has a thread of its own: one sentence held back never delays another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace talvine::tests {

struct SpeechReply {
    int status = 200;
    std::string body = {};
    // Waits for release(input) after the request arrived.
    bool hold = false;
};

// One request as received: what to say, and in which voice.
struct SpeechRequest {
    std::string input;
    std::string voice;

    friend bool operator==(const SpeechRequest&, const SpeechRequest&) = default;
};

class SpeechServer {
public:
    // Listens on a free port of 127.0.0.1; nullptr when that fails.
    static std::unique_ptr<SpeechServer> start();
    ~SpeechServer();
    SpeechServer(const SpeechServer&) = delete;
    SpeechServer& operator=(const SpeechServer&) = delete;

    [[nodiscard]] std::string base() const;
    // The reply to every request whose "input" is this text; other texts get 404.
    void answer(std::string input, SpeechReply reply);
    void release(const std::string& input);

    // The requests received so far, in order of arrival.
    [[nodiscard]] std::vector<SpeechRequest> requests() const;
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds real_timeout) const;

private:
    SpeechServer();
    void accept_next();
    void serve(boost::asio::ip::tcp::socket socket);
    SpeechReply reply_for(SpeechRequest request);

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    unsigned short m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, SpeechReply> m_replies;
    std::set<std::string> m_released;
    std::vector<SpeechRequest> m_requests;
    bool m_stopping = false;
    std::vector<std::thread> m_connections;
    std::thread m_io_thread;
};

} // namespace talvine::tests
