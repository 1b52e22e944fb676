// In-memory audio output and the scripted microphone.
#include "platform/memory/audio.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <span>
#include <utility>
#include <variant>

#include "util/log.h"

namespace talvine::platform::memory {

namespace {

// Simulates sound output and a microphone without real devices or threads of its own. A sink's
// playback moves on only when a call reaches consume(), which turns the clock time since the last
// such call into sound played. The application holds an OpenedSink, which forwards to a
// MemoryAudioSink that the output also keeps, so a test can inspect it after its release. On the
// input side Device, Stream and the test-facing calls share one Core: build_stream() makes a
// stream live, play() opens it to data, and feed() calls back on the feeding thread. Where both
// Core locks are needed, delivery is taken before mutex.
std::int64_t millis(util::Nanos t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
}

// What open_default() hands to the application: the sink it uses, released when it is dropped.
class OpenedSink final : public AudioSink {
public:
    explicit OpenedSink(std::shared_ptr<MemoryAudioSink> sink)
        : m_sink(std::move(sink))
    {
    }
    // Only marks the shared sink as released; the object itself lives on in MemoryAudioOutput's
    // list, so its recorded buffers stay readable.
    ~OpenedSink() override { m_sink->release(); }
    OpenedSink(const OpenedSink&) = delete;
    OpenedSink& operator=(const OpenedSink&) = delete;

