// Readings: capture, sentence split, look-ahead synthesis and the playback loop.
#include "tts/reading/session.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <utility>

#include "tts/reading/task.h"
#include "util/log.h"
#include "util/thread_pool.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::tts {

namespace {

using namespace std::chrono_literals;

// How often await_sentence looks at the cache again. A store does not wake it, so finished audio
// may wait up to 60 ms before it is taken; only cancelling cuts the sleep short.
constexpr util::Nanos poll_interval = 60ms;
constexpr std::string_view nothing_selected = "nothing selected";

util::Clock& clock_of(const platform::AppHandle& app)
{
    return app ? app->clock_or_system() : util::system_clock();
}

bool is_terminator(char32_t c)
{
    return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool is_closer(char32_t c)
{
    return c == U'"' || c == U'\'' || c == U')' || c == U'\u2019' || c == U'\u201D';
}

std::u32string decode(std::string_view text)
{
    std::u32string out;
    // decode_next takes its bytes off the front of text, which is what ends the loop. Malformed
    // input becomes a replacement character, so each element is one character and ends_piece can
    // look ahead by index.
    while (!text.empty())
        out += util::utf8::decode_next(text).value_or(util::utf8::replacement_character);
    return out;
}

// A piece ends at a terminator when the closers after it lead to the end or to whitespace.
bool ends_piece(const std::u32string& text, std::size_t at)
{
    if (!is_terminator(text[at]))
        return false;
    std::size_t next = at + 1;
    while (next < text.size() && is_closer(text[next]))
        ++next;
    // In "3.14" the dot is followed by a digit, so nothing is cut. In "What?! No" the '?' is
    // followed by '!', which is neither closer nor whitespace, so the only cut comes after the
    // '!'.
    return next == text.size() || util::utf8::is_white_space(text[next]);
}

// An error text the way the console shows one: in double quotes, with escapes.
std::string debug_quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        // clang-format off
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += c;
            }
        }
        // clang-format on
    }
    return out + "\"";
}

// Sleeps for d on the clock, waking at once when the reading is cancelled.
void wait_unless_cancelled(util::Clock& clock, const std::stop_token& cancel, util::Nanos d)
{
    std::mutex mutex;
    std::condition_variable woken;
    // Must be built before the lock below is taken: if the reading is already cancelled, the
    // callback runs right here on this thread and locks the mutex itself. On the way out the lock
    // is released first, so a callback still waiting for the mutex can finish before its
    // destructor returns.
    std::stop_callback wake(cancel, [&] {
        // Holding the mutex keeps the notification from falling between the waiter's check of the
        // predicate and its sleep, where it would be lost and the wait would last the whole of d.
        std::lock_guard lock(mutex);
        woken.notify_all();
    });
    std::unique_lock lock(mutex);
    clock.wait_for(lock, woken, d, [&] { return cancel.stop_requested(); });
}

