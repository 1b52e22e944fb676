// The cloud stream's fixed messages, the strict event reader and the transcript of turns.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stt/cloud.h"
#include "support/deep_json.h"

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
    EXPECT_TRUE(state.partials.empty());
    state.update(NativeEvent{"partial", 1, "late", std::nullopt});
    EXPECT_EQ(state.partials.at(1), "late");
    EXPECT_EQ(state.full_text(), "final");
    state.update(NativeEvent{"revise", 1, "better", std::nullopt});
    EXPECT_TRUE(state.partials.empty());
    EXPECT_EQ(state.full_text(), "better");
}

} // namespace
} // namespace talvine::stt::cloud
