// The loopback listener of the browser sign-ins. Internal to auth: it binds 127.0.0.1 at a port
// the OS chooses and hands the target of each GET request to the sign-ins, which say whether it is
// a callback and which page answers it. Anything else is refused and changes nothing. The port
// stays bound for as long as the listener lives, since another program on the machine could bind
// a freed one and catch the browser's callback; and only connections of our own user are heard,
// since any user can connect to 127.0.0.1 and the state travels in command lines all can read.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/system.h"
#include "util/clock.h"

namespace talvine::auth::internal {

// Ended answers a callback of a sign-in that is over, in plain text.
enum class CallbackPage { SignedIn, Failed, Ended };

struct ListenerHandlers {
    // Called on the listener's thread with the target (path and query) of each complete GET
    // request that names this listener as its Host. None: not a callback, answered 400.
    std::function<std::optional<CallbackPage>(std::string_view target)> on_request;
    // Called when the listener stops accepting on an error; the port stays bound, and resume()
    // has it accept again.
    std::function<void(std::string message)> on_failure;
};

// The documents served to the browser.
[[nodiscard]] std::string_view page_text(CallbackPage page);

class LoopbackListener {
public:
    // Each connection is dropped when it has not been answered 10 s after it was accepted, on
    // this clock, so idle or half-sent ones cannot hold the few connection slots. A connection
    // that owners does not find to be our own user's is closed at once, unread, and takes no slot.
    [[nodiscard]] static std::expected<std::unique_ptr<LoopbackListener>, std::string> start(
        ListenerHandlers handlers, util::Clock& clock, std::shared_ptr<platform::ConnectionOwners> owners);
    // The port is closed and no handler runs any more once this returns.
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return m_port; }
    // Serves on with the clock and the owners of the sign-in that starts, which outlive it, and
    // accepts again after a failure.
    void resume(util::Clock& clock, std::shared_ptr<platform::ConnectionOwners> owners);

private:
    struct Core;

    LoopbackListener(std::unique_ptr<Core> core, std::uint16_t port);

    std::unique_ptr<Core> m_core;
    std::uint16_t m_port;
    std::jthread m_thread;
};

} // namespace talvine::auth::internal
