// The cloud stream's fixed messages, the strict event reader and the transcript of turns.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fendrel/allocation_probe.h"
#include "stt/cloud.h"
#include "support/deep_json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace talvine::stt::cloud {
namespace {

using ::testing::ElementsAreArray;

TEST(CloudMessages, AreTheExactTextsOfTheProtocol)
{
    EXPECT_EQ(start_message.size(), 78u);
    EXPECT_EQ(stop_message.size(), 18u);
    EXPECT_EQ(bearer_protocol("abc.def"), "talvine-bearer, abc.def");
}

TEST(CloudEvents, ReadsObjectsAndShortArraysStrictly)
{
    struct Case {
        const char* frame;
        std::optional<NativeEvent> event;
    };
    const Case cases[] = {
        {R"({"t":"partial","turn":3,"text":"hi"})", NativeEvent{"partial", 3, "hi", std::nullopt}},
        {R"({"t":"error","message":"slow down","v":1})", NativeEvent{"error", std::nullopt, std::nullopt, "slow down"}},
        {R"({"text":"x","turn":18446744073709551615})",
         NativeEvent{std::nullopt, 18446744073709551615u, "x", std::nullopt}},
        // Null is absent; unknown keys are skipped whatever they hold, however deep.
        {R"({"t":null,"turn":null,"extra":{"t":[1,{"turn":-1}]},"more":[[]],"text":"a"})",
         NativeEvent{std::nullopt, std::nullopt, "a", std::nullopt}},
        {R"({})", NativeEvent{}},
        // Arrays stand for the fields in order; missing ones are absent.
        {R"(["partial",0,"hello"])", NativeEvent{"partial", 0, "hello", std::nullopt}},
        {R"(["error",null,null,"m"])", NativeEvent{"error", std::nullopt, std::nullopt, "m"}},
        {R"([])", NativeEvent{}},
        // A field twice, even with two valid values, spoils the whole frame.
        {R"({"t":"commit","t":"commit"})", std::nullopt},
        {R"({"t":null,"t":"commit"})", std::nullopt},
        // Wrong types.
        {R"({"t":"partial","turn":-1})", std::nullopt},
        {R"({"t":"partial","turn":1.5})", std::nullopt},
        {R"({"t":"partial","turn":1e2})", std::nullopt},
        {R"({"t":"partial","turn":"1"})", std::nullopt},
        {R"({"t":"partial","turn":18446744073709551616})", std::nullopt},
        {R"({"t":"partial","text":5})", std::nullopt},
        {R"({"t":true})", std::nullopt},
        {R"({"t":["partial"]})", std::nullopt},
        {R"({"message":{}})", std::nullopt},
        {R"(["partial",0,"a","b","c"])", std::nullopt},
        {R"(["partial",[0]])", std::nullopt},
        // Not an event at all.
        {R"("partial")", std::nullopt},
        {R"(42)", std::nullopt},
        {R"({"t":"partial"} {})", std::nullopt},
        {R"({"t":"partial")", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(read_event(c.frame), c.event) << c.frame;
}

// Outside JSON nests at most 128 deep, an unknown key's value too: a deeper frame is no event.
TEST(CloudEvents, FramesNestedPastTheBoundAreNoEvents)
{
    const NativeEvent partial{"partial", std::nullopt, "hi", std::nullopt};
    const auto frame = [](test::Nesting nesting, std::size_t depth) {
        return R"({"t":"partial","text":"hi","x":)" + test::deep_json(nesting, depth) + "}";
    };
    for (const test::Nesting nesting : {test::Nesting::Arrays, test::Nesting::Objects}) {
        EXPECT_EQ(read_event(frame(nesting, 100'000)), std::nullopt);
        EXPECT_EQ(read_event(test::deep_json(nesting, 100'000)), std::nullopt);
        EXPECT_EQ(read_event(frame(nesting, 127)), partial);
        EXPECT_EQ(read_event(frame(nesting, 128)), std::nullopt);
    }
}

struct Step {
    const char* t;
    std::optional<std::uint64_t> turn;
    std::optional<std::string> text;
    const char* shown;
};

TEST(CloudTranscript, TurnsBuildTheRunningText)
{
    const std::vector<std::vector<Step>> runs = {
        {{"partial", 0, "hello", "hello"},
         {"partial", 1, "wor", "hello wor"},
         {"commit", 1, "world", "hello world"},
         {"partial", 1, "xyz", "hello world"}}, // a later partial does not show over the final text
        {{"partial", std::nullopt, "no turn", "no turn"}, {"revise", 0, "turn zero", "turn zero"}},
        {{"commit", 10, "ten", "ten"}, {"commit", 2, "two", "two ten"}, {"partial", 7, "seven", "two seven ten"}},
        {{"commit", 0, "a", "a"}, {"commit", 2, "b", "a b"}, {"commit", 1, std::nullopt, "a  b"}},
        {{"commit", 0, "  hi  ", "hi"}, {"ready", 1, "x", "hi"}, {"Partial", 1, "x", "hi"}},
        {{"partial", 4, "\u3000spaced\u00a0", "spaced"}},
    };
    for (const auto& run : runs) {
        TranscriptState state;
        std::vector<std::string> shown;
        std::vector<std::string> expected;
        for (const Step& step : run) {
            state.update(NativeEvent{step.t, step.turn, step.text, "ignored"});
            shown.push_back(state.full_text());
            expected.push_back(step.shown);
        }
        EXPECT_THAT(shown, ElementsAreArray(expected)) << run.front().t << " " << run.front().text.value_or("");
    }
    EXPECT_EQ(TranscriptState{}.full_text(), "");
}

TEST(CloudTranscript, ACommitDropsTheTurnsPartialAndAPartialAfterItStays)
{
    TranscriptState state;
    state.update(NativeEvent{"partial", 1, "draft", std::nullopt});
    state.update(NativeEvent{"commit", 1, "final", std::nullopt});
    EXPECT_EQ(state.partial(1), std::nullopt);
    state.update(NativeEvent{"partial", 1, "late", std::nullopt});
    EXPECT_EQ(state.partial(1), "late");
    EXPECT_EQ(state.committed(1), "final");
    EXPECT_EQ(state.full_text(), "final");
    state.update(NativeEvent{"revise", 1, "better", std::nullopt});
    EXPECT_EQ(state.partial(1), std::nullopt);
    EXPECT_EQ(state.full_text(), "better");
}

// The transcript rebuilt whole from its two maps at every reading, as the protocol defines it.
struct Reference {
    std::map<std::uint64_t, std::string> committed;
    std::map<std::uint64_t, std::string> partials;

    void update(const NativeEvent& event)
    {
        const std::uint64_t turn = event.turn.value_or(0);
        const std::string text = event.text.value_or("");
        if (event.t == "partial")
            partials[turn] = text;
        if (event.t == "commit" || event.t == "revise") {
            committed[turn] = text;
            partials.erase(turn);
        }
    }

    [[nodiscard]] std::string full_text() const
    {
        std::map<std::uint64_t, std::string> turns = partials;
        for (const auto& [turn, text] : committed)
            turns[turn] = text;
        std::string joined;
        for (const auto& [turn, text] : turns)
            joined += (turn == turns.begin()->first ? "" : " ") + text;
        return util::utf8::trim(joined);
    }
};

// A stream mostly about its last turns, as speech goes, with new turns, gaps, earlier turns
// revised, late partials, events without turn or text, blank texts and kinds it does not know.
std::vector<NativeEvent> mixed_stream(std::size_t count)
{
    std::mt19937 random(40);
    const auto below = [&](std::uint64_t bound) {
        return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(random);
    };
    const char* kinds[] = {"partial", "partial", "partial", "commit", "revise", "mystery"};
    const char* blanks[] = {"", " ", "\u3000", "  x  "};
    std::vector<NativeEvent> events;
    std::uint64_t last = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t choice = below(20);
        if (choice < 4)
            last += choice == 0 ? 1 + below(5) : 1;
        std::optional<std::uint64_t> turn =
            choice == 4 ? std::optional<std::uint64_t>() : last - (choice == 5 ? below(last + 1) : 0);
        std::optional<std::string> text =
            "w" + std::to_string(k) + std::string(below(3), ' ') + "é" + std::to_string(below(1000));
        if (choice == 6)
            text = std::nullopt;
        if (choice == 7)
            text = blanks[below(4)];
        events.push_back(NativeEvent{kinds[below(6)], turn, text, std::nullopt});
    }
    return events;
}

TEST(CloudTranscript, ALongStreamFoldsAsTheWholeRebuiltTextSays)
{
    TranscriptState state;
    Reference reference;
    std::size_t k = 0;
    for (const NativeEvent& event : mixed_stream(20'000)) {
        reference.update(event);
        ASSERT_EQ(state.update(event), TranscriptState::Fold::Taken);
        // Rebuilt whole at every event for the first thousands, then now and then.
        if (++k < 3'000 || k % 997 == 0) {
            ASSERT_EQ(state.full_text(), reference.full_text()) << "after event " << k;
        }
    }
    EXPECT_EQ(state.full_text(), reference.full_text());
    for (std::uint64_t turn = 0; turn <= reference.committed.rbegin()->first + 1; ++turn) {
        const auto committed = reference.committed.find(turn);
        const auto partial = reference.partials.find(turn);
        EXPECT_EQ(state.committed(turn), committed == reference.committed.end()
                                             ? std::nullopt
                                             : std::optional<std::string_view>(committed->second))
            << turn;
        EXPECT_EQ(state.partial(turn),
                  partial == reference.partials.end() ? std::nullopt : std::optional<std::string_view>(partial->second))
            << turn;
    }
}

// Folding an event and reading the text builds nothing per turn: a handful of allocations at
// the first turn and at the thirty-thousandth, whether the event is for the last turn or an
// earlier one. The copy of the text is the one step that grows with it, and the bound caps it.
TEST(CloudTranscript, AnEventCostsTheSameAllocationsHoweverLongTheTranscript)
{
    TranscriptState state;
    Reference reference;
    std::size_t most = 0;
    for (std::uint64_t turn = 0; turn < 30'000; ++turn) {
        std::vector<NativeEvent> events = {{"partial", turn, "wor", std::nullopt},
                                           {"partial", turn, "word", std::nullopt},
                                           {"commit", turn, "word" + std::to_string(turn) + ".", std::nullopt}};
        if (turn % 100 == 99)
            events.push_back({"revise", turn - 50, "again", std::nullopt});
        for (NativeEvent& event : events) {
            reference.update(event);
            std::string text;
            const std::size_t allocations = test::allocations_during([&] {
                (void)state.update(std::move(event));
                text = state.full_text();
            });
            most = std::max(most, allocations);
        }
    }
    EXPECT_LE(most, 4u);
    // Compared whole, without printing three hundred kilobytes.
    EXPECT_TRUE(state.full_text() == reference.full_text());
}

// Events in descending turn order, each folding into a turn before every other: the transcript
// is the one they say, and a fold into an early turn moves at most the few neighbours that share
// its place, none of the text of the thousands of turns after it, so an event costs about its
// own size however many turns follow.
TEST(CloudTranscript, AFoldIntoAnEarlyTurnMovesNothingFarAfterIt)
{
    constexpr std::uint64_t turns = 30'000;
    TranscriptState state;
    Reference reference;
    const auto said = [](std::uint64_t turn) { return "w" + std::to_string(turn); };
    for (std::uint64_t turn = turns; turn > 1; --turn) {
        const NativeEvent event{turn % 2 == 0 ? "commit" : "partial", turn, said(turn), std::nullopt};
        reference.update(event);
        ASSERT_EQ(state.update(event), TranscriptState::Fold::Taken);
    }
    EXPECT_TRUE(state.full_text() == reference.full_text());

    const auto text_of = [&](std::uint64_t turn) {
        return state.partial(turn).value_or(state.committed(turn).value_or("")).data();
    };
    std::vector<const char*> later;
    for (std::uint64_t turn = 2; turn <= turns; ++turn)
        later.push_back(text_of(turn));
    for (const char* t : {"partial", "commit"})
        ASSERT_EQ(state.update(NativeEvent{t, 1, said(1) + " at last", std::nullopt}), TranscriptState::Fold::Taken);
    std::size_t moved = 0;
    for (std::uint64_t turn = 2; turn <= turns; ++turn)
        moved += text_of(turn) != later[turn - 2];
    EXPECT_LE(moved, 128u);
    EXPECT_TRUE(state.full_text().starts_with(said(1) + " at last " + said(2) + " "));
}

// Turns of a thousand bytes fill the transcript to its bound; the event past it is dropped with
// one line, and so is every later one, however small. A stream of empty turns stops there too,
// its records counted.
TEST(CloudTranscript, TheTranscriptStopsAtItsBound)
{
    util::LogCapture log;
    const std::string words(1000, 'w');
    TranscriptState state;
    std::uint64_t turn = 0;
    const std::size_t held = test::held_after([&] {
        for (; state.update(NativeEvent{"commit", turn, words, std::nullopt}) == TranscriptState::Fold::Taken; ++turn)
            ;
    });
    const std::string text = state.full_text();
    EXPECT_LE(text.size(), TranscriptState::max_bytes);
    EXPECT_GE(text.size(), TranscriptState::max_bytes * 9 / 10);
    EXPECT_EQ(text.size(), turn * 1001 - 1);
    EXPECT_LE(held, 3 * TranscriptState::max_bytes);
    for (const NativeEvent& later :
         {NativeEvent{"commit", 0, "short", std::nullopt}, NativeEvent{"partial", turn + 1, "x", std::nullopt},
          NativeEvent{"mystery", 0, "x", std::nullopt}})
        EXPECT_EQ(state.update(later), TranscriptState::Fold::Dropped);
    EXPECT_EQ(state.full_text(), text);
    EXPECT_EQ(state.committed(0), words);

    TranscriptState empty_turns;
    std::uint64_t taken = 0;
    const std::size_t records = test::held_after([&] {
        for (std::uint64_t k = 0; k < 1'000'000; ++k)
            taken += empty_turns.update(NativeEvent{"partial", k, std::nullopt, std::nullopt}) ==
                     TranscriptState::Fold::Taken;
    });
    EXPECT_LT(taken, TranscriptState::max_bytes / 16);
    EXPECT_LE(records, 3 * TranscriptState::max_bytes);
    EXPECT_EQ(empty_turns.full_text(), "");

    EXPECT_EQ(log.err(), "[dictate] the transcript reached 1 MiB: later events are dropped\n"
                         "[dictate] the transcript reached 1 MiB: later events are dropped\n");
}

} // namespace
} // namespace talvine::stt::cloud