// Sets the flag however the loop ends.
class DoneOnExit {
public:
    explicit DoneOnExit(std::shared_ptr<std::atomic<bool>> done)
        : m_done(std::move(done))
    {
    }
    // Not copyable, because the destruction of a copy would set the flag while the loop still
    // runs.
    DoneOnExit(const DoneOnExit&) = delete;
    DoneOnExit& operator=(const DoneOnExit&) = delete;
    ~DoneOnExit() { m_done->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> m_done;
};

// Emits unless the reading has been stopped; see Session::events.
void emit_while_live(const PlaybackLoop& loop, const StatePayload& payload)
{
    // stop_session requests the stop under this same mutex, so an event is either out before the
    // stop or sees it and is dropped. Checking without the lock would let a stale state follow the
    // stop.
    std::lock_guard lock(*loop.events);
    if (loop.reading.cancel.stop_requested())
        return;
    emit_state(loop.reading.app, payload);
}

// The reading is over before it says Idle, so a Toggle that answers the Idle starts a new one.
void end_idle(const PlaybackLoop& loop)
{
    loop.done->store(true);
    emit_while_live(loop, StatePayload{});
}

// Stored even when the reading has been stopped, into a cache nobody reads any more.
void fail_sentence(std::size_t index, const Reading& reading, std::string_view error)
{
    util::log_err(tag, util::str_cat("synth sentence ", index, " failed: ", error));
    // The log line above has the full error; the cache keeps at most kept_failure_chars characters
    // of it.
    const std::string kept(util::utf8::truncate_chars(error, kept_failure_chars));
    reading.cache->store(index, cache_slot::Failed{kept});
}

void synthesise(std::size_t index, const Reading& reading)
{
    // A job may sit in the pool's queue until after the stop. It then skips the synthesis and
    // takes back the Pending mark that spawn_prefetch set.
    if (reading.cancel.stop_requested()) {
        reading.cache->erase(index);
        return;
    }
    auto audio = synth(reading.app, reading.on_device, (*reading.sentences)[index], reading.bearer, reading.voice);
    if (!audio) {
        fail_sentence(index, reading, audio.error());
        return;
    }
    // A stopped reading's audio is dropped; nobody reads its cache any more.
    if (reading.cancel.stop_requested())
        return;
    reading.cache->store(index, cache_slot::Ready{std::move(*audio)});
}

// Waits for sentence i's audio; none when the loop must end.
std::optional<Audio> await_sentence(const PlaybackLoop& loop, std::size_t i)
{
    const Reading& reading = loop.reading;
    util::Clock& clock = clock_of(reading.app);
    while (!reading.cancel.stop_requested()) {
        // No slot means nobody has asked for the sentence, so it is requested now; Pending means
        // sleep and look again. Ready audio leaves the cache with this call, so a second wait for
        // the same sentence would synthesise it anew.
        auto slot = reading.cache->take_if_ready(i);
        if (!slot)
            spawn_prefetch(i, reading);
        else if (auto* ready = std::get_if<cache_slot::Ready>(&*slot))
            return std::move(ready->audio);
        else if (auto* failed = std::get_if<cache_slot::Failed>(&*slot)) {
            util::log_err(tag, util::str_cat("aborting session \u2014 sentence ", i, " synth failed: ", failed->error));
            end_idle(loop);
            return std::nullopt;
        }
        wait_unless_cancelled(clock, reading.cancel, poll_interval);
    }
    return std::nullopt;
}

// Plays sentence i and answers whether it played to its end. A sentence that could not be played
// (its output went away and did not come back, say) ends the reading as failed, never as done.
bool play_sentence(const PlaybackLoop& loop, std::size_t i)
{
    const Sentences& sentences = *loop.reading.sentences;
    loop.index->store(i);
    emit_while_live(loop, StatePayload{PlayState::Playing, i, sentences.size(), sentences[i]});
    auto audio = await_sentence(loop, i);
    if (!audio)
        return false;
    // Keeps the window moving: with a look_ahead of 2, start_session_with_text requests sentences
    // 0 and 1, playing 0 requests 2, and playing 1 requests 3.
    if (i + look_ahead < sentences.size())
        spawn_prefetch(i + look_ahead, loop.reading);
    // The reading's token travels with the sentence, so a Stop that lands now keeps it silent.
    auto reply = loop.player.play(std::move(*audio), loop.reading.cancel);
    // Blocks until the audio thread answers. An error means the reply was dropped unanswered, as
    // when that thread has ended.
    const auto result = reply.recv();
    if (!result)
        return false;
    if (const auto reason = playback::failure_reason(*result)) {
        util::log_err(tag, util::str_cat("aborting session \u2014 sentence ", i, " playback failed: ", *reason));
        end_idle(loop);
        return false;
    }
    return *result == playback::PlayResult::Finished;
}

} // namespace

bool SentenceCache::insert_pending(std::size_t index)
{
    std::lock_guard lock(m_mutex);
    // try_emplace leaves an existing slot alone and gives true only to the caller that created it,
    // so two requests for one sentence start one job. A Failed slot blocks a new job as well.
    return m_slots.try_emplace(index, cache_slot::Pending{}).second;
}

void SentenceCache::store(std::size_t index, CacheSlot slot)
{
    std::lock_guard lock(m_mutex);
    m_slots.insert_or_assign(index, std::move(slot));
}

void SentenceCache::erase(std::size_t index)
{
    std::lock_guard lock(m_mutex);
    m_slots.erase(index);
}

std::optional<CacheSlot> SentenceCache::take_if_ready(std::size_t index)
{
    std::lock_guard lock(m_mutex);
    const auto found = m_slots.find(index);
    if (found == m_slots.end())
        return std::nullopt;
    // Pending and Failed are handed out as copies and stay in place, so insert_pending keeps
    // refusing a second job for them.
    if (!std::holds_alternative<cache_slot::Ready>(found->second))
        return found->second;
    CacheSlot taken = std::move(found->second);
    m_slots.erase(found);
    return taken;
}

std::size_t SentenceCache::size() const
{
    std::lock_guard lock(m_mutex);
    return m_slots.size();
}

// "Hi there. It is 3.14!" gives "Hi there." and "It is 3.14!": the first dot is followed by a
// space, the second by a digit, and the '!' ends the text.
Sentences split_sentences(std::string_view text)
{
    const std::u32string chars = decode(text);
    Sentences sentences;
    std::string piece;
    const auto flush = [&] {
        std::string trimmed = util::utf8::trim(piece);
        if (!trimmed.empty())
            sentences.push_back(std::move(trimmed));
        piece.clear();
    };
    for (std::size_t at = 0; at < chars.size(); ++at) {
        util::utf8::append_utf8(piece, chars[at]);
        if (ends_piece(chars, at))
            flush();
    }
    // Takes the rest of a text that does not end in a terminator; an empty or blank rest adds
    // nothing.
    flush();
    return sentences;
}

