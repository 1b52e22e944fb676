// The PulseAudio sink: libpulse's threaded main loop with one playback stream of interleaved
// float32 at the rate and channel count of the buffers it plays. Buffers wait in a queue of our
// own and are written as the server asks for data; a buffer of another rate or channel count
// waits until the current stream has played out, then gets a stream of its own. Pause and play
// cork and uncork the stream, stop flushes it, and a drain after the last write tells when
// everything written has been played.
#include "platform/linux/pulse_output.h"
#include "platform/linux/pulse_loop.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include <pulse/pulseaudio.h>

#include "util/log.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

namespace {

constexpr std::string_view pulse_tag = "pulse";

struct Format {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;

    friend bool operator==(const Format&, const Format&) = default;
};

struct Segment {
    Format format;
    std::vector<float> samples;
    // Samples already handed to the stream.
    std::size_t written = 0;
};

void release(pa_operation* operation)
{
    if (operation)
        pa_operation_unref(operation);
}

std::string context_error(pa_context* context)
{
    return util::str_cat("PulseAudio: ", pa_strerror(pa_context_errno(context)));
}

bool is_context_settled(pa_context_state_t state)
{
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

class PulseSink final : public AudioSink {
public:
    static std::expected<std::unique_ptr<PulseSink>, std::string> open();

    ~PulseSink() override;
    PulseSink(const PulseSink&) = delete;
    PulseSink& operator=(const PulseSink&) = delete;

    void append(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t sample_rate) override;
    void pause() override;
    void play() override;
    void stop() override;
    [[nodiscard]] bool empty() override;

private:
    PulseSink(pa_threaded_mainloop* loop, pa_context* context)
        : m_loop(loop)
        , m_context(context)
    {
    }

    std::expected<void, std::string> connect();

    static void on_context_state(pa_context* context, void* self);
    static void on_stream_state(pa_stream* stream, void* self);
    static void on_writable(pa_stream* stream, std::size_t bytes, void* self);
    static void on_drained(pa_stream* stream, int success, void* self);

    // Everything below runs with the main loop's lock held.
    void pump();
    bool write_some(Segment& front);
    bool open_stream(Format format);
    void close_stream();
    void stream_failed();
    void request_drain();
    void cancel_drain();
    void set_corked(bool corked);
    bool stream_ready() const { return m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY; }

    pa_threaded_mainloop* const m_loop;
    pa_context* const m_context;
    bool m_loop_running = false;
    pa_stream* m_stream = nullptr;
    Format m_format;
    std::deque<Segment> m_queue;
    // The drain asked for after the last write, while it has not answered.
    pa_operation* m_drain = nullptr;
    // Data has been written to the stream that is not known to have played yet.
    bool m_unplayed = false;
    bool m_paused = false;
};

std::expected<std::unique_ptr<PulseSink>, std::string> PulseSink::open()
{
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop)
        return std::unexpected(std::string("PulseAudio: cannot create a main loop"));
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Talvine");
    if (!context) {
        pa_threaded_mainloop_free(loop);
        return std::unexpected(std::string("PulseAudio: cannot create a context"));
    }
    std::unique_ptr<PulseSink> sink(new PulseSink(loop, context));
    TRY(sink->connect());
    return sink;
}

std::expected<void, std::string> PulseSink::connect()
{
    pa_context_set_state_callback(m_context, on_context_state, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
        return std::unexpected(context_error(m_context));
    if (pa_threaded_mainloop_start(m_loop) < 0)
        return std::unexpected(std::string("PulseAudio: cannot start the main loop"));
    m_loop_running = true;
    const LoopLock lock(m_loop);
    while (!is_context_settled(pa_context_get_state(m_context)))
        pa_threaded_mainloop_wait(m_loop);
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return std::unexpected(context_error(m_context));
    return {};
}

PulseSink::~PulseSink()
{
    if (m_loop_running)
        pa_threaded_mainloop_lock(m_loop);
    close_stream();
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    if (pa_context_get_state(m_context) != PA_CONTEXT_UNCONNECTED)
        pa_context_disconnect(m_context);
    if (m_loop_running) {
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
    }
    pa_context_unref(m_context);
    pa_threaded_mainloop_free(m_loop);
}

void PulseSink::append(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t sample_rate)
{
    // Like any sink, a buffer without channels or rate has nothing to play.
    if (channels == 0 || sample_rate == 0)
        return;
    interleaved.resize(interleaved.size() / channels * channels);
    if (interleaved.empty())
        return;
    const LoopLock lock(m_loop);
    m_queue.push_back(Segment{Format{channels, sample_rate}, std::move(interleaved)});
    pump();
}

void PulseSink::pause()
{
    const LoopLock lock(m_loop);
    m_paused = true;
    set_corked(true);
}

void PulseSink::play()
{
    const LoopLock lock(m_loop);
    m_paused = false;
    set_corked(false);
}

void PulseSink::stop()
{
    const LoopLock lock(m_loop);
    m_queue.clear();
    cancel_drain();
    if (stream_ready() && m_unplayed)
        release(pa_stream_flush(m_stream, nullptr, nullptr));
    m_unplayed = false;
}

bool PulseSink::empty()
{
    const LoopLock lock(m_loop);
    return m_queue.empty() && !m_unplayed;
}

void PulseSink::on_context_state(pa_context*, void* self)
{
    pa_threaded_mainloop_signal(static_cast<PulseSink*>(self)->m_loop, 0);
}

void PulseSink::on_stream_state(pa_stream* stream, void* self)
{
    auto& sink = *static_cast<PulseSink*>(self);
    if (stream != sink.m_stream)
        return;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        // A pause or play may have come while the stream was being set up.
        sink.set_corked(sink.m_paused);
        sink.pump();
        return;
    }
    if (!PA_STREAM_IS_GOOD(state))
        sink.stream_failed();
}

void PulseSink::on_writable(pa_stream* stream, std::size_t, void* self)
{
    auto& sink = *static_cast<PulseSink*>(self);
    if (stream == sink.m_stream)
        sink.pump();
}

void PulseSink::on_drained(pa_stream*, int, void* self)
{
    auto& sink = *static_cast<PulseSink*>(self);
    release(std::exchange(sink.m_drain, nullptr));
    sink.m_unplayed = false;
    sink.pump();
}

void PulseSink::pump()
{
    while (!m_queue.empty()) {
        Segment& front = m_queue.front();
        if (!m_stream || front.format != m_format) {
            // The stream in use plays out what it holds before the next one starts.
            if (m_unplayed) {
                request_drain();
                return;
            }
            close_stream();
            if (open_stream(front.format))
                return;
            m_queue.pop_front();
            continue;
        }
        if (!write_some(front))
            return;
        if (front.written == front.samples.size())
            m_queue.pop_front();
    }
    if (m_unplayed)
        request_drain();
}

// Writes what the server has room for; false when nothing more can be written now.
bool PulseSink::write_some(Segment& front)
{
    if (!stream_ready())
        return false;
    const std::size_t writable = pa_stream_writable_size(m_stream);
    if (writable == static_cast<std::size_t>(-1))
        return false;
    const std::size_t frame_bytes = sizeof(float) * m_format.channels;
    const std::size_t remaining = (front.samples.size() - front.written) * sizeof(float);
    const std::size_t bytes = std::min(writable, remaining) / frame_bytes * frame_bytes;
    if (bytes == 0)
        return false;
    // A drain asked for earlier does not cover this data.
    cancel_drain();
    if (pa_stream_write(m_stream, front.samples.data() + front.written, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        util::log_err(pulse_tag, util::str_cat("write failed: ", pa_strerror(pa_context_errno(m_context))));
        stream_failed();
        return false;
    }
    front.written += bytes / sizeof(float);
    m_unplayed = true;
    return true;
}

bool PulseSink::open_stream(Format format)
{
    // A channel count past what PulseAudio takes stays invalid instead of wrapping round.
    const auto channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(format.channels, PA_CHANNELS_MAX + 1));
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format.sample_rate, channels};
    pa_channel_map map;
    if (!pa_sample_spec_valid(&spec) || !pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT)) {
        util::log_err(pulse_tag,
                      util::str_cat("cannot play ", format.channels, " channels at ", format.sample_rate, " Hz"));
        return false;
    }
    m_stream = pa_stream_new(m_context, "Read aloud", &spec, &map);
    if (!m_stream) {
        util::log_err(pulse_tag, util::str_cat("cannot create a stream: ", context_error(m_context)));
        return false;
    }
    m_format = format;
    pa_stream_set_state_callback(m_stream, on_stream_state, this);
    pa_stream_set_write_callback(m_stream, on_writable, this);
    const auto flags = m_paused ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
    if (pa_stream_connect_playback(m_stream, nullptr, nullptr, flags, nullptr, nullptr) < 0) {
        util::log_err(pulse_tag, util::str_cat("cannot connect a stream: ", context_error(m_context)));
        close_stream();
        return false;
    }
    return true;
}

