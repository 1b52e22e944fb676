// The microphone through PulseAudio (or PipeWire's PulseAudio server): the default source, in
// its own format, at 48 kHz.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/audio.h"
#include "util/clock.h"

namespace talvine::platform::linux_desktop {

// Each default_device() connects to the server the usual way (PULSE_SERVER, client.conf, the
// user's runtime directory) and asks which source is the default. A sink's monitor is no input
// device ("no default input device") and is never recorded. The config is the source's channels
// (a source without any is refused) at 48 kHz, which the server resamples to, so that dictation's
// whole-number decimation is exact; signed 16-bit samples are I16, everything else F32 (the
// server converts the rest). A stream records that source in fragments of 20 ms, each handed to
// the data callback on PulseAudio's thread; it starts corked and records from play(). A stream
// that fails, because the server went or the source did, reports it to the error callback and
// delivers nothing more.
// Destroy a stream from any thread but its own callbacks.
class PulseAudioInput final : public AudioInput {
public:
    // Waits are measured on clock, which must outlive every device and stream.
    explicit PulseAudioInput(util::Clock& clock);

    [[nodiscard]] std::expected<std::unique_ptr<InputDevice>, std::string> default_device() override;

private:
    util::Clock& m_clock;
};

} // namespace talvine::platform::linux_desktop
