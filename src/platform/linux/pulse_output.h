// Audio output through PulseAudio, the desktop backend of platform::AudioOutput.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/audio.h"
#include "util/clock.h"

namespace talvine::platform::linux_desktop {

// Plays on the default sink of the server libpulse finds by default (PULSE_SERVER, else the
// user's runtime directory). Every opened sink has its own connection and main-loop thread, and
// connects anew when the next buffer comes after the server dropped it (a restart of the server,
// say), so reading aloud comes back with the server.
class PulseOutput final : public AudioOutput {
public:
    // Times are measured on clock, which must outlive every sink.
    explicit PulseOutput(util::Clock& clock);

    // Connects and waits until the server has accepted the connection, 5 s at most; the sink's
    // stream is made when the first buffer arrives.
    [[nodiscard]] std::expected<std::unique_ptr<AudioSink>, std::string> open_default() override;

private:
    util::Clock& m_clock;
};

} // namespace talvine::platform::linux_desktop