std::expected<std::string, std::string> capture_selection(const platform::AppHandle& app)
{
    if (!app || !app->pasteboard)
        return std::unexpected(std::string("clipboard init: no pasteboard"));
    auto selected = TRY_CONTEXT(app->pasteboard->read_selection(), "selection read failed: ");
    if (!selected)
        return std::unexpected(std::string(nothing_selected));
    return std::move(selected->text);
}

void start_session(Runtime& runtime)
{
    auto text = capture_selection(runtime.app);
    if (!text) {
        util::log_err(tag, util::str_cat("capture failed: ", debug_quoted(text.error())));
        return;
    }
    if (util::utf8::trim(*text).empty()) {
        util::log_err(tag, "selection empty \u2014 nothing to read");
        return;
    }
    start_session_with_text(runtime, std::move(*text));
}

// Does not stop an earlier reading: assigning runtime.session only replaces the handle to it, so
// stop_session has to come first if one is running.
void start_session_with_text(Runtime& runtime, std::string text)
{
    std::optional<std::string> bearer = runtime.bearer ? (*runtime.bearer)() : std::nullopt;
    if (!bearer) {
        util::log_err(tag, "no bearer \u2014 sign in first");
        return;
    }
    auto sentences = std::make_shared<const Sentences>(split_sentences(text));
    if (sentences->empty())
        return;
    util::log_out(tag, util::str_cat("\u25B6 reading ", sentences->size(), " sentence(s), ",
                                     util::utf8::scalar_count(util::utf8::lossy(text)), " chars"));

    // The session and the loop share index, done and events through these pointers, and the loop's
    // token comes from this stop source. Copying the session into runtime keeps that link, since
    // copies of a stop_source share one stop state.
    Session session{sentences, std::make_shared<std::atomic<std::size_t>>(0), std::stop_source(),
                    std::make_shared<std::atomic<bool>>(false), std::make_shared<std::mutex>()};
    Reading reading{
        runtime.app,   runtime.on_device,         sentences, std::make_shared<SentenceCache>(), std::move(*bearer),
        runtime.voice, session.cancel.get_token()};
    for (std::size_t i = 0; i < look_ahead && i < sentences->size(); ++i)
        spawn_prefetch(i, reading);

    runtime.session = session;
    // Sent before the loop is posted, so Loading comes ahead of the loop's first Playing.
    emit_state(runtime.app, StatePayload{PlayState::Loading, 0, sentences->size(), sentences->front()});
    util::blocking_pool().post(
        [loop = PlaybackLoop{std::move(reading), runtime.player, session.index, session.done,
                             session.events}]() mutable { advance_loop_owned(std::move(loop)); });
}

void stop_session(Runtime& runtime)
{
    if (auto session = std::exchange(runtime.session, std::nullopt)) {
        std::lock_guard lock(*session->events);
        // Cancelled before Stop is sent to the player: a Play already queued is cut off by the
        // Stop, and one that arrives later carries a stopped token and is refused. In the other
        // order a late Play could still sound.
        session->cancel.request_stop();
    }
    (void)runtime.player.send(playback::audio_cmd::Stop{});
}

void spawn_prefetch(std::size_t index, const Reading& reading)
{
    if (!reading.cache->insert_pending(index))
        return;
    // The mark is set before the range is checked, so an index past the end has to take it back.
    // synthesise relies on this check when it indexes the sentences.
    if (index >= reading.sentences->size()) {
        reading.cache->erase(index);
        return;
    }
    // A job that throws still fails its sentence, or the loop would wait for it for ever.
    util::blocking_pool().post([index, reading] { synthesise(index, reading); },
                               [index, reading](std::string_view what) {
                                   fail_sentence(index, reading, util::str_cat("internal error: ", what));
                               });
}

// Holds one thread of the blocking pool for the whole reading, so the pool needs another for the
// synthesis this loop waits on.
void advance_loop_owned(PlaybackLoop loop)
{
    const DoneOnExit done(loop.done);
    const std::size_t total = loop.reading.sentences->size();
    for (std::size_t i = 0; i < total; ++i) {
        if (loop.reading.cancel.stop_requested() || !play_sentence(loop, i))
            return;
    }
    // Reached only when every sentence was played to its end; a stop or a failure has returned
    // from the loop above.
    util::log_out(tag, "\u23F9 done");
    end_idle(loop);
}

} // namespace talvine::tts
