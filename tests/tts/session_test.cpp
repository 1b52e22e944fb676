// Readings through the task: the sentence split, look-ahead synthesis against the loopback speech
// endpoint, a failed sentence, an oversized answer, stop, the stale Play that loses to a Stop, and
// a pause between sentences.
#include "tts/reading/session.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reader.h"
#include "support/pulse_server.h"
#include "support/tone.h"
#include "tts/codec/pcm.h"
#include "tts/reading/task.h"

namespace talvine::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

struct SplitCase {
    std::string text;
    std::vector<std::string> sentences;
};

TEST(SentenceSplit, EndsAPieceAtATerminatorFollowedByWhitespaceOrTheEnd)
{
    // The cases fix the edges of the rule: the point in 3.14 has a digit after it and does not
    // split, a run such as "..." or "?!" stays whole, and a closing quote or bracket after the
    // terminator opens the next piece. The ideographic full stop splits only before whitespace, a
    // no-break space counts as whitespace, a lone "." is a piece of its own, and blank text gives
    // no pieces.
    const std::vector<SplitCase> cases = {
        {"Hello world. How are you?", {"Hello world.", "How are you?"}},
        {"Version 3.14 is out.", {"Version 3.14 is out."}},
        {"Wait... what?", {"Wait...", "what?"}},
        {"e.g. this", {"e.g.", "this"}},
        {"no terminator at all", {"no terminator at all"}},
        {"Really?!", {"Really?!"}},
        {"He said \u201CStop.\u201D Then left.", {"He said \u201CStop.", "\u201D Then left."}},
        {"(Quoted.) Next", {"(Quoted.", ") Next"}},
        {"It's 'done.'\nNext!", {"It's 'done.", "'\nNext!"}},
        {"\u4F60\u597D\u3002\u518D\u89C1\u3002", {"\u4F60\u597D\u3002\u518D\u89C1\u3002"}},
        {"\u4F60\u597D\u3002 \u518D\u89C1\uFF01", {"\u4F60\u597D\u3002", "\u518D\u89C1\uFF01"}},
        {"One.\u00A0Two.", {"One.", "Two."}},
        {"  Spaced .   . out  ", {"Spaced .", ".", "out"}},
        {"", {}},
        {" \t\n ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tts::split_sentences(c.text), c.sentences);
    }
}

class Reading : public ReaderTest {};

// numbered(2) gives "Sentence 0. Sentence 1. ", which splits into the pieces first_sentences(2)
// lists.
std::string numbered(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += util::str_cat("Sentence ", i, ". ");
    return text;
}

std::vector<std::string> inputs_of(const test::HttpServer& server)
{
    std::vector<std::string> inputs;
    for (const auto& request : test::speech_requests(server))
        inputs.push_back(request.input);
    // Requests made ahead may arrive in any order, so the inputs are sorted and compared as a set
    // that still shows duplicates.
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::vector<std::string> first_sentences(std::size_t count)
{
    std::vector<std::string> sentences;
    for (std::size_t i = 0; i < count; ++i)
        sentences.push_back(util::str_cat("Sentence ", i, "."));
    // Sorted as text, like inputs_of, so the two agree even where text order is not number order:
    // "Sentence 10." comes before "Sentence 2.".
    std::sort(sentences.begin(), sentences.end());
    return sentences;
}

// The parameter is the number of sentences in the reading.
class LookAhead : public ReaderTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LookAhead, SynthesisesAtMostThreeSentencesAheadOfTheOnePlaying)
{
    const std::size_t total = GetParam();
    // Every answer is held back, so no sentence can sound until the test releases it and the
    // requests seen are those made ahead.
    answer_all(numbered(total), 0.05, true);
    start_task();
    send(tts::cmd::Speak{numbered(total)});

    const std::size_t ahead = std::min<std::size_t>(total, 3);
    ASSERT_TRUE(server->wait_for_requests(ahead, 20s));
    // The wait above proves at least this many requests; the pause gives one too many the time to
    // show up before the comparison.
    util::system_clock().sleep_for(300ms);
    EXPECT_EQ(inputs_of(*server), first_sentences(ahead));
    // Each sentence taken for playing starts the one three further on, and no other.
    for (std::size_t i = 0; i < total; ++i) {
        server->release(util::str_cat("Sentence ", i, "."));
        ASSERT_TRUE(eventually([&] { return appended() == i + 1; }));
        // With ten sentences, taking sentence 0 allows min(10, 4) = 4 requests, and from sentence
        // 6 on all ten are out. With two sentences the number stays at 2 throughout.
        const std::size_t expected = std::min(total, i + 1 + 3);
        ASSERT_TRUE(server->wait_for_requests(expected, 20s));
        util::system_clock().sleep_for(100ms);
        EXPECT_EQ(inputs_of(*server), first_sentences(expected)) << "after taking sentence " << i;
    }
    // One Idle at the start, one Loading, a Playing for each sentence and the closing Idle: ten
    // sentences make 13 states.
    ASSERT_TRUE(wait_for_states(total + 3));
    EXPECT_EQ(states().back(), "Idle 0/0 ");
}

// One and two sentences are fewer than the three requested ahead; ten makes the window move.
INSTANTIATE_TEST_SUITE_P(SentenceCounts, LookAhead, ::testing::Values(1u, 2u, 10u));

TEST_F(Reading, StartsWithLoadingThenPlaysEverySentenceInOrderAndEndsIdle)
{
    const std::string text = "First one. Second one! Third one?";
    answer_all(text);
    start_task();
    send(tts::cmd::Speak{"  " + text + "\n"});
    ASSERT_TRUE(logs.wait_for_line("\u23F9 done", 20s));
    // The log line and the closing Idle are separate signals, so seeing the first does not mean
    // the second is out.
    ASSERT_TRUE(wait_for_states(6));
    EXPECT_THAT(states(), ElementsAre("Idle 0/0 ", "Loading 0/3 First one.", "Playing 0/3 First one.",
                                      "Playing 1/3 Second one!", "Playing 2/3 Third one?", "Idle 0/0 "));
    EXPECT_EQ(appended(), 3u);
    // 36 characters were sent; the count of 33 leaves out the two leading spaces and the final
    // newline.
    EXPECT_THAT(logs.out(), HasSubstr("[tts] \u25B6 reading 3 sentence(s), 33 chars\n"));
    // The text itself never reaches the console.
    EXPECT_THAT(logs.out() + logs.err(), ::testing::Not(HasSubstr("Second")));
}

TEST_F(Reading, AFailedSentencePlaysTheOnesBeforeItThenAbortsIdle)
{
    // The body of 500 characters is longer than both cuts checked below, so each of them shows.
    read_aloud({{"Zero.", {.body = tone_body(0.05)}},
                {"One.", {.body = tone_body(0.05)}},
                {"Two.", {.status = 500, .body = std::string(500, 'x')}},
                {"Three.", {.body = tone_body(0.05)}}});
    ASSERT_TRUE(logs.wait_for_line("aborting session", 20s));
    ASSERT_TRUE(wait_for_states(6));

    EXPECT_THAT(states(), ElementsAre("Idle 0/0 ", "Loading 0/4 Zero.", "Playing 0/4 Zero.", "Playing 1/4 One.",
                                      "Playing 2/4 Two.", "Idle 0/0 "));
    // "Three." has a good answer too, but nothing after the failed sentence reaches the sink.
    EXPECT_EQ(appended(), 2u);
    // The cloud keeps 200 characters of the body, the cache 180 of the whole error.
    const std::string failure = "worker 500 Internal Server Error: " + std::string(200, 'x');
    const std::string err = logs.err();
    const auto printed = err.find("[tts] synth sentence 2 failed: " + failure + "\n");
    // The text before the body is 34 characters long, so the whole failure has 234 and the cut to
    // 180 keeps 146 of the x's.
    const auto aborted =
        err.find("[tts] aborting session \u2014 sentence 2 synth failed: " + failure.substr(0, 180) + "\n");
    ASSERT_NE(printed, std::string::npos) << err;
    ASSERT_NE(aborted, std::string::npos) << err;
    EXPECT_LT(printed, aborted);
    EXPECT_THAT(logs.out(), ::testing::Not(HasSubstr("done")));
}

struct OversizedCase {
    std::string name;
    std::string body;
    // The lines, in order, that end the reading.
    std::string err;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of a dump of the
// object's bytes.
void PrintTo(const OversizedCase& c, std::ostream* out)
{
    *out << c.name;
}

class OversizedAnswer : public ReaderTest, public ::testing::WithParamInterface<OversizedCase> {};

// An answer past the cap, or one that decodes to more than a sentence may hold, fails its
// sentence: the reading plays what came before and ends as failed, never silently.
TEST_P(OversizedAnswer, EndsTheReadingAsFailedAtItsSentence)
{
    // The answer goes out without its length, so the cap has to act on the bytes as they are read
    // and not on an announced size.
    read_aloud({{"Zero.", {.body = tone_body(0.05)}}, {"One.", {.body = GetParam().body, .send_length = false}}});
    ASSERT_TRUE(logs.wait_for_line("aborting session", 30s));
    ASSERT_TRUE(wait_for_states(5));
    EXPECT_THAT(states(),
                ElementsAre("Idle 0/0 ", "Loading 0/2 Zero.", "Playing 0/2 Zero.", "Playing 1/2 One.", "Idle 0/0 "));
    // Matched as one piece, so the lines of a case must follow each other with nothing logged
    // between them.
    EXPECT_THAT(logs.err(), HasSubstr(GetParam().err));
    EXPECT_EQ(appended(), 1u);
}

std::string bytes_text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::string filler(std::size_t bytes)
{
    return std::string(bytes, 'x');
}

// The first body, 50,000,000 bytes, is about three times the cap of 16 MiB (16,777,216 bytes) and
// fails in synthesis. The second is eleven tenths of the sample limit, turned into a number of MP3
// frames; it gets past synthesis and fails when decoded for playback. The names become part of the
// test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, OversizedAnswer,
    ::testing::Values(
        OversizedCase{"Body50MB", filler(50'000'000),
                      "[tts] synth sentence 1 failed: read body: the answer is larger than 16 MiB\n"},
        OversizedCase{
            "Mp3OfElevenMinutes",
            bytes_text(silent_mp3(11 * tts::playback::max_sentence_samples / 10 / silent_mp3_frame_samples)),
            "[tts/audio] decode failed: MP3: more than ten minutes of audio\n"
            "[tts] aborting session \u2014 sentence 1 playback failed: its audio is longer than ten minutes\n"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Reading, StopDuringASentenceEndsTheReadingWithTheTasksIdleAlone)
{
    // Thirty seconds of tone cannot run out before the Stop, so the sentence ends because it was
    // stopped.
    read_aloud({{"Long one.", {.body = tone_body(30.0)}}, {"Never played.", {.body = tone_body(0.05)}}});
    ASSERT_TRUE(eventually([&] { return appended() == 1; }));
    send(tts::cmd::Stop{});
    ASSERT_TRUE(wait_for_states(4));
    ASSERT_TRUE(eventually([&] { return sink()->queued() == util::Nanos{0}; }));
    // Time for a second Idle or the next sentence to appear, were the stopped reading to go on;
    // the exact list below would then fail.
    util::system_clock().sleep_for(300ms);

    EXPECT_THAT(states(), ElementsAre("Idle 0/0 ", "Loading 0/2 Long one.", "Playing 0/2 Long one.", "Idle 0/0 "));
    EXPECT_EQ(appended(), 1u);
    EXPECT_THAT(logs.out(), ::testing::Not(HasSubstr("done")));
    // The reading is over, so a toggle starts a new one from the selection rather than resuming.
    memory.pasteboard->select_in_other_app("Never played.");
    send(tts::cmd::Toggle{});
    ASSERT_TRUE(wait_for_state("Loading 0/1 Never played."));
}

// Holds the audio thread inside the sink's pause() until let go, so that commands queue behind it.
class GatedOutput final : public platform::AudioOutput {
public:
    explicit GatedOutput(std::shared_ptr<platform::memory::MemoryAudioOutput> inner)
        : m_inner(std::move(inner))
    {
    }

    // A failure to open is passed on as it is. The sink returned keeps a reference to this output,
    // which must therefore outlive it.
    std::expected<std::unique_ptr<platform::AudioSink>, std::string> open_default() override
    {
        auto sink = m_inner->open_default();
        if (!sink)
            return sink;
        return std::make_unique<Sink>(std::move(*sink), *this);
    }

    // Returns at once; it is the next pause() that gets stuck. No waiter needs waking, since none
    // waits for the gate to close.
    void close_gate()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void open_gate()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // False when no pause() was held within the limit.
    bool wait_until_held(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_held; });
    }

private:
    class Sink final : public platform::AudioSink {
    public:
        Sink(std::unique_ptr<platform::AudioSink> inner, GatedOutput& gate)
            : m_inner(std::move(inner))
            , m_gate(gate)
        {
        }
        void append(std::vector<float> samples, std::uint16_t channels, std::uint32_t rate) override
        {
            m_inner->append(std::move(samples), channels, rate);
        }
        void pause() override
        {
            // Held before the inner sink is paused, so the calling thread handles nothing further
            // until open_gate().
            m_gate.hold();
            m_inner->pause();
        }
        void play() override { m_inner->play(); }
        void stop() override { m_inner->stop(); }
        bool empty() override { return m_inner->empty(); }
        util::Nanos played() override { return m_inner->played(); }

    private:
        std::unique_ptr<platform::AudioSink> m_inner;
        GatedOutput& m_gate;
    };

    // With the gate open the wait returns without giving up the lock, so m_held goes up and down
    // unseen and wait_until_held does not report a pause that passed straight through. The one
    // condition variable serves both waits, for held and for open, hence notify_all.
    void hold()
    {
        std::unique_lock lock(m_mutex);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        m_held = false;
    }

    std::shared_ptr<platform::memory::MemoryAudioOutput> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Open at first, so that pauses before close_gate() pass through.
    bool m_open = true;
    bool m_held = false;
};

TEST_F(Reading, ASentenceWhosePlayLostTheRaceWithAStopNeverSounds)
{
    auto gated = std::make_shared<GatedOutput>(memory.audio_output);
    // A copy of the platform with the gated output takes the place of memory.app. This must come
    // before read_aloud, because start_task creates the player from memory.app->audio_output. The
    // gate opens its sinks through memory.audio_output, so sink() and appended() still see them.
    auto os = std::make_shared<platform::Platform>(*memory.app);
    os->audio_output = gated;
    memory.app = os;

    // The second answer is held, so its Play cannot be queued until the test has blocked the audio
    // thread.
    read_aloud({{"Before.", {.body = tone_body(0.05)}}, {"Stale.", {.body = tone_body(5.0), .hold = true}}});
    ASSERT_TRUE(wait_for_state("Playing 1/2 Stale."));

    // The audio thread is kept busy with a pause while the stale sentence's Play and then the
    // Stop queue up behind it, in that order.
    gated->close_gate();
    send(tts::cmd::Toggle{});
    // Releasing the answer before the audio thread is stuck could let the sentence sound ahead of
    // the Stop.
    ASSERT_TRUE(gated->wait_until_held(20s));
    server->release("Stale.");
    ASSERT_TRUE(server->wait_for_requests(2, 20s));
    // Both requests may have come in long ago, and the queued Play cannot be seen from here, so
    // this allows time for the released answer to be decoded and queued.
    util::system_clock().sleep_for(300ms);
    // The Stop has been handled once its Idle is out; only then may the audio thread go on.
    const std::size_t before_stop = states().size();
    send(tts::cmd::Stop{});
    ASSERT_TRUE(wait_for_states(before_stop + 1));
    ASSERT_EQ(states().back().substr(0, 4), "Idle");
    gated->open_gate();
    util::system_clock().sleep_for(300ms);

    // The one append is "Before."; had the stale tone of five seconds been taken, the count would
    // be 2.
    EXPECT_EQ(appended(), 1u);
    EXPECT_EQ(sink()->queued(), util::Nanos{0});
}

TEST_F(Reading, APauseBetweenTwoSentencesHoldsUntilResumed)
{
    read_aloud({{"Short.", {.body = tone_body(0.05)}}, {"Next.", {.body = tone_body(0.2), .hold = true}}});
    // The loop has moved on to the second sentence, whose audio is not there yet.
    ASSERT_TRUE(wait_for_state("Playing 1/2 Next."));
    send(tts::cmd::Toggle{});
    ASSERT_TRUE(wait_for_state("Paused 1/2 Next."));
    // The state event and the player's own flag are separate, so the flag is waited for as well.
    ASSERT_TRUE(eventually([&] { return player->paused(); }));

    server->release("Next.");
    // The audio is handed to the sink even while paused; the checks below show that it waits there
    // unplayed.
    ASSERT_TRUE(eventually([&] { return appended() == 2; }));
    util::system_clock().sleep_for(500ms);
    EXPECT_TRUE(player->paused());
    EXPECT_FALSE(sink()->playing());
    // The tone lasts 200 ms, so more than 190 ms left means that practically none of it was played
    // during the half second.
    EXPECT_GT(sink()->queued(), util::Nanos(190ms));
    EXPECT_THAT(logs.out(), ::testing::Not(HasSubstr("done")));

    send(tts::cmd::Toggle{});
    ASSERT_TRUE(logs.wait_for_line("\u23F9 done", 20s));
    // Seven states: the usual five for two sentences, plus Paused and the second Playing of the
    // same sentence.
    ASSERT_TRUE(wait_for_states(7));
    EXPECT_THAT(states(), ElementsAre("Idle 0/0 ", "Loading 0/2 Short.", "Playing 0/2 Short.", "Playing 1/2 Next.",
                                      "Paused 1/2 Next.", "Playing 1/2 Next.", "Idle 0/0 "));
}

TEST_F(Reading, ToggleDuringASentencePausesItAndTheNextToggleResumesItWhereItWas)
{
    read_aloud({{"Long.", {.body = tone_body(1.0)}}, {"Next.", {.body = tone_body(0.05)}}});
    ASSERT_TRUE(eventually([&] { return appended() == 1; }));
    send(tts::cmd::Toggle{});
    ASSERT_TRUE(wait_for_state("Paused 0/2 Long."));
    // The Paused state may be out before the sink has stopped; a remainder read too early would
    // still shrink and fail the comparison below.
    ASSERT_TRUE(eventually([&] { return !sink()->playing(); }));
    const util::Nanos left = sink()->queued();
    // A paused sentence never finishes, so the loop does not move on.
    util::system_clock().sleep_for(1500ms);
    // The wait was longer than the whole tone of one second, so a sink still running would have
    // nothing left by now.
    EXPECT_EQ(sink()->queued(), left);
    EXPECT_EQ(appended(), 1u);

    send(tts::cmd::Toggle{});
    ASSERT_TRUE(wait_for_states(7));
    EXPECT_THAT(states(), ElementsAre("Idle 0/0 ", "Loading 0/2 Long.", "Playing 0/2 Long.", "Paused 0/2 Long.",
                                      "Playing 0/2 Long.", "Playing 1/2 Next.", "Idle 0/0 "));
    // Resuming goes on with the audio already in the sink: two appends for two sentences, where
    // starting "Long." over would have made a third.
    EXPECT_EQ(appended(), 2u);
}

} // namespace
} // namespace talvine::test
