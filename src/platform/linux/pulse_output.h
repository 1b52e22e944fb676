// Audio output through PulseAudio, the desktop backend of platform::AudioOutput.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/audio.h"

namespace talvine::platform::linux_desktop {

// Plays on the default sink of the server libpulse finds by default (PULSE_SERVER, else the
// user's runtime directory). Every opened sink has its own connection and main-loop thread.
class PulseOutput final : public AudioOutput {
public:
    // Connects and waits until the server has accepted the connection; the sink's stream is made
    // when the first buffer arrives.
    std::expected<std::unique_ptr<AudioSink>, std::string> open_default() override;
};

} // namespace talvine::platform::linux_desktop
