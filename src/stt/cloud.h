// Cloud dictation: one WebSocket stream per dictation to the cloud transcription service, the
// fixed control messages, the strict reader of its events and the running transcript built
// from their numbered turns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "stt/session.h"
#include "util/clock.h"
#include "util/oneshot.h"

namespace talvine::stt::cloud {

inline constexpr std::string_view tag = "dictate";
inline constexpr std::string_view stream_path = "/v1/audio/stream";
inline constexpr std::string_view start_message =
    R"({"v":1,"t":"start","encoding":"pcm_s16le","sample_rate":16000,"language":"en"})";
inline constexpr std::string_view stop_message = R"({"v":1,"t":"stop"})";

// How long each step of a stream may take. A write under way at the release, then the stop
// sequence (the tail of the audio with the stop message, the Close frame, the last events read
// during the closing handshake) take at most 0.5 + 0.5 + 0.25 + 1.5 s, inside the shell's 3 s
// wait. A write only waits when the socket's send buffer is full, seconds of audio behind.
struct Limits {
    util::Nanos connect = std::chrono::milliseconds(2500);
    util::Nanos write = std::chrono::milliseconds(500);
    util::Nanos stop_writes = std::chrono::milliseconds(500);
    util::Nanos final_events = std::chrono::milliseconds(1500);
    util::Nanos close = std::chrono::milliseconds(250);
};

// The Sec-WebSocket-Protocol offer that carries the token.
[[nodiscard]] std::string bearer_protocol(std::string_view token);

// One server event; a JSON null counts as absent.
struct NativeEvent {
    std::optional<std::string> t;
    std::optional<std::uint64_t> turn;
    std::optional<std::string> text;
    std::optional<std::string> message;

    friend bool operator==(const NativeEvent&, const NativeEvent&) = default;
};

// A JSON object (unknown keys skipped), or an array of at most four values in field order. None
// for anything else: a field twice, a value of the wrong type, nesting past util::max_json_depth,
// not JSON at all.
[[nodiscard]] std::optional<NativeEvent> read_event(std::string_view frame);

// The running transcript of one stream: each turn's text, final or provisional, kept joined in
// turn order in blocks of a few turns and a few kilobytes, so an event costs about its own size
// wherever its turn falls, and reading the transcript is one copy of each block.
class TranscriptState {
public:
    // The most the transcript holds: its text, the provisional texts hidden behind final ones and
    // each turn's own record.
    static constexpr std::size_t max_bytes = 1024 * 1024;

    enum class Fold { Taken, Dropped };

    // "partial" sets the turn's provisional text; "commit" and "revise" fix its final text and
    // drop the provisional one; anything else changes nothing. The first event that would take
    // the transcript past max_bytes is dropped with one console line, and so is every later one.
    Fold update(NativeEvent event);
    // Each turn in ascending order, its final text over its provisional one, joined with one
    // blank and trimmed.
    [[nodiscard]] std::string full_text() const;

    [[nodiscard]] std::optional<std::string_view> committed(std::uint64_t turn) const;
    // A provisional text that came after the turn's final one stays, unseen, until the next.
    [[nodiscard]] std::optional<std::string_view> partial(std::uint64_t turn) const;

private:
    struct Turn {
        std::uint64_t number = 0;
        std::uint32_t length = 0; // of its text in its block, which the bound keeps short
        bool final = false;
    };

    // Neighbouring turns and their texts joined, one blank between neighbours.
    struct Block {
        std::vector<Turn> turns; // by ascending number, never empty
        std::string text;
    };

    // Where a turn is, or would go.
    struct Place {
        std::size_t block = 0;
        std::size_t index = 0;
    };

    [[nodiscard]] Place place_of(std::uint64_t turn) const;
    [[nodiscard]] bool holds(Place place, std::uint64_t turn) const;
    [[nodiscard]] static std::size_t offset_of(const Block& block, std::size_t index);
    [[nodiscard]] std::string_view text_of(Place place) const;
    void set_text(Place place, std::uint64_t turn, std::string_view text, bool final);
    // Makes room for one more turn of that many bytes at place, which it may move to another block.
    Place make_room(Place place, std::size_t bytes);
    // Splits a block whose text has outgrown its bound, until each part is short or one turn.
    void split_long(std::size_t block);
    void split(std::size_t block, std::size_t at);

    std::vector<Block> m_blocks;  // by ascending turns
    std::size_t m_text_bytes = 0; // every block's text
    // Provisional texts that came after their turn's final one: they never show, and are few.
    std::map<std::uint64_t, std::string> m_hidden_partials;
    std::size_t m_bytes = 0;
    bool m_dropping = false;
};

// Starts the stream task; never blocks and never fails. The session's model is "cloud".
[[nodiscard]] Session start(const platform::AppHandle& app, std::string token, Limits limits = {});

// The stream task's body: the final transcript, or "" when the stream could not be set up.
[[nodiscard]] std::string run(const platform::AppHandle& app, std::string token,
                              util::OneShotReceiver<std::monostate> stop, const Limits& limits = {});

} // namespace talvine::stt::cloud
