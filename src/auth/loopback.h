// The loopback listener of one browser sign-in. Internal to auth: it binds 127.0.0.1 at a port
// the OS chooses, hands the first browser request's target to the sign-in, answers with the page
// the sign-in picks, and then stops.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace talvine::auth::internal {

enum class CallbackPage { SignedIn, Failed };

struct CallbackReply {
    CallbackPage page = CallbackPage::Failed;
    // Runs on the listener's thread once the page is sent, or could not be.
    std::function<void()> after_sent;
};

struct ListenerHandlers {
    // Called once, on the listener's thread, with the target (path and query) of the first
    // complete GET request.
    std::function<CallbackReply(std::string_view target)> on_callback;
    // Called instead when the listener stops on an error before any callback.
    std::function<void(std::string message)> on_failure;
};

// The HTML documents served to the browser.
[[nodiscard]] std::string_view page_html(CallbackPage page);

class LoopbackListener {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<LoopbackListener>, std::string> start(ListenerHandlers handlers);
    // Cancels: the port is closed and no handler runs any more once this returns.
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    struct Core;

    LoopbackListener(std::unique_ptr<Core> core, std::uint16_t port);

    std::unique_ptr<Core> m_core;
    std::uint16_t m_port;
    std::jthread m_thread;
};

} // namespace talvine::auth::internal
