// One reading: the user's selection, the text split into sentences, each
// sentence synthesised by its own job into a per-reading cache with three sentences of look-ahead,
// and the playback loop that hands them to the audio thread in order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "tts/playback/playback.h"
#include "tts/synthesis/synth.h"

namespace talvine::tts {

struct Runtime;

using Sentences = std::vector<std::string>;

// Sentences synthesised ahead of the one playing.
inline constexpr std::size_t look_ahead = 3;
// How many characters of a synthesis error the cache keeps.
inline constexpr std::size_t kept_failure_chars = 180;

namespace cache_slot {
// A synthesis job for the sentence exists and has not finished.
struct Pending {};
struct Ready {
    Audio audio;
};
struct Failed {
    std::string error;
};
} // namespace cache_slot

using CacheSlot = std::variant<cache_slot::Pending, cache_slot::Ready, cache_slot::Failed>;

// The synthesised sentences of one reading by index. No entry: no job was started, it was
// cancelled before it began, or the loop has taken the audio. Each call is one locked operation.
class SentenceCache {
public:
    // False when the index already has an entry, in any state.
    bool insert_pending(std::size_t index);
    void store(std::size_t index, CacheSlot slot);
    void erase(std::size_t index);
    // The entry as it is now; Ready is removed and handed over in the same step.
    [[nodiscard]] std::optional<CacheSlot> take_if_ready(std::size_t index);
    [[nodiscard]] std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::size_t, CacheSlot> m_slots;
};

// The current reading as the read-aloud task holds it.
struct Session {
    std::shared_ptr<const Sentences> sentences;
    // The sentence the playback loop is at; written only by the loop.
    std::shared_ptr<std::atomic<std::size_t>> index;
    // Stopped by stop_session; its token goes to the loop, every synthesis job and every Play.
    std::stop_source cancel;
    // Set by the playback loop when it ends, however it ends.
    std::shared_ptr<std::atomic<bool>> done;
    // Held by stop_session around the cancel and by the loop around each of its events, so no
    // event of a stopped reading can follow the stop.
    std::shared_ptr<std::mutex> events;
};

// What the playback loop and the synthesis jobs of one reading share.
struct Reading {
    platform::AppHandle app;
    OnDeviceEngineSource on_device;
    std::shared_ptr<const Sentences> sentences;
    std::shared_ptr<SentenceCache> cache;
    std::string bearer;
    // Fixed for the whole reading.
    std::string voice;
    std::stop_token cancel;
};

struct PlaybackLoop {
    Reading reading;
    playback::AudioPlayer player;
    std::shared_ptr<std::atomic<std::size_t>> index;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::mutex> events;
};

// Ends a piece after "." "!" "?" and their full-width forms when, past any closing quotes or
// brackets, the text ends or whitespace follows. Pieces are trimmed; blank ones are dropped.
[[nodiscard]] Sentences split_sentences(std::string_view text);

// The text the user has selected, read from the application that holds it: no keystroke reaches
// the focused application and the clipboard is left as it is. "nothing selected" when no
// application holds a selection, or the one that does holds no text.
[[nodiscard]] std::expected<std::string, std::string> capture_selection(const platform::AppHandle& app);

// Starts a reading of the captured selection; a failed capture or a blank selection is one
// console line and no reading.
void start_session(Runtime& runtime);
// Starts a reading of text with the task's voice; without a bearer token nothing is read.
void start_session_with_text(Runtime& runtime, std::string text);
// Cancels the current reading, if any, and sends Stop to the audio thread in every case.
void stop_session(Runtime& runtime);

// Starts the synthesis job of one sentence unless the cache already has an entry for it.
void spawn_prefetch(std::size_t index, const Reading& reading);

// The playback loop's body: runs until the last sentence has played, a sentence failed to
// synthesise or to play, the audio thread answered Stopped or the reading was cancelled; sets the
// done flag at the end.
void advance_loop_owned(PlaybackLoop loop);

} // namespace talvine::tts
