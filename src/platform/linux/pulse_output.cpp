// The PulseAudio sink: a connection with one playback stream of interleaved float32 at the rate
// and channel count of the buffers it plays. Buffers wait in a queue of our own and are written as
// the server asks for data; a buffer of another rate or channel count waits until the current
// stream has played out, then gets a stream of its own. Pause and play cork and uncork the
// stream, stop flushes it, and a drain after the last write tells when everything written has
// been played. How much has been heard is the server's own play position, asked for at every
// look, so a server that stops answering is seen to play nothing. A connection the server
// dropped (it restarted, say) is replaced when the next buffer comes, and a stream the server
// does not open in time is given up; either way the sound dropped is reported lost, so that the
// caller can play it again.
#include "platform/linux/pulse_output.h"
#include "platform/linux/pulse_connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include <pulse/pulseaudio.h>

#include "util/log.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

namespace {

using pulse::Connection;
using pulse::LoopLock;

// What the sink says is about reading aloud, whose output it is.
constexpr std::string_view tag = "tts/audio";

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

// Its callback will not run any more.
void cancel(pa_operation*& operation)
{
    if (!operation)
        return;
    pa_operation_cancel(operation);
    release(std::exchange(operation, nullptr));
}

class PulseSink final : public AudioSink {
public:
    static std::expected<std::unique_ptr<PulseSink>, std::string> open(util::Clock& clock);

    ~PulseSink() override;
    PulseSink(const PulseSink&) = delete;
    PulseSink& operator=(const PulseSink&) = delete;

    void append(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t sample_rate) override;
    void pause() override;
    void play() override;
    void stop() override;
    [[nodiscard]] bool empty() override;
    [[nodiscard]] bool lost() override;
    [[nodiscard]] util::Nanos played() override;

private:
    explicit PulseSink(std::shared_ptr<Connection> connection)
        : m_connection(std::move(connection))
    {
    }

    [[nodiscard]] pa_threaded_mainloop* loop() const { return m_connection->loop(); }
    [[nodiscard]] pa_context* context() const { return m_connection->context(); }
    // Opens a new connection when the server dropped this one; false when none can be had.
    bool reconnect_if_dropped();
    void give_up_a_stalled_stream();

    static void on_stream_state(pa_stream* stream, void* self);
    static void on_writable(pa_stream* stream, std::size_t bytes, void* self);
    static void on_drained(pa_stream* stream, int success, void* self);
    static void on_timing(pa_stream* stream, int success, void* self);

    // Everything below runs with the main loop's lock held.
    void pump();
    bool write_some(Segment& front);
    bool open_stream(Format format);
    void close_stream();
    void stream_failed();
    // Drops the queue and what the stream holds, which counts as lost when any of it was unplayed.
    void drop_everything();
    void request_drain();
    void set_corked(bool corked);
    [[nodiscard]] bool stream_ready() const { return m_stream && pa_stream_get_state(m_stream) == PA_STREAM_READY; }
    // How far the stream has played as of the server's last answer, which stands still while the
    // server is silent: what the server has taken from the stream less what its sink still holds.
    // Not pa_stream_get_time, which adds the time the answer took to come: an answer held up by a
    // hung server adds the whole hang, and that position, never allowed to go back, runs ahead of
    // the sound for as long again.
    [[nodiscard]] pa_usec_t answered_position() const;

