// Detached threads of the dictation sessions. A thread that cannot start has no recovery: the
// process ends with one line.
#pragma once

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "util/log.h"

namespace talvine::stt::internal {

template <class Body>
void spawn_detached(std::string_view tag, Body body)
{
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        util::log_err(tag, "failed to spawn thread");
        std::abort();
    }
}

} // namespace talvine::stt::internal
