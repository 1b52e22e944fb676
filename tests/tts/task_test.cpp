// The read-aloud task's commands: start-up, stop, readings that cannot start, the voice, the
// speed and the toggle after a finished reading.
#include "tts/reading/task.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "reader.h"
#include "support/expected.h"
#include "support/pulse_server.h"

namespace talvine::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Task : public ReaderTest {};

// The wait_for_states counts are totals since the start: 2 for the start-up Idle and the first
// Stop, 5 after the reading adds Loading, Playing and Idle, and 6 after the second Stop.
TEST_F(Task, StopWithoutAReadingStillStopsTheAudioThreadAndReportsIdle)
{
    start_task();
    send(tts::cmd::Stop{});
    ASSERT_TRUE(wait_for_states(2));
    // Nothing has needed the output yet, so nothing opened it.
    EXPECT_EQ(memory.journal->count("audio.open_default"), 0u);

    answer_all("Before.");
    send(tts::cmd::Speak{"Before."});
    // The reading's own Idle, the last thing it does.
    ASSERT_TRUE(wait_for_states(5));
    // Counted after the reading's final Idle, so that a stop belonging to the reading itself can't
    // be taken for the one that the command must cause.
    const std::size_t stops = memory.journal->count("sink.stop");
    send(tts::cmd::Stop{});
    ASSERT_TRUE(memory.journal->wait_for("sink.stop", stops + 1, 20s));
    ASSERT_TRUE(wait_for_states(6));
    EXPECT_THAT(states(), ElementsAre("Idle 0/0 ", "Idle 0/0 ", "Loading 0/1 Before.", "Playing 0/1 Before.",
                                      "Idle 0/0 ", "Idle 0/0 "));
}

// No selection means that nothing is selected in the other app, and no bearer means signed out. An
// empty err is a demand in itself: the error log must stay completely empty.
struct NoStartCase {
    std::string name;
    std::optional<std::string> selection;
    std::optional<std::string> bearer;
    tts::Cmd command;
    std::string err;
};

void PrintTo(const NoStartCase& c, std::ostream* out)
{
    *out << c.name;
}

class NoReading : public ReaderTest, public ::testing::WithParamInterface<NoStartCase> {};

TEST_P(NoReading, IsOneConsoleLineAndNoEventOrRequest)
{
    const NoStartCase& c = GetParam();
    memory.pasteboard->select_in_other_app(c.selection);
    start_task(c.bearer);
    send(c.command);
    // A reading started after it shows the task has dealt with the command under test.
    server->route("Marker.", {test::Reply{.body = tone_body(0.05)}});
    // Silence can't be waited for, so a second command is sent and its effects are awaited
    // instead. This relies on the task handling commands in the order they were sent.
    send(tts::cmd::Speak{"Marker."});
    if (c.bearer) {
        ASSERT_TRUE(wait_for_state("Loading 0/1 Marker."));
        // Index 0 is the start-up Idle. With the marker's Loading directly after it, the command
        // under test can't have emitted a state of its own.
        EXPECT_EQ(states()[1], "Loading 0/1 Marker.");
        ASSERT_TRUE(server->wait_for_requests(1, 20s));
        EXPECT_THAT(test::speech_requests(*server), ElementsAre(test::SpeechRequest{"Marker.", "heart"}));
    } else {
        // Both readings were refused.
        ASSERT_TRUE(eventually([&] { return logs.err().find("no bearer") != logs.err().rfind("no bearer"); }));
        EXPECT_THAT(states(), ElementsAre("Idle 0/0 "));
        EXPECT_TRUE(server->requests().empty());
    }
    if (c.err.empty())
        EXPECT_EQ(logs.err(), "");
    else
        EXPECT_THAT(logs.err(), HasSubstr(c.err));
}

