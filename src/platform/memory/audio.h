// In-memory audio: an output whose sinks really consume what they are given, at the rate of the
// platform clock, and a scripted microphone that a test feeds with samples.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio.h"
#include "platform/memory/journal.h"
#include "util/clock.h"

namespace talvine::platform::memory {

struct AppendedBuffer {
    // The platform clock's monotonic time, in milliseconds.
    std::int64_t at_ms = 0;
    std::vector<float> samples;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// Plays its queue in order at real-time rate as measured on the clock: with a ManualClock,
// advancing the clock by the queued sound's duration empties it. A new sink plays; stop() drops
// the queue and leaves play or pause as it was. A buffer with no channels or a zero rate is
// recorded but has nothing to play. While the output is gone (the sound server went away) nothing
// is queued and the sink reports lost sound; while it stalls (the server stopped answering) the
// queue stays and nothing of it plays. Thread-safe. Calls are recorded as "sink.append"
// (with frames, channels and rate), "sink.pause", "sink.play", "sink.stop" and "sink.release";
// empty(), lost() and played() are polled and not recorded.
class MemoryAudioSink final : public AudioSink {
public:
    MemoryAudioSink(std::shared_ptr<Journal> journal, util::Clock& clock);

    void append(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t sample_rate) override;
    void pause() override;
    void play() override;
    void stop() override;
    [[nodiscard]] bool empty() override;
    [[nodiscard]] bool lost() override;
    [[nodiscard]] util::Nanos played() override;

    // The application dropped the sink it opened: the queue goes and nothing plays any more.
    void release();

    // Test-facing.
    [[nodiscard]] std::vector<AppendedBuffer> appended() const;
    [[nodiscard]] bool playing() const;
    [[nodiscard]] bool released() const;
    // How long the queue still plays for.
    [[nodiscard]] util::Nanos queued();
    // The sound server goes away: what is queued is lost, and so is every append until it is back.
    void output_gone();
    // The sound server stops answering: what is queued stays, and nothing plays until it is back.
    void output_stalls();
    void output_back();

private:
    struct Queued {
        std::uint64_t frames;
        std::uint32_t sample_rate;
        util::Nanos duration;
    };

    // Plays what the time since the last call allows. Called with m_mutex held.
    void consume();

    const std::shared_ptr<Journal> m_journal;
    util::Clock& m_clock;
    mutable std::mutex m_mutex;
    std::deque<Queued> m_queue;
    // How much of the front buffer has played.
    util::Nanos m_front_played{0};
    util::Nanos m_consumed_until;
    bool m_playing = true;
    bool m_released = false;
    bool m_output_gone = false;
    bool m_output_stalled = false;
    util::Nanos m_played{0};
    bool m_lost = false;
    std::vector<AppendedBuffer> m_appended;
};

// Thread-safe. Calls are recorded as "audio.open_default".
class MemoryAudioOutput final : public AudioOutput {
public:
    MemoryAudioOutput(std::shared_ptr<Journal> journal, util::Clock& clock);

    // The sink handed out releases its MemoryAudioSink when destroyed.
    [[nodiscard]] std::expected<std::unique_ptr<AudioSink>, std::string> open_default() override;

    // Test-facing: every sink opened, oldest first.
    [[nodiscard]] std::vector<std::shared_ptr<MemoryAudioSink>> sinks() const;

private:
    const std::shared_ptr<Journal> m_journal;
    util::Clock& m_clock;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<MemoryAudioSink>> m_sinks;
};

// One scripted microphone. The newest stream built is the live one; it receives what feed()
// delivers once it plays, converted to its sample format, on the thread that calls feed(). A
// stream's callbacks never run after its destruction has begun. Thread-safe. Calls are recorded
// as "mic.default_device", "mic.name", "mic.default_config", "mic.build_stream", "mic.play" and
// "mic.release" (a stream destroyed, its device released).
class MemoryAudioInput final : public AudioInput {
public:
    explicit MemoryAudioInput(std::shared_ptr<Journal> journal);

    [[nodiscard]] std::expected<std::unique_ptr<InputDevice>, std::string> default_device() override;

    // Test-facing helpers.

    // What the device reports; "Memory Microphone", mono 48 kHz f32 until set.
    void set_device(std::string name, InputConfig config);
    // One hardware buffer to the live stream's data callback. False when no stream plays.
    bool feed(const std::vector<float>& samples);
    bool feed(const std::vector<std::int16_t>& samples);
    // The audio system reporting a failure to the live stream's error callback. False when there
    // is no live stream.
    bool fail_stream(std::string text);
    // A live stream exists and plays.
    [[nodiscard]] bool streaming() const;
    // The config the live stream was built with.
    [[nodiscard]] std::optional<InputConfig> stream_config() const;

private:
    struct Core;
    class Device;
    class Stream;

    std::shared_ptr<Core> m_core;
};

} // namespace talvine::platform::memory
