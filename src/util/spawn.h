// Threads nobody joins: they run until their work ends or the process does.
#pragma once

#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "util/log.h"

namespace talvine::util {

// Runs fn(args...) on a detached thread, taking them as std::thread does. The error is the
// system's reason the thread could not be started; what it means is the caller's to say.
template <class Fn, class... Args>
[[nodiscard]] std::expected<void, std::string> spawn_detached(Fn&& fn, Args&&... args)
{
    try {
        std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...).detach();
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(error.what()));
    }
    return {};
}

// The same for a thread its caller has no way on without: one that cannot start ends the process
// with the line under tag.
template <class Fn, class... Args>
void spawn_detached_or_abort(std::string_view tag, std::string_view line, Fn&& fn, Args&&... args)
{
    if (spawn_detached(std::forward<Fn>(fn), std::forward<Args>(args)...))
        return;
    log_err(tag, line);
    std::abort();
}

} // namespace talvine::util