// Toggle with no reading under way acts on the selection, which is why it reports the blank one. A
// blank Speak is dropped without a word, and U+3000, the ideographic space, counts as blank there.
INSTANTIATE_TEST_SUITE_P(
    Starts, NoReading,
    ::testing::Values(NoStartCase{"NothingSelected", std::nullopt, "tok", tts::cmd::ReadSelection{},
                                  "[tts] capture failed: \"nothing selected\"\n"},
                      NoStartCase{"BlankSelection", " \n\t", "tok", tts::cmd::Toggle{},
                                  "[tts] selection empty \u2014 nothing to read\n"},
                      NoStartCase{"NotSignedIn", std::nullopt, std::nullopt, tts::cmd::Speak{"Hello there."},
                                  "[tts] no bearer \u2014 sign in first\n"},
                      NoStartCase{"BlankSpeak", std::nullopt, "tok", tts::cmd::Speak{" \u3000\n"}, ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Task, AVoiceSetDuringAReadingAppliesFromTheNextReading)
{
    const std::string text = "One. Two. Three. Four. Five.";
    answer_all(text, 0.05, true);
    start_task();
    send(tts::cmd::SetVoice{"lewis"});
    send(tts::cmd::Speak{text});
    // Three requests on their way while replies are still to be released put the change of voice
    // in the middle of the reading.
    ASSERT_TRUE(server->wait_for_requests(3, 20s));
    send(tts::cmd::SetVoice{"bella"});
    for (const std::string sentence : {"One.", "Two.", "Three.", "Four.", "Five."})
        server->release(sentence);
    // The next reading may start only once this one has finished; otherwise it would not show what
    // a fresh reading picks up.
    ASSERT_TRUE(logs.wait_for_line("\u23F9 done", 20s));
    server->route("Again.", {test::Reply{.body = tone_body(0.05)}});
    send(tts::cmd::Speak{"Again."});
    // Five sentences plus "Again." make six.
    ASSERT_TRUE(server->wait_for_requests(6, 20s));

    const auto requests = test::speech_requests(*server);
    // The sentences not yet requested when the voice changed must still carry "lewis", so the
    // voice is fixed when a reading begins.
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(requests[i].voice, "lewis") << requests[i].input;
    EXPECT_EQ(requests[5], (test::SpeechRequest{"Again.", "bella"}));
}

TEST_F(Task, SpeedIsClampedAndANonFiniteOneIsRefused)
{
    auto created = tts::playback::AudioPlayer::create(memory.audio_output, util::system_clock());
    ASSERT_OK(created);
    // The runtime is built by hand and handle() is called directly, so the speed can be read right
    // after each command with no task to wait for.
    tts::Runtime runtime{memory.app, *created};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The order matters, because a refused value leaves the previous speed in place: nan follows
    // 7.0, which was clamped to 3.0, and both infinities follow 2.0. Clamping -inf would have
    // given 0.5, so the 2.0 shows that it was refused. Finite values are held between 0.5 and 3.0.
    const std::vector<std::pair<float, float>> cases = {
        {1.25f, 1.25f}, {0.1f, 0.5f}, {7.0f, 3.0f}, {nan, 3.0f}, {2.0f, 2.0f}, {inf, 2.0f}, {-inf, 2.0f}, {-1.0f, 0.5f},
    };
    for (const auto& [given, kept] : cases) {
        SCOPED_TRACE(given);
        tts::handle(runtime, tts::cmd::SetSpeed{given});
        EXPECT_EQ(runtime.speed, kept);
    }
}

TEST_F(Task, StartRunsTheTaskOnThePlatformsOutputAndAToggleAfterTheEndReadsTheSelection)
{
    server->route("From start.", {test::Reply{.body = tone_body(0.05)}});
    server->route("Selected.", {test::Reply{.body = tone_body(0.05)}});
    memory.pasteboard->select_in_other_app("Selected.");
    // Atomic because the callback may run on the task's thread while the test reads the count from
    // its own.
    std::atomic<int> asked = 0;
    auto engine = tts::start(memory.app, [&]() -> std::optional<std::string> {
        ++asked;
        return "tok-start";
    });
    ASSERT_OK(engine);
    ASSERT_OK(engine->tx.send(tts::cmd::Speak{"From start."}));
    // The start-up Idle plus Loading, Playing and Idle of the first reading make four; the
    // selection's three states bring the total to seven.
    ASSERT_TRUE(wait_for_states(4));
    // Sent the moment the reading reports Idle: the reading counts as ended by then.
    ASSERT_OK(engine->tx.send(tts::cmd::Toggle{}));
    ASSERT_TRUE(wait_for_states(7));

    EXPECT_THAT(states(), ElementsAre("Idle 0/0 ", "Loading 0/1 From start.", "Playing 0/1 From start.", "Idle 0/0 ",
                                      "Loading 0/1 Selected.", "Playing 0/1 Selected.", "Idle 0/0 "));
    // The token is asked for once per reading and not at start-up, so a sign-in or sign-out
    // between readings can take effect.
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(appended(), 2u);
}

} // namespace
} // namespace talvine::test
