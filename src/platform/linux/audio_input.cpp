// The microphone through PulseAudio.
#include "platform/linux/audio_input.h"
#include "platform/linux/pulse_connection.h"

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "util/log.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

namespace {

using pulse::Connection;
using pulse::LoopLock;
using pulse::Signal;

// The server's own default fragment is about two seconds, far too coarse for dictation.
constexpr pa_usec_t fragment_usec = 20'000;
constexpr std::uint32_t recording_rate = 48'000;
// Used both when the server names no default source and when that source turns out to be a
// monitor, so callers see one message for either case.
constexpr std::string_view no_input_device = "no default input device";

// Sits on the asking thread's stack while the callback fills it on PulseAudio's thread. The string
// is written before done is raised, so the asker reads it once the wait has ended.
struct ServerQuery {
    Signal done;
    std::string default_source;
};

// Blocks until the server answers, so it must not be called on PulseAudio's own thread, which has
// to run the callback that ends the wait.
std::expected<std::string, std::string> default_source_name(Connection& connection)
{
    ServerQuery query;
    pa_operation* operation = nullptr;
    {
        // The lock covers just the request. The callback runs with the loop locked, so waiting
        // while still holding the lock would keep the answer from coming in.
        LoopLock lock(connection.loop());
        operation = pa_context_get_server_info(
            connection.context(),
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* query = static_cast<ServerQuery*>(data);
                // A failed query passes no info, and the name may be null when there is no default
                // source. Both leave the string empty, which becomes the no_input_device error
                // below.
                if (info && info->default_source_name)
                    query->default_source = info->default_source_name;
                query->done.raise();
            },
            &query);
    }
    if (!connection.finish(operation, query.done))
        return std::unexpected(std::string("PulseAudio did not say which source is the default"));
    if (query.default_source.empty())
        return std::unexpected(std::string(no_input_device));
    return query.default_source;
}

struct SourceInfo {
    std::string description;
    pa_sample_spec spec{};
    // What a sink plays, not what a microphone hears.
    bool monitor = false;
};

// info stays empty when the server knows no source of that name; describe_source() tells that
// apart from a query that did not finish.
struct SourceQuery {
    Signal done;
    std::optional<SourceInfo> info;
};

std::expected<SourceInfo, std::string> describe_source(Connection& connection, const std::string& name)
{
    SourceQuery query;
    pa_operation* operation = nullptr;
    {
        LoopLock lock(connection.loop());
        operation = pa_context_get_source_info_by_name(
            connection.context(), name.c_str(),
            [](pa_context*, const pa_source_info* info, int last, void* data) {
                auto* query = static_cast<SourceQuery*>(data);
                // PulseAudio calls back once for the source found and then once more with a
                // nonzero last, negative on failure, and no usable info. Raising done on that
                // final call alone means the info is complete when the waiter wakes.
                if (last) {
                    query->done.raise();
                    return;
                }
                // The strings belong to PulseAudio and last only for this call, so they are
                // copied. A source without a description goes by its name.
                query->info = SourceInfo{info->description ? info->description : info->name, info->sample_spec,
                                         info->monitor_of_sink != PA_INVALID_INDEX};
            },
            &query);
    }
    if (!connection.finish(operation, query.done))
        return std::unexpected(util::str_cat("PulseAudio did not describe the source ", name));
    // The source can disappear between the query that named it and this one.
    if (!query.info)
        return std::unexpected(util::str_cat("the default input device ", name, " has gone"));
    return std::move(*query.info);
}

// Either byte order counts, because only the sample type is kept: the stream asks for the
// machine's own order and the server converts.
bool is_signed_16(pa_sample_format_t format)
{
    return format == PA_SAMPLE_S16LE || format == PA_SAMPLE_S16BE;
}

// Streams are built for the two formats dictation reads; any other is refused at open.
pa_sample_format_t stream_format(SampleFormat format)
{
    // The NE formats are in the machine's own byte order, which lets deliver() view the bytes
    // directly as float or int16_t.
    if (format == SampleFormat::F32)
        return PA_SAMPLE_FLOAT32NE;
    if (format == SampleFormat::I16)
        return PA_SAMPLE_S16NE;
    // An invalid format makes pa_sample_spec_valid() fail in open(), which is where the refusal
    // happens.
    return PA_SAMPLE_INVALID;
}

