// The audio thread: a loop over its command channel with a 50 ms timeout, which is also when the
// end of a sentence is noticed, and when a sentence whose output went away is tried again.
#include "tts/playback/playback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <pthread.h>
#include <span>
#include <system_error>
#include <utility>

#include "tts/codec/mp3.h"
#include "tts/codec/pcm.h"
#include "tts/codec/wav.h"
#include "tts/playback/tempo.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine::tts::playback {

namespace {

using namespace std::chrono_literals;

constexpr util::Nanos quiet_interval = 50ms;
constexpr float min_speed = 0.5f;
constexpr float max_speed = 3.0f;

// A sentence ready for the sink.
struct Sound {
    std::vector<float> samples;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

std::unexpected<DecodeError> unreadable(std::string text)
{
    return std::unexpected(DecodeError{DecodeError::Kind::Unreadable, std::move(text)});
}

std::expected<PcmAudio, DecodeError> decode(std::span<const std::uint8_t> bytes)
{
    if (is_wav(bytes)) {
        auto wav = read_wav(bytes);
        if (!wav)
            return unreadable(std::move(wav.error()));
        return std::move(*wav);
    }
    if (is_mp3(bytes))
        return decode_mp3(bytes);
    return unreadable("unrecognized format (neither WAV nor MP3)");
}

std::vector<float> to_float(const std::vector<std::int16_t>& samples)
{
    std::vector<float> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(),
                   [](std::int16_t sample) { return static_cast<float>(sample) / 32768.0f; });
    return out;
}

bool plays_untouched(float speed)
{
    return std::fabs(speed - 1.0f) < 0.01f;
}

std::expected<Sound, DecodeError> prepare(std::span<const std::uint8_t> bytes, float speed)
{
    const PcmAudio pcm = TRY(decode(bytes));
    Sound sound{to_float(pcm.samples), pcm.channels, pcm.sample_rate};
    const bool whole_frame = sound.samples.size() >= std::max<std::size_t>(sound.channels, 1);
    if (plays_untouched(speed) || !whole_frame)
        return sound;
    auto faster = change_tempo(sound.samples, sound.channels, sound.sample_rate, speed);
    if (!faster)
        return unreadable(std::move(faster.error()));
    sound.samples = std::move(*faster);
    return sound;
}

// What a sentence that could not be decoded is answered.
PlayResult refused(DecodeError::Kind kind)
{
    // clang-format off
    switch (kind) {
    case DecodeError::Kind::Unreadable: return PlayResult::Stopped;
    case DecodeError::Kind::TooLong: return PlayResult::TooLong;
    }
    // clang-format on
    return PlayResult::Stopped;
}

void answer(util::OneShotSender<PlayResult>&& reply, PlayResult result)
{
    // A receiver that has gone no longer wants the answer.
    (void)std::move(reply).send(result);
}

// The state of the thread: the output and its sink, the speed, the pending reply with its sound,
// and the reading of the last sentence taken. Only the thread touches it, apart from the shared
// paused flag.
class Playback {
public:
    Playback(std::shared_ptr<platform::AudioOutput> output, std::shared_ptr<std::atomic<bool>> paused,
             util::Clock& clock)
        : m_output(std::move(output))
        , m_paused(std::move(paused))
        , m_clock(clock)
    {
    }

    void handle(audio_cmd::Play&& play)
    {
        // A sentence of a reading that is already stopped lost a race with that reading's Stop:
        // it never plays, and it leaves alone whatever plays now.
        if (play.reading.stop_requested()) {
            answer(std::move(play.reply), PlayResult::Stopped);
            return;
        }
        answer_pending(PlayResult::Stopped);
        if (!open_sink()) {
            answer(std::move(play.reply), PlayResult::NoOutput);
            return;
        }
        m_sink->stop();
        // A pause taken between two sentences of one reading holds; any other Play clears it.
        const bool hold_pause = is_paused() && is_same_reading(play.reading);
        if (!hold_pause)
            m_paused->store(false);
        m_reading = play.reading;
        if (const auto refusal = queue(play.bytes)) {
            answer(std::move(play.reply), *refusal);
            return;
        }
        if (!hold_pause)
            m_sink->play();
        m_pending.emplace(std::move(play.reply));
    }

