// The loopback listener of one browser sign-in. Internal to auth: it binds 127.0.0.1 at a port
// the OS chooses and hands the target of each GET request to the sign-in, which says whether it is
// the callback. Anything else is refused and changes nothing: the port stays bound, since another
// program on the machine could bind a freed one and catch the browser's callback. Once the
// callback is answered with the page the sign-in picks, the listener stops.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/clock.h"

namespace talvine::auth::internal {

enum class CallbackPage { SignedIn, Failed };

struct CallbackReply {
    CallbackPage page = CallbackPage::Failed;
    // Runs on the listener's thread once the page is sent, or could not be.
    std::function<void()> after_sent;
};

struct ListenerHandlers {
    // Called on the listener's thread with the target (path and query) of each complete GET
    // request that names this listener as its Host. None: not the callback, answered 400.
    std::function<std::optional<CallbackReply>(std::string_view target)> on_request;
    // Called instead when the listener stops on an error before any callback.
    std::function<void(std::string message)> on_failure;
};

// The HTML documents served to the browser.
[[nodiscard]] std::string_view page_html(CallbackPage page);

class LoopbackListener {
public:
    // Each connection is dropped when it has not been answered 10 s after it was accepted, on
    // this clock, so idle or half-sent ones cannot hold the few connection slots.
    [[nodiscard]] static std::expected<std::unique_ptr<LoopbackListener>, std::string> start(ListenerHandlers handlers,
                                                                                             util::Clock& clock);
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