    void append(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t sample_rate) override
    {
        m_sink->append(std::move(interleaved), channels, sample_rate);
    }
    void pause() override { m_sink->pause(); }
    void play() override { m_sink->play(); }
    void stop() override { m_sink->stop(); }
    bool empty() override { return m_sink->empty(); }
    bool lost() override { return m_sink->lost(); }
    util::Nanos played() override { return m_sink->played(); }

private:
    std::shared_ptr<MemoryAudioSink> m_sink;
};

// The journal's spelling: "f32", "i16", and the other formats by their names.
std::string format_name(SampleFormat format)
{
    std::string name(sample_format_name(format));
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Dividing by 32768 maps the full range into [-1, 1): -32768 becomes -1.0 and 32767 becomes about
// 0.99997.
std::vector<float> to_f32(const std::vector<std::int16_t>& samples)
{
    std::vector<float> out;
    out.reserve(samples.size());
    for (std::int16_t sample : samples)
        out.push_back(static_cast<float>(sample) / 32768.0f);
    return out;
}

// Clamps before scaling by 32767, since a sample of 1.5 would give about 49150, which does not fit
// 16 bits. Full scale becomes 32767 or -32767, and 0.5 becomes 16384, as lround rounds halves away
// from zero. A round trip through to_f32() is therefore not exact: -32768 comes back as -32767.
std::vector<std::int16_t> to_i16(const std::vector<float>& samples)
{
    std::vector<std::int16_t> out;
    out.reserve(samples.size());
    for (float sample : samples) {
        // NaN becomes silence rather than reaching the integer cast.
        const float bounded = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
        out.push_back(static_cast<std::int16_t>(std::lround(bounded * 32767.0f)));
    }
    return out;
}

} // namespace

MemoryAudioSink::MemoryAudioSink(std::shared_ptr<Journal> journal, util::Clock& clock)
    : m_journal(std::move(journal))
    , m_clock(clock)
    , m_consumed_until(clock.monotonic())
{
}

// Charges the elapsed time to the front buffer and carries the excess into the next. With buffers
// of 1 s and 0.5 s queued, 1.2 s drops the first and leaves 0.2 s played of the second. Had 2 s
// passed, both would go, and the 0.5 s left over would be taken off m_played again, giving 1.5 s.
void MemoryAudioSink::consume()
{
    const util::Nanos now = m_clock.monotonic();
    const util::Nanos elapsed = now - m_consumed_until;
    // Moves on even when the sink is paused, stalled or released, so that time is skipped rather
    // than played in one go later.
    m_consumed_until = now;
    if (!m_playing || m_released || m_output_stalled)
        return;
    m_front_played += elapsed;
    m_played += elapsed;
    while (!m_queue.empty() && m_front_played >= m_queue.front().duration) {
        m_front_played -= m_queue.front().duration;
        m_queue.pop_front();
    }
    // Time spent with nothing queued does not count towards the next buffer, nor as played.
    if (m_queue.empty()) {
        m_played -= m_front_played;
        m_front_played = util::Nanos{0};
    }
}

void MemoryAudioSink::append(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t sample_rate)
{
    // Integer division ignores an incomplete last frame: 5 samples in 2 channels count as 2
    // frames.
    const std::uint64_t frames = channels == 0 ? 0 : interleaved.size() / channels;
    m_journal->record("sink.append", util::str_cat(frames, " frames, ", channels, " ch, ", sample_rate, " Hz"));
    std::lock_guard lock(m_mutex);
    // Settles the time before this buffer first; otherwise a gap with an empty queue would be
    // charged to the new sound.
    consume();
    if (frames > 0 && sample_rate > 0 && !m_released) {
        // A playable append decides the lost state anew: it sets it while the output is gone and
        // clears it once the output is back.
        m_lost = m_output_gone;
        // Whole nanoseconds, rounded down: 480 frames at 48000 Hz last 10 ms. Multiplying before
        // dividing keeps the fraction of a second.
        const util::Nanos duration{static_cast<util::Nanos::rep>(frames * 1'000'000'000ull / sample_rate)};
        if (!m_output_gone)
            m_queue.push_back(Queued{frames, sample_rate, duration});
    }
    // Recorded even when nothing was queued, including after release. consume() has just set
    // m_consumed_until to the present, so it serves as the timestamp.
    m_appended.push_back(AppendedBuffer{millis(m_consumed_until), std::move(interleaved), channels, sample_rate});
}

void MemoryAudioSink::pause()
{
    m_journal->record("sink.pause");
    std::lock_guard lock(m_mutex);
    // Must run before the flag changes, so that sound played up to the pause still counts.
    consume();
    m_playing = false;
}

void MemoryAudioSink::play()
{
    m_journal->record("sink.play");
    std::lock_guard lock(m_mutex);
    // Runs while the flag is still false after a pause, which discards the paused time instead of
    // playing it.
    consume();
    m_playing = true;
}

void MemoryAudioSink::stop()
{
    m_journal->record("sink.stop");
    std::lock_guard lock(m_mutex);
    m_queue.clear();
    // The progress belonged to the dropped front buffer; left in place it would shorten the next
    // one.
    m_front_played = util::Nanos{0};
}

bool MemoryAudioSink::empty()
{
    std::lock_guard lock(m_mutex);
    consume();
    return m_queue.empty();
}

bool MemoryAudioSink::lost()
{
    std::lock_guard lock(m_mutex);
    // Needs no consume(), because only append() and output_gone() change this flag, not the
    // passing of time.
    return m_lost;
}

util::Nanos MemoryAudioSink::played()
{
    std::lock_guard lock(m_mutex);
    consume();
    return m_played;
}

void MemoryAudioSink::output_gone()
{
    std::lock_guard lock(m_mutex);
    // Sound that finished before the output went is removed here, so it does not count as lost
    // below.
    consume();
    m_output_gone = true;
    // Keeps an earlier loss; output_back() does not clear it, only the next playable append does.
    m_lost = m_lost || !m_queue.empty();
    m_queue.clear();
    m_front_played = util::Nanos{0};
}

void MemoryAudioSink::output_stalls()
{
    std::lock_guard lock(m_mutex);
    consume();
    m_output_stalled = true;
}

void MemoryAudioSink::output_back()
{
    std::lock_guard lock(m_mutex);
    // Runs with the stall flag still set, so the stalled time is dropped and the queue resumes
    // where it stopped.
    consume();
    m_output_gone = false;
    m_output_stalled = false;
}

void MemoryAudioSink::release()
{
    m_journal->record("sink.release");
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_queue.clear();
    m_front_played = util::Nanos{0};
}

std::vector<AppendedBuffer> MemoryAudioSink::appended() const
{
    std::lock_guard lock(m_mutex);
    return m_appended;
}

bool MemoryAudioSink::playing() const
{
    std::lock_guard lock(m_mutex);
    return m_playing && !m_released;
}

bool MemoryAudioSink::released() const
{
    std::lock_guard lock(m_mutex);
    return m_released;
}

util::Nanos MemoryAudioSink::queued()
{
    std::lock_guard lock(m_mutex);
    consume();
    util::Nanos total{0};
    for (const Queued& buffer : m_queue)
        total += buffer.duration;
    // Not negative: consume() leaves m_front_played below the front buffer's duration, or at zero
    // with an empty queue.
    return total - m_front_played;
}

MemoryAudioOutput::MemoryAudioOutput(std::shared_ptr<Journal> journal, util::Clock& clock)
    : m_journal(std::move(journal))
    , m_clock(clock)
{
}

std::expected<std::unique_ptr<AudioSink>, std::string> MemoryAudioOutput::open_default()
{
    // A scripted failure returns before a sink is made, so sinks() lists successful opens only.
    if (auto failure = m_journal->enter("audio.open_default"))
        return std::unexpected(std::move(*failure));
    auto sink = std::make_shared<MemoryAudioSink>(m_journal, m_clock);
    {
        std::lock_guard lock(m_mutex);
        m_sinks.push_back(sink);
    }
    return std::make_unique<OpenedSink>(std::move(sink));
}

std::vector<std::shared_ptr<MemoryAudioSink>> MemoryAudioOutput::sinks() const
{
    std::lock_guard lock(m_mutex);
    return m_sinks;
}

struct MemoryAudioInput::Core {
    explicit Core(std::shared_ptr<Journal> journal)
        : journal(std::move(journal))
    {
    }

    // Delivers one buffer to the live stream, converted to its format.
    template <class Sample>
    bool deliver(const std::vector<Sample>& samples);

    const std::shared_ptr<Journal> journal;
    // Held while a callback runs; a stream's destructor takes it first, so no callback outlives it.
    std::mutex delivery;
    // Guards the fields below and the streams' m_playing. It is not held during callbacks, so a
    // callback may call stream_config() or set_device().
    mutable std::mutex mutex;
    std::string name = "Memory Microphone";
    InputConfig config;
    Stream* live = nullptr;
};

class MemoryAudioInput::Stream final : public InputStream {
public:
    Stream(std::shared_ptr<Core> core, InputConfig config, std::function<void(InputData)> on_data,
           std::function<void(std::string)> on_error)
        : m_core(std::move(core))
        , m_config(config)
        , m_on_data(std::move(on_data))
        , m_on_error(std::move(on_error))
    {
    }

    ~Stream() override
    {
        {
            // Waits for a running callback to finish. The lock is not recursive, so a callback
            // must not destroy its own stream.
            std::lock_guard delivering(m_core->delivery);
            std::lock_guard lock(m_core->mutex);
            // A newer stream may have taken over, and destroying the old one must leave that one
            // live.
            if (m_core->live == this)
                m_core->live = nullptr;
        }
        m_core->journal->record("mic.release");
    }

    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    std::expected<void, std::string> play() override
    {
        if (auto failure = m_core->journal->enter("mic.play"))
            return std::unexpected(std::move(*failure));
        std::lock_guard lock(m_core->mutex);
        m_playing = true;
        return {};
    }

    // Core calls these with the delivery lock held, so the stream cannot go meanwhile.
    [[nodiscard]] const InputConfig& config() const { return m_config; }
    [[nodiscard]] bool playing() const { return m_playing; }
    void data(InputData data) const
    {
        if (m_on_data)
            m_on_data(data);
    }
    void error(std::string text) const
    {
        if (m_on_error)
            m_on_error(std::move(text));
    }

private:
    const std::shared_ptr<Core> m_core;
    const InputConfig m_config;
    const std::function<void(InputData)> m_on_data;
    const std::function<void(std::string)> m_on_error;
    // Guarded by the core's mutex.
    bool m_playing = false;
};

template <class Sample>
bool MemoryAudioInput::Core::deliver(const std::vector<Sample>& samples)
{
    // Held until the callback returns, which keeps the stream pointer valid after the inner lock
    // is released. A callback must not call feed() or fail_stream(), which take the same lock.
    std::lock_guard delivering(delivery);
    const Stream* stream = nullptr;
    {
        std::lock_guard lock(mutex);
        if (!live || !live->playing())
            return false;
        stream = live;
    }
    // Streams exist only for the two formats build_stream accepts.
    if (stream->config().format == SampleFormat::F32) {
        if constexpr (std::is_same_v<Sample, float>) {
            stream->data(std::span<const float>(samples));
        } else {
            // The span passed on points at this local vector, which ends with the call. Only the
            // sample type is converted; channels and rate stay as fed.
            const std::vector<float> converted = to_f32(samples);
            stream->data(std::span<const float>(converted));
        }
        return true;
    }
    if constexpr (std::is_same_v<Sample, std::int16_t>) {
        stream->data(std::span<const std::int16_t>(samples));
    } else {
        const std::vector<std::int16_t> converted = to_i16(samples);
        stream->data(std::span<const std::int16_t>(converted));
    }
    return true;
}

class MemoryAudioInput::Device final : public InputDevice {
public:
    explicit Device(std::shared_ptr<Core> core)
        : m_core(std::move(core))
    {
    }

    std::string name() override
    {
        m_core->journal->record("mic.name");
        std::lock_guard lock(m_core->mutex);
        return m_core->name;
    }

    std::expected<InputConfig, std::string> default_config() override
    {
        if (auto failure = m_core->journal->enter("mic.default_config"))
            return std::unexpected(std::move(*failure));
        std::lock_guard lock(m_core->mutex);
        return m_core->config;
    }

    std::expected<std::unique_ptr<InputStream>, std::string> build_stream(
        const InputConfig& config, std::function<void(InputData)> on_data,
        std::function<void(std::string)> on_error) override
    {
        const std::string detail =
            util::str_cat(config.channels, " ch, ", config.sample_rate, " Hz, ", format_name(config.format));
        if (auto failure = m_core->journal->enter("mic.build_stream", detail))
            return std::unexpected(std::move(*failure));
        // Data comes as f32 or i16 only, as from the real backend.
        if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16)
            return std::unexpected(util::str_cat("unsupported stream format ", sample_format_name(config.format)));
        auto stream = std::make_unique<Stream>(m_core, config, std::move(on_data), std::move(on_error));
        std::lock_guard lock(m_core->mutex);
        // Replaces an earlier live stream, which then receives nothing, even if this one is
        // destroyed first.
        m_core->live = stream.get();
        return stream;
    }

private:
    const std::shared_ptr<Core> m_core;
};

MemoryAudioInput::MemoryAudioInput(std::shared_ptr<Journal> journal)
    : m_core(std::make_shared<Core>(std::move(journal)))
{
}

std::expected<std::unique_ptr<InputDevice>, std::string> MemoryAudioInput::default_device()
{
    if (auto failure = m_core->journal->enter("mic.default_device"))
        return std::unexpected(std::move(*failure));
    return std::make_unique<Device>(m_core);
}

void MemoryAudioInput::set_device(std::string name, InputConfig config)
{
    std::lock_guard lock(m_core->mutex);
    m_core->name = std::move(name);
    // Affects later queries only; an existing stream keeps the config it was built with.
    m_core->config = config;
}

bool MemoryAudioInput::feed(const std::vector<float>& samples)
{
    return m_core->deliver(samples);
}

bool MemoryAudioInput::feed(const std::vector<std::int16_t>& samples)
{
    return m_core->deliver(samples);
}

bool MemoryAudioInput::fail_stream(std::string text)
{
    std::lock_guard delivering(m_core->delivery);
    const Stream* stream = nullptr;
    {
        std::lock_guard lock(m_core->mutex);
        // Unlike deliver(), this does not ask whether the stream plays, so one that was built but
        // not started gets the error too. The stream stays live afterwards.
        stream = m_core->live;
    }
    if (!stream)
        return false;
    stream->error(std::move(text));
    return true;
}

bool MemoryAudioInput::streaming() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->live && m_core->live->playing();
}

std::optional<InputConfig> MemoryAudioInput::stream_config() const
{
    std::lock_guard lock(m_core->mutex);
    // Answers for a stream that has not started playing as well, unlike streaming().
    if (!m_core->live)
        return std::nullopt;
    return m_core->live->config();
}

} // namespace talvine::platform::memory
