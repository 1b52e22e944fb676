// Closing punctuation of a finished transcript and the loudness measure of the quiet-chunk test.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "stt_shared/transcript.h"

namespace stt_shared {
namespace {

TEST(EnsureTerminal, FinishesEachTextAsTheTableSays)
{
    struct Case {
        std::string input;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", ""},
        {"\u3000\t\n", ""},
        {"  hello world  ", "hello world."},
        {"what time is it", "what time is it?"},
        {"What time is it,", "What time is it?"},
        {"WHO said that", "WHO said that?"},
        {"How, exactly", "How, exactly?"},
        {"is it ready; ", "is it ready?"},
        {"What's next", "What's next."},
        {"Done.", "Done."},
        {"Really?!", "Really?!"},
        {"Hello\u2026", "Hello\u2026."},
        {",;:", "."},
        {"whatever you say", "whatever you say."},
        {"\u00a0\u201cwhy\u201d not\u2003", "\u201cwhy\u201d not?"}, // quotes strip, no-break spaces trim
        {"should we go :\u2028", "should we go?"},                   // separators and line separator cut
        {"may\u00a0be later", "may\u00a0be later?"},                 // a no-break space ends the first word
        {"\u0130S it", "\u0130S it."},                               // İ lower-cases to i + dot, not "is"
        {"Ｗｈｙ not", "Ｗｈｙ not."},                               // full-width letters are not "why"
        {"42 is the answer", "42 is the answer."},
        {"done!   ", "done!"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ensure_terminal(c.input), c.output) << "input: " << c.input;
}

TEST(Rms, IsTheRootOfTheMeanSquare)
{
    EXPECT_EQ(rms(std::vector<float>{0.5f, -0.5f}), 0.5f);
    EXPECT_NEAR(rms(std::vector<float>{3.0f, 4.0f}), 3.5355339f, 1e-6);
    EXPECT_EQ(rms({}), 0.0f);
    EXPECT_TRUE(std::isnan(rms(std::vector<float>{0.1f, std::numeric_limits<float>::quiet_NaN()})));
}

} // namespace
} // namespace stt_shared