// Owns one recording stream. The callbacks get a raw pointer to this object, so it lives on the
// heap at a fixed address and takes the callbacks off before it goes.
class PulseInputStream final : public InputStream {
public:
    static std::expected<std::unique_ptr<PulseInputStream>, std::string> open(std::shared_ptr<Connection> connection,
                                                                              const std::string& source,
                                                                              const InputConfig& config,
                                                                              std::function<void(InputData)> on_data,
                                                                              std::function<void(std::string)> on_error)
    {
        // The cast can wrap: 258 channels would become 2 and look valid in spec. The check below
        // therefore tests the uncast config.channels against the limit as well.
        const pa_sample_spec spec{stream_format(config.format), config.sample_rate,
                                  static_cast<std::uint8_t>(config.channels)};
        if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
            return std::unexpected(util::str_cat("unsupported input config: ", config.channels, " channels at ",
                                                 config.sample_rate, " Hz"));
        pa_stream* stream = nullptr;
        {
            LoopLock lock(connection->loop());
            stream = pa_stream_new(connection->context(), "Talvine microphone", &spec, nullptr);
            if (!stream)
                return std::unexpected(util::str_cat("cannot create a recording stream: ", connection->last_error()));
        }
        // The object takes over the stream before record() runs, so when connecting fails the
        // destructor disconnects and releases it.
        auto opened = std::unique_ptr<PulseInputStream>(new PulseInputStream(
            std::move(connection), stream, config.format, std::move(on_data), std::move(on_error)));
        TRY(opened->record(source, spec));
        return opened;
    }

    // Holding the loop lock means no callback is running, and clearing them means none can start
    // with a dangling pointer. They are cleared before the disconnect, whose change of state would
    // otherwise reach on_state() and be reported as a failed recording.
    ~PulseInputStream() override
    {
        LoopLock lock(m_connection->loop());
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }

    PulseInputStream(const PulseInputStream&) = delete;
    PulseInputStream& operator=(const PulseInputStream&) = delete;

    // Uncorks the stream and waits for the server to confirm. As it waits on a callback, it must
    // not be called from PulseAudio's thread.
    std::expected<void, std::string> play() override
    {
        struct Cork {
            Signal done;
            bool success = false;
        } cork;
        pa_operation* operation = nullptr;
        {
            LoopLock lock(m_connection->loop());
            operation = pa_stream_cork(
                m_stream, 0,
                [](pa_stream*, int success, void* data) {
                    auto* cork = static_cast<Cork*>(data);
                    cork->success = success != 0;
                    cork->done.raise();
                },
                &cork);
        }
        // The request may go unanswered or be answered with a refusal, and both are errors. The
        // loop is locked again because last_error() reads the context.
        if (!m_connection->finish(operation, cork.done) || !cork.success) {
            LoopLock lock(m_connection->loop());
            return std::unexpected(util::str_cat("cannot start recording: ", m_connection->last_error()));
        }
        return {};
    }

private:
    PulseInputStream(std::shared_ptr<Connection> connection, pa_stream* stream, SampleFormat format,
                     std::function<void(InputData)> on_data, std::function<void(std::string)> on_error)
        : m_connection(std::move(connection))
        , m_stream(stream)
        , m_format(format)
        , m_on_data(std::move(on_data))
        , m_on_error(std::move(on_error))
    {
    }