    // Before the first sentence there is no sink, and only the flag changes.
    void handle(audio_cmd::Pause&&)
    {
        if (m_sink)
            m_sink->pause();
        m_paused->store(true);
    }

    void handle(audio_cmd::Resume&&)
    {
        if (m_sink)
            m_sink->play();
        m_paused->store(false);
    }

    void handle(audio_cmd::Stop&&)
    {
        if (m_sink)
            m_sink->stop();
        m_paused->store(false);
        answer_pending(PlayResult::Stopped);
    }

    void handle(audio_cmd::SetSpeed&& set)
    {
        // std::clamp lets NaN through, and infinities are no speed either.
        if (!std::isfinite(set.speed))
            return;
        m_speed = std::clamp(set.speed, min_speed, max_speed);
    }

    // No command for a whole quiet interval: a sentence that has run out while not paused is done.
    // An output that dropped the sentence, or holds it and plays none of it while not paused, is
    // in an outage, which only sound actually heard again ends.
    void on_quiet()
    {
        if (!m_pending)
            return;
        const bool heard = heard_more();
        const bool empty = m_sink->empty();
        // Asked after empty(): a sink that went empty because its output failed already says so.
        if (empty && m_sink->lost()) {
            outage(Dropped::Yes);
            return;
        }
        if (empty) {
            if (!is_paused())
                answer_pending(PlayResult::Finished);
            return;
        }
        if (heard || is_paused()) {
            m_lost_since.reset();
            return;
        }
        outage(Dropped::No);
    }

private:
    // The output is opened by the first sentence, and again by the next one after it could not
    // be: a sound server that comes up after the program is used once it is there. Once opened,
    // the sink itself reconnects to a server that went away.
    bool open_sink()
    {
        if (m_sink)
            return true;
        auto sink = m_output->open_default();
        if (!sink) {
            util::log_err(audio_tag, util::str_cat("OutputStream init failed: ", sink.error()));
            return false;
        }
        m_sink = std::move(*sink);
        return true;
    }

    [[nodiscard]] bool is_paused() const { return m_paused->load(); }

    [[nodiscard]] bool is_same_reading(const std::stop_token& reading) const
    {
        return reading.stop_possible() && reading == m_reading;
    }

    // Decodes and queues the sentence; a sentence that cannot be is answered what this gives.
    std::optional<PlayResult> queue(std::span<const std::uint8_t> bytes)
    {
        auto sound = prepare(bytes, m_speed);
        if (!sound) {
            util::log_err(audio_tag, util::str_cat("decode failed: ", sound.error().text()));
            return refused(sound.error().kind);
        }
        m_sound = std::move(*sound);
        m_sink->append(m_sound.samples, m_sound.channels, m_sound.sample_rate);
        return std::nullopt;
    }

    // Whether the output has played more since the last look.
    bool heard_more()
    {
        const util::Nanos played = m_sink->played();
        return std::exchange(m_played, played) != played;
    }

    enum class Dropped { No, Yes };

    // A dropped sentence is heard whole on the output that comes back, not from where it broke
    // off; an outage that lasts output_lost_limit fails the sentence, and what the sink still
    // holds of it is not played later.
    void outage(Dropped dropped)
    {
        const util::Nanos now = m_clock.monotonic();
        if (!m_lost_since)
            m_lost_since = now;
        if (now - *m_lost_since >= output_lost_limit) {
            m_sink->stop();
            answer_pending(PlayResult::Failed);
            return;
        }
        if (dropped == Dropped::Yes)
            m_sink->append(m_sound.samples, m_sound.channels, m_sound.sample_rate);
    }

