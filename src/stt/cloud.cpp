// The cloud dictation stream: connect with the bearer offer, open the microphone, stream PCM
// until the stop, then the tail, the stop message, the Close and the last events.
#include "stt/cloud.h"

#include <memory>
#include <mutex>
#include <utility>

#include "auth/auth.h"
#include "stt/capture.h"
#include "stt/stt.h"
#include "stt/websocket.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/spawn.h"
#include "util/thread_pool.h"
#include "util/utf8.h"

namespace talvine::stt::cloud {
namespace {

using namespace std::chrono_literals;

// How long one wait for audio lasts before the stop signal is looked at again.
constexpr auto pcm_poll = 10ms;

bool forbidden_in_header(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

bool valid_header_value(std::string_view value)
{
    for (const char c : value) {
        if (forbidden_in_header(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// The receiving side of one stream: its events go into the transcript, and the overlay is shown
// the newest transcript until the stream ends it. An event is only folded in where it arrives;
// the text is built on the main thread, by at most one publication waiting there at a time, so an
// event costs its own size and not the transcript's however fast they come. After the end nothing
// of this stream reaches the overlay, so a connection the server keeps open cannot write into a
// later dictation.
class StreamEvents : public std::enable_shared_from_this<StreamEvents> {
public:
    explicit StreamEvents(platform::AppHandle app)
        : m_app(std::move(app))
    {
    }

    void on_frame(std::string_view frame)
    {
        std::optional<NativeEvent> event = read_event(frame);
        if (!event || !event->t)
            return;
        if (*event->t == "error") {
            util::log_err(tag, util::str_cat("upstream error: ", util::printable(event->message.value_or(""))));
            return;
        }
        if (*event->t == "ready")
            return;
        {
            std::lock_guard lock(m_state_mutex);
            if (m_ended)
                return;
            // Past the transcript's bound an event is not taken, so there is nothing new to show.
            if (m_state.update(std::move(*event)) == TranscriptState::Fold::Dropped)
                return;
            // The publication already waiting shows this event too.
            if (std::exchange(m_publication_waiting, true))
                return;
        }
        // Held weakly: a queue that never runs keeps neither the stream nor the application, and a
        // stream gone has nothing to show.
        m_app->shell->run_on_main([weak = weak_from_this()] {
            if (const auto events = weak.lock())
                events->publish();
        });
    }

    // Takes the transcript as it stands and lets no later event count. A text still waiting for
    // the main thread is shown now, as the last of this stream.
    std::string end()
    {
        std::lock_guard publishing(m_publish_mutex);
        std::string text;
        bool unshown = false;
        {
            std::lock_guard lock(m_state_mutex);
            m_ended = true;
            unshown = m_publication_waiting;
            text = m_state.full_text();
        }
        if (unshown)
            emit_interim(m_app, text);
        return text;
    }

private:
    // On the main thread: the newest transcript, unless the stream has ended meanwhile.
    void publish()
    {
        std::lock_guard publishing(m_publish_mutex);
        std::string text;
        {
            std::lock_guard lock(m_state_mutex);
            if (m_ended)
                return;
            // An event folded after this copy posts a publication of its own.
            m_publication_waiting = false;
            text = m_state.full_text();
        }
        emit_interim(m_app, std::move(text));
    }

    const platform::AppHandle m_app;
    // Held by a publication and by the end from their look at m_ended to the end of their
    // emission, so none of this stream follows the end's.
    std::mutex m_publish_mutex;
    std::mutex m_state_mutex;
    TranscriptState m_state;
    bool m_ended = false;
    bool m_publication_waiting = false;
};

util::Nanos remaining(util::Clock& clock, util::Nanos deadline)
{
    return std::max(deadline - clock.monotonic(), util::Nanos{0});
}

std::string text_summary(std::string_view text)
{
    return util::str_cat(util::utf8::scalar_count(util::utf8::lossy(text)), " chars");
}

} // namespace

std::string bearer_protocol(std::string_view token)
{
    return util::str_cat("talvine-bearer, ", token);
}

Session start(const platform::AppHandle& app, std::string token, Limits limits)
{
    auto [stop_tx, stop_rx] = util::oneshot<>();
    auto [result_tx, result_rx] = util::oneshot<std::string>();
    util::blocking_pool().post([app, token = std::move(token), stop_rx = std::move(stop_rx),
                                result_tx = std::move(result_tx), limits]() mutable {
        std::string text = run(app, std::move(token), std::move(stop_rx), limits);
        // The shell may have stopped waiting; the text then has nowhere to go.
        (void)std::move(result_tx).send(std::move(text));
    });
    return Session{"cloud", std::move(stop_tx), std::move(result_rx)};
}

std::string run(const platform::AppHandle& app, std::string token, util::OneShotReceiver<std::monostate> stop,
                const Limits& limits)
{
    util::Clock& clock = app->clock_or_system();
    const auto endpoint = ws::endpoint(auth::cloud_base(), stream_path);
    if (!endpoint) {
        util::log_err(tag, util::str_cat("bad WS url: ", endpoint.error()));
        return "";
    }
    std::string protocol = bearer_protocol(token);
    if (!valid_header_value(protocol)) {
        util::log_err(tag, "bad bearer header: InvalidHeaderValue");
        return "";
    }
    auto connection = ws::Connection::open(*endpoint, std::move(protocol), clock, limits.connect);
    if (!connection) {
        if (connection.error().status == 401u)
            auth::invalidate_token(*app);
        util::log_err(tag, util::str_cat("WS connect failed: ", connection.error().text));
        return "";
    }
    util::log_out(tag, util::str_cat("WS connected to ", util::printable_url(endpoint->url)));

    auto pcm = util::polled_channel<PcmBlock>(capture::hand_off_poll);
    auto [capture_stop_tx, capture_stop_rx] = util::oneshot<>();
    auto [init_tx, init_rx] = util::oneshot<capture::InitResult>();
    util::spawn_detached_or_abort(tag, "failed to spawn thread",
                                  [app, pcm_tx = std::move(pcm.sender), init_tx = std::move(init_tx),
                                   capture_stop_rx = std::move(capture_stop_rx)]() mutable {
                                      run_mic(app, std::move(pcm_tx), std::move(init_tx), std::move(capture_stop_rx));
                                  });
    // Until the microphone runs nothing is sent; without it the connection is dropped unused.
    const auto init = init_rx.recv();
    if (!init) {
        util::log_err(tag, "mic thread died before signalling: RecvError");
        return "";
    }
    if (!*init) {
        util::log_err(tag, util::str_cat("mic init failed: ", init->error()));
        return "";
    }

    auto events = std::make_shared<StreamEvents>(app);
    auto reading = (*connection)->read([events](std::string frame) { events->on_frame(frame); });
    (void)(*connection)->send_text(std::string(start_message), limits.write);

    bool stopped = false;
    bool sending = true;
    while (true) {
        // The stop wins over audio that is ready at the same time.
        if (const auto signal = stop.try_recv(); signal || signal.error() != util::OneShotError::Empty) {
            util::log_out(tag, "cancel signal received");
            stopped = true;
            break;
        }
        auto block = pcm.receiver.recv_for(pcm_poll, clock);
        if (!block) {
            if (block.error() == util::RecvTimeoutError::Closed)
                break;
            continue;
        }
        if (!(*connection)->send_binary(std::move(*block), limits.write)) {
            util::log_err(tag, "WS send failed (upstream closed?)");
            sending = false;
            break;
        }
    }

    // The stop sequence fits in the shell's wait: the tail and the stop message share one limit.
    const util::Nanos writes_end = clock.monotonic() + limits.stop_writes;
    // What was captured before the stop is still part of the dictation and goes before the stop
    // message; what comes after it is dropped with the channel.
    while (stopped && sending && clock.monotonic() < writes_end) {
        auto block = pcm.receiver.try_recv();
        if (!block)
            break;
        if (!(*connection)->send_binary(std::move(*block), remaining(clock, writes_end))) {
            util::log_err(tag, "WS send failed (upstream closed?)");
            sending = false;
        }
    }
    (void)std::move(capture_stop_tx).send();
    (void)(*connection)->send_text(std::string(stop_message), remaining(clock, writes_end));
    // The Close goes at once, so a server that waits for it to answer costs nothing; its last
    // events still come in during the closing handshake.
    (void)(*connection)->close(limits.close);
    (void)reading.recv_for(limits.final_events, clock);
    std::string transcript = events->end();
    util::log_out(tag, util::str_cat("final transcript: ", text_summary(transcript)));
    return transcript;
}

} // namespace talvine::stt::cloud
