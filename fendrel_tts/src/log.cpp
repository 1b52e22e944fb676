/*
 * Keeps one process-wide handler behind a mutex and passes messages to it. Logging copies the
 * shared pointer under the lock and calls the handler after releasing it, so a handler replaced
 * meanwhile lives until that call returns.
 */
#include "fendrel_tts/src/log.h"

#include <memory>
#include <mutex>
#include <utility>

namespace fendrel_tts {

namespace {

std::mutex g_handler_mutex;
std::shared_ptr<const LogHandler> g_handler;

} // namespace

void set_log_handler(LogHandler handler)
{
    // An empty handler is stored as null, which log treats as nowhere to send messages.
    auto installed = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(g_handler_mutex);
    g_handler = std::move(installed);
}

namespace internal {

void log(LogLevel level, std::string_view target, std::string_view message)
{
    // The call happens outside the lock, so a handler may itself log or install another handler
    // without deadlock.
    std::shared_ptr<const LogHandler> handler;
    {
        std::lock_guard lock(g_handler_mutex);
        handler = g_handler;
    }
    if (handler)
        (*handler)(level, target, message);
}

} // namespace internal

} // namespace fendrel_tts