    // Connects the stream and waits until it is ready or has failed. On success it is still
    // corked, and play() starts the sound.
    std::expected<void, std::string> record(const std::string& source, const pa_sample_spec& spec)
    {
        pa_buffer_attr attributes{};
        // The value -1 leaves a field to the server. tlength, prebuf and minreq matter for
        // playback only.
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        // For one F32 channel at 48 kHz, 20 ms is 960 frames of 4 bytes, so 3840 bytes; two I16
        // channels come to the same size.
        attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragment_usec, &spec));
        // Not moved to another source when this one goes: that is reported as a failure.
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        {
            // The callbacks are set before connecting, under one lock, so no change of state can
            // slip by before on_state() is listening.
            LoopLock lock(m_connection->loop());
            pa_stream_set_state_callback(m_stream, on_state, this);
            pa_stream_set_read_callback(m_stream, on_read, this);
            if (pa_stream_connect_record(m_stream, source.c_str(), &attributes, flags) < 0)
                return std::unexpected(util::str_cat("cannot record ", source, ": ", m_connection->last_error()));
        }
        // Waits with the loop unlocked so that on_state() can run. The signal is raised for
        // success and failure alike, so the state is read afterwards to tell which it was.
        if (!m_settled.wait(m_connection->clock(), pulse::stream_open_timeout))
            return std::unexpected(util::str_cat("PulseAudio did not open the recording of ", source, " in time"));
        LoopLock lock(m_connection->loop());
        if (pa_stream_get_state(m_stream) != PA_STREAM_READY)
            return std::unexpected(util::str_cat("cannot record ", source, ": ", m_connection->last_error()));
        return {};
    }

    static void on_state(pa_stream* stream, void* data)
    {
        auto* self = static_cast<PulseInputStream*>(data);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        // From here on a failure is news for the error callback; before this, record() is still
        // waiting and returns the error itself.
        if (state == PA_STREAM_READY) {
            self->m_ready = true;
            self->m_settled.raise();
            return;
        }
        // The stream is still being set up, so there is nothing to settle yet.
        if (PA_STREAM_IS_GOOD(state))
            return;
        self->m_settled.raise();
        if (self->m_ready && self->m_on_error)
            self->m_on_error(util::str_cat("the recording stream failed: ", self->m_connection->last_error()));
    }

    static void on_read(pa_stream* stream, std::size_t, void* data)
    {
        auto* self = static_cast<PulseInputStream*>(data);
        // One call may find several fragments waiting, so it reads until the buffer is empty.
        while (pa_stream_readable_size(stream) > 0) {
            const void* bytes = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &bytes, &length) < 0) {
                if (self->m_on_error)
                    self->m_on_error(util::str_cat("reading the recording failed: ", self->m_connection->last_error()));
                return;
            }
            // Nothing was peeked, so there is nothing to drop either.
            if (length == 0)
                return;
            // No bytes with a length is a gap the server dropped, not sound.
            if (bytes)
                self->deliver(bytes, length);
            // Needed for gaps as well as sound: without the drop, the next peek would return the
            // same fragment and the loop would not end.
            pa_stream_drop(stream);
        }
    }

    // The span points into PulseAudio's buffer and is valid only until on_read() drops the
    // fragment, so a receiver that keeps the samples must copy them. It counts samples, not
    // frames: 3840 bytes of F32 make 960 samples, which is 480 frames in stereo.
    void deliver(const void* bytes, std::size_t length) const
    {
        if (!m_on_data)
            return;
        if (m_format == SampleFormat::F32)
            m_on_data(std::span<const float>(static_cast<const float*>(bytes), length / sizeof(float)));
        else
            m_on_data(
                std::span<const std::int16_t>(static_cast<const std::int16_t*>(bytes), length / sizeof(std::int16_t)));
    }

    // Shared with the device, so the stream keeps the connection open even after the device is
    // destroyed.
    const std::shared_ptr<Connection> m_connection;
    pa_stream* const m_stream;
    const SampleFormat m_format;
    const std::function<void(InputData)> m_on_data;
    const std::function<void(std::string)> m_on_error;
    // Raised by on_state() on PulseAudio's thread and awaited in record().
    Signal m_settled;
    // Written and read on the server's thread only.
    bool m_ready = false;
};

// Remembers the source by name, as it was when default_device() asked. Later changes of the
// default source do not affect it, and each stream it builds shares its connection.
class PulseInputDevice final : public InputDevice {
public:
    PulseInputDevice(std::shared_ptr<Connection> connection, std::string source, std::string description,
                     InputConfig config)
        : m_connection(std::move(connection))
        , m_source(std::move(source))
        , m_description(std::move(description))
        , m_config(config)
    {
    }

    std::string name() override { return m_description; }

    std::expected<InputConfig, std::string> default_config() override { return m_config; }

    std::expected<std::unique_ptr<InputStream>, std::string> build_stream(
        const InputConfig& config, std::function<void(InputData)> on_data,
        std::function<void(std::string)> on_error) override
    {
        return std::unique_ptr<InputStream>(
            TRY(PulseInputStream::open(m_connection, m_source, config, std::move(on_data), std::move(on_error))));
    }

private:
    const std::shared_ptr<Connection> m_connection;
    const std::string m_source;
    const std::string m_description;
    const InputConfig m_config;
};

} // namespace

PulseAudioInput::PulseAudioInput(util::Clock& clock)
    : m_clock(clock)
{
}

// Each call opens a connection of its own, which the returned device then keeps. An error at any
// step returns early and lets the connection go.
std::expected<std::unique_ptr<InputDevice>, std::string> PulseAudioInput::default_device()
{
    auto connection = TRY(Connection::open(m_clock, "Talvine"));
    auto source = TRY(default_source_name(*connection));
    auto described = TRY(describe_source(*connection, source));
    // With no microphone left the server makes a sink's monitor the default source; recording it
    // would dictate whatever is playing.
    if (described.monitor)
        return std::unexpected(std::string(no_input_device));
    if (described.spec.channels == 0)
        return std::unexpected(util::str_cat("the default input device ", source, " has no channels"));
    // The server converts to whatever the stream asks for. 48 kHz divides by 16 kHz exactly, so
    // dictation's decimation is exact whatever the device's own rate.
    const InputConfig config{described.spec.channels, recording_rate,
                             is_signed_16(described.spec.format) ? SampleFormat::I16 : SampleFormat::F32};
    return std::make_unique<PulseInputDevice>(std::move(connection), std::move(source),
                                              std::move(described.description), config);
}

} // namespace talvine::platform::linux_desktop