    std::shared_ptr<Connection> m_connection;
    pa_stream* m_stream = nullptr;
    // When the stream being set up must be ready by.
    util::Nanos m_stream_deadline{0};
    Format m_format;
    std::deque<Segment> m_queue;
    // The drain asked for after the last write, while it has not answered.
    pa_operation* m_drain = nullptr;
    // The play position asked for, while the server has not answered.
    pa_operation* m_timing = nullptr;
    // What the streams closed before this one played, and how far this one has played.
    util::Nanos m_played_before{0};
    pa_usec_t m_stream_played = 0;
    // Data has been written to the stream that is not known to have played yet.
    bool m_unplayed = false;
    bool m_paused = false;
    // Sound given to the sink was dropped because the output failed; cleared by the next append
    // that is queued. Read by the caller's thread between its own calls, so it is atomic.
    std::atomic<bool> m_lost = false;
    // The last reconnection failed and was said; only the caller's thread touches it.
    bool m_told_unreachable = false;
};

std::expected<std::unique_ptr<PulseSink>, std::string> PulseSink::open(util::Clock& clock)
{
    std::shared_ptr<Connection> connection = TRY(Connection::open(clock, "Talvine"));
    return std::unique_ptr<PulseSink>(new PulseSink(std::move(connection)));
}

PulseSink::~PulseSink()
{
    const LoopLock lock(loop());
    close_stream();
}

bool PulseSink::reconnect_if_dropped()
{
    {
        const LoopLock lock(loop());
        if (m_connection->is_alive())
            return true;
        drop_everything();
    }
    auto fresh = Connection::open(m_connection->clock(), "Talvine");
    if (!fresh) {
        m_lost = true;
        // Said once for each time the server is away, however often the caller tries again.
        if (!std::exchange(m_told_unreachable, true))
            util::log_err(tag, util::str_cat("cannot reconnect: ", fresh.error()));
        return false;
    }
    m_told_unreachable = false;
    m_connection = std::move(*fresh);
    return true;
}

void PulseSink::give_up_a_stalled_stream()
{
    if (!m_stream || pa_stream_get_state(m_stream) != PA_STREAM_CREATING)
        return;
    if (m_connection->clock().monotonic() < m_stream_deadline)
        return;
    util::log_err(tag, "the server did not open the playback stream in time");
    drop_everything();
}

void PulseSink::append(std::vector<float> interleaved, std::uint16_t channels, std::uint32_t sample_rate)
{
    // Like any sink, a buffer without channels or rate has nothing to play.
    if (channels == 0 || sample_rate == 0)
        return;
    interleaved.resize(interleaved.size() / channels * channels);
    if (interleaved.empty())
        return;
    if (!reconnect_if_dropped())
        return;
    const LoopLock lock(loop());
    m_lost = false;
    m_queue.push_back(Segment{Format{channels, sample_rate}, std::move(interleaved)});
    pump();
}

void PulseSink::pause()
{
    const LoopLock lock(loop());
    m_paused = true;
    set_corked(true);
}

void PulseSink::play()
{
    const LoopLock lock(loop());
    m_paused = false;
    set_corked(false);
}

void PulseSink::stop()
{
    const LoopLock lock(loop());
    m_queue.clear();
    cancel(m_drain);
    if (stream_ready() && m_unplayed)
        release(pa_stream_flush(m_stream, nullptr, nullptr));
    m_unplayed = false;
}

bool PulseSink::empty()
{
    const LoopLock lock(loop());
    give_up_a_stalled_stream();
    return m_queue.empty() && !m_unplayed;
}

bool PulseSink::lost()
{
    return m_lost;
}

util::Nanos PulseSink::played()
{
    const LoopLock lock(loop());
    if (stream_ready()) {
        m_stream_played = std::max(m_stream_played, answered_position());
        if (!m_timing)
            m_timing = pa_stream_update_timing_info(m_stream, on_timing, this);
    }
    return m_played_before + std::chrono::microseconds(m_stream_played);
}

pa_usec_t PulseSink::answered_position() const
{
    const pa_timing_info* timing = pa_stream_get_timing_info(m_stream);
    if (!timing || timing->read_index_corrupt || timing->read_index <= 0)
        return 0;
    const pa_usec_t taken =
        pa_bytes_to_usec(static_cast<std::uint64_t>(timing->read_index), pa_stream_get_sample_spec(m_stream));
    return taken > timing->sink_usec ? taken - timing->sink_usec : 0;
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

void PulseSink::on_timing(pa_stream*, int, void* self)
{
    release(std::exchange(static_cast<PulseSink*>(self)->m_timing, nullptr));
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
    cancel(m_drain);
    if (pa_stream_write(m_stream, front.samples.data() + front.written, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        util::log_err(tag, util::str_cat("write failed: ", pa_strerror(pa_context_errno(context()))));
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
        util::log_err(tag, util::str_cat("cannot play ", format.channels, " channels at ", format.sample_rate, " Hz"));
        return false;
    }
    m_stream = pa_stream_new(context(), "Read aloud", &spec, &map);
    if (!m_stream) {
        util::log_err(tag, util::str_cat("cannot create a stream: ", m_connection->last_error()));
        m_lost = true;
        return false;
    }
    m_format = format;
    m_stream_deadline = m_connection->clock().monotonic() + pulse::stream_open_timeout;
    pa_stream_set_state_callback(m_stream, on_stream_state, this);
    pa_stream_set_write_callback(m_stream, on_writable, this);
    const auto flags = m_paused ? PA_STREAM_START_CORKED : PA_STREAM_NOFLAGS;
    if (pa_stream_connect_playback(m_stream, nullptr, nullptr, flags, nullptr, nullptr) < 0) {
        util::log_err(tag, util::str_cat("cannot connect a stream: ", m_connection->last_error()));
        close_stream();
        m_lost = true;
        return false;
    }
    return true;
}

void PulseSink::close_stream()
{
    if (!m_stream)
        return;
    cancel(m_drain);
    cancel(m_timing);
    m_played_before += std::chrono::microseconds(std::exchange(m_stream_played, 0));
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
    util::log_err(tag, util::str_cat("playback stream failed: ", m_connection->last_error()));
    drop_everything();
}

void PulseSink::drop_everything()
{
    if (m_unplayed || !m_queue.empty())
        m_lost = true;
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

void PulseSink::set_corked(bool corked)
{
    if (stream_ready())
        release(pa_stream_cork(m_stream, corked ? 1 : 0, nullptr, nullptr));
}

} // namespace

PulseOutput::PulseOutput(util::Clock& clock)
    : m_clock(clock)
{
}

std::expected<std::unique_ptr<AudioSink>, std::string> PulseOutput::open_default()
{
    return TRY(PulseSink::open(m_clock));
}

} // namespace talvine::platform::linux_desktop
