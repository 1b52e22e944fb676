// The audio thread "talvine-audio" and its handle. The thread alone owns the default audio
// output, which it opens for the first sentence; it plays one encoded sentence (WAV or MP3) at a
// time, answers when the sentence has finished or was stopped, pauses and resumes, and changes
// the tempo of a sentence without changing its pitch.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/audio.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/oneshot.h"

namespace talvine::tts::playback {

inline constexpr std::string_view audio_tag = "tts/audio";

enum class PlayResult {
    // Played to its end while not paused.
    Finished = 0,
    // Stopped, replaced by a newer Play, not decodable, or its reading had been stopped.
    Stopped = 1,
    // The output went away or stalled, and played nothing of it for output_lost_limit.
    Failed = 2,
    // The output could not be opened; the next sentence tries again.
    NoOutput = 3,
    // It decodes to more audio than one sentence may hold (max_sentence_samples).
    TooLong = 4,
};

// Why a sentence that failed was not played, as a reading says it; none for Finished and Stopped.
[[nodiscard]] std::optional<std::string_view> failure_reason(PlayResult result);

// How long a sentence whose output went away keeps being tried again from its start, and how long
// an output may hold a sentence without playing any of it.
inline constexpr util::Nanos output_lost_limit = std::chrono::seconds(5);

namespace audio_cmd {

// Plays the bytes in place of whatever plays and answers on `reply`. `reading` is the stop token
// of the reading the sentence belongs to: a sentence whose reading is already stopped when the
// thread takes it is answered Stopped and never played, so a Play that lost a race with a Stop
// cannot sound; and a pause taken between two sentences of the same reading still holds when
// the next one arrives. A token without a stop state belongs to no reading.
struct Play {
    std::vector<std::uint8_t> bytes;
    util::OneShotSender<PlayResult> reply;
    std::stop_token reading;
};

struct Pause {};
struct Resume {};

// Drops what plays, answers it Stopped and clears the paused flag.
struct Stop {};

// Tempo for the sentences played from now on, clamped to [0.5, 3.0]; a value that is not finite
// is refused and the speed stays as it was.
struct SetSpeed {
    float speed = 1.0f;
};

} // namespace audio_cmd

using AudioCmd =
    std::variant<audio_cmd::Play, audio_cmd::Pause, audio_cmd::Resume, audio_cmd::Stop, audio_cmd::SetSpeed>;

// A cheap, copyable handle to the audio thread. The thread ends when the last handle is gone,
// and that handle's destruction waits for it.
class AudioPlayer {
public:
    // Starts the thread, which opens output's default device when a sentence first needs it and
    // measures every wait on clock.
    // The clock must outlive every handle. Fails only when the thread cannot be started.
    [[nodiscard]] static std::expected<AudioPlayer, std::string> create(std::shared_ptr<platform::AudioOutput> output,
                                                                        util::Clock& clock);

    // Sends Play. When the thread has ended the reply's sender is dropped with the command, so
    // the receiver reports Closed at once.
    [[nodiscard]] util::OneShotReceiver<PlayResult> play(std::vector<std::uint8_t> bytes,
                                                         std::stop_token reading) const;

    // Fails when the thread has ended; callers ignore that.
    [[nodiscard]] std::expected<void, util::ChannelClosed> send(AudioCmd command) const;

    // True while the thread holds the output paused; written only by the thread.
    [[nodiscard]] bool paused() const;

private:
    AudioPlayer(std::shared_ptr<std::jthread> thread, util::Sender<AudioCmd> commands,
                std::shared_ptr<std::atomic<bool>> paused);

    // Declared before the sender, so that in the last handle the sender goes first and the
    // thread has seen the channel close by the time it is joined.
    std::shared_ptr<std::jthread> m_thread;
    util::Sender<AudioCmd> m_commands;
    std::shared_ptr<std::atomic<bool>> m_paused;
};

} // namespace talvine::tts::playback
