// One running dictation as the shell holds it.
#pragma once

#include <string>
#include <variant>

#include "util/oneshot.h"

namespace talvine::stt {

struct Session {
    // The on-device provider's id, or "cloud"; also chooses how long release waits for the text.
    std::string model;
    // Sending, or dropping, ends the recording.
    util::OneShotSender<std::monostate> stop_tx;
    // The final text, possibly empty; closed when the session ends without one.
    util::OneShotReceiver<std::string> result_rx;
};

} // namespace talvine::stt