    void answer_pending(PlayResult result)
    {
        if (!m_pending)
            return;
        answer(std::move(*m_pending), result);
        m_pending.reset();
        m_sound = Sound{};
        m_lost_since.reset();
    }

    // The output and its sink are declared first so that, when the thread ends, the pending reply
    // is dropped unanswered before the output is released.
    std::shared_ptr<platform::AudioOutput> m_output;
    // None until a sentence has opened it.
    std::unique_ptr<platform::AudioSink> m_sink;
    std::shared_ptr<std::atomic<bool>> m_paused;
    float m_speed = 1.0f;
    std::optional<util::OneShotSender<PlayResult>> m_pending;
    // The pending sentence as queued, kept to be played again.
    Sound m_sound;
    // Since when the pending sentence has not been heard.
    std::optional<util::Nanos> m_lost_since;
    // What the sink had played at the last look.
    util::Nanos m_played{0};
    util::Clock& m_clock;
    std::stop_token m_reading;
};

void audio_thread(util::Receiver<AudioCmd> commands, std::shared_ptr<std::atomic<bool>> paused,
                  std::shared_ptr<platform::AudioOutput> output, util::Clock& clock)
{
    pthread_setname_np(pthread_self(), "talvine-audio");
    Playback playback(std::move(output), std::move(paused), clock);
    while (true) {
        auto command = commands.recv_for(quiet_interval, clock);
        if (command) {
            std::visit([&](auto&& each) { playback.handle(std::forward<decltype(each)>(each)); }, std::move(*command));
            continue;
        }
        if (command.error() == util::RecvTimeoutError::Closed)
            return;
        playback.on_quiet();
    }
}

} // namespace

std::optional<std::string_view> failure_reason(PlayResult result)
{
    // clang-format off
    switch (result) {
    case PlayResult::Finished:
    case PlayResult::Stopped: return std::nullopt;
    case PlayResult::Failed: return "the audio output has gone away";
    case PlayResult::NoOutput: return "the audio output cannot be opened";
    case PlayResult::TooLong: return "its audio is longer than ten minutes";
    }
    // clang-format on
    return std::nullopt;
}

std::expected<AudioPlayer, std::string> AudioPlayer::create(std::shared_ptr<platform::AudioOutput> output,
                                                            util::Clock& clock)
{
    auto [sender, receiver] = util::channel<AudioCmd>();
    auto paused = std::make_shared<std::atomic<bool>>(false);
    try {
        auto thread = std::make_shared<std::jthread>(
            [receiver = std::move(receiver), paused, output = std::move(output), &clock]() mutable {
                audio_thread(std::move(receiver), std::move(paused), std::move(output), clock);
            });
        return AudioPlayer(std::move(thread), std::move(sender), std::move(paused));
    } catch (const std::system_error& failure) {
        return std::unexpected(util::str_cat("cannot start the audio thread: ", failure.what()));
    }
}

AudioPlayer::AudioPlayer(std::shared_ptr<std::jthread> thread, util::Sender<AudioCmd> commands,
                         std::shared_ptr<std::atomic<bool>> paused)
    : m_thread(std::move(thread))
    , m_commands(std::move(commands))
    , m_paused(std::move(paused))
{
}

util::OneShotReceiver<PlayResult> AudioPlayer::play(std::vector<std::uint8_t> bytes, std::stop_token reading) const
{
    auto [reply, receiver] = util::oneshot<PlayResult>();
    (void)send(audio_cmd::Play{std::move(bytes), std::move(reply), std::move(reading)});
    return std::move(receiver);
}

std::expected<void, util::ChannelClosed> AudioPlayer::send(AudioCmd command) const
{
    return m_commands.send(std::move(command));
}

bool AudioPlayer::paused() const
{
    return m_paused->load();
}

} // namespace talvine::tts::playback