void PulseSink::close_stream()
{
    if (!m_stream)
        return;
    cancel_drain();
    pa_stream_set_state_callback(m_stream, nullptr, nullptr);
    pa_stream_set_write_callback(m_stream, nullptr, nullptr);
    if (pa_stream_get_state(m_stream) != PA_STREAM_UNCONNECTED)
        pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
}

// What was queued for a stream that broke cannot be played; the next buffer gets a new stream.
void PulseSink::stream_failed()
{
    util::log_err(pulse_tag, util::str_cat("playback stream failed: ", context_error(m_context)));
    close_stream();
    m_queue.clear();
    m_unplayed = false;
}

void PulseSink::request_drain()
{
    if (m_drain || !stream_ready())
        return;
    m_drain = pa_stream_drain(m_stream, on_drained, this);
}

void PulseSink::cancel_drain()
{
    if (!m_drain)
        return;
    pa_operation_cancel(m_drain);
    release(std::exchange(m_drain, nullptr));
}

void PulseSink::set_corked(bool corked)
{
    if (stream_ready())
        release(pa_stream_cork(m_stream, corked ? 1 : 0, nullptr, nullptr));
}

} // namespace

std::expected<std::unique_ptr<AudioSink>, std::string> PulseOutput::open_default()
{
    return TRY(PulseSink::open());
}

} // namespace talvine::platform::linux_desktop
