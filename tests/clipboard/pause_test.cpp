// The pause flag: timed pauses and holds, alone and overlapping. A later pause is never ended by
// an earlier one's end.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "clipboard/clipboard.h"
#include "tests/embed/embed_fixture.h"

namespace talvine::clipboard {
namespace {

using namespace std::chrono_literals;
using test::eventually;

class PauseTest : public ::testing::Test {
protected:
    // Every timer of the flag must have ended before the clock goes away.
    void TearDown() override
    {
        EXPECT_TRUE(eventually([&] { return !m_paused->load(); }, std::chrono::seconds(30)));
    }

    bool paused() const { return m_paused->load(std::memory_order_acquire); }

    // The timer threads may still be in flight when their time has come; an early clear shows
    // up within this margin.
    bool stays_paused() const
    {
        std::this_thread::sleep_for(100ms);
        return paused();
    }

    util::ManualClock m_clock;
    PauseFlag m_paused = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(PauseTest, BriefPauseSetsTheFlagAtOnceAndClearsItWhenItsDelayHasPassed)
{
    pause_briefly(m_paused, 600, m_clock);
    EXPECT_TRUE(paused());
    ASSERT_TRUE(m_clock.wait_for_sleepers(1, 30s));
    m_clock.advance(599ms);
    EXPECT_TRUE(stays_paused());
    m_clock.advance(1ms);
    EXPECT_TRUE(eventually([&] { return !paused(); }, std::chrono::seconds(30)));
}

TEST_F(PauseTest, OverlappingBriefPausesLastUntilTheLatestEnds)
{
    m_paused->store(true);
    pause_briefly(m_paused, 600, m_clock);
    ASSERT_TRUE(m_clock.wait_for_sleepers(1, 30s));
    m_clock.advance(50ms);
    m_paused->store(true);
    pause_briefly(m_paused, 600, m_clock);
    ASSERT_TRUE(m_clock.wait_for_sleepers(2, 30s));

    m_clock.advance(550ms);
    ASSERT_TRUE(eventually([&] { return m_clock.sleepers() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(stays_paused()) << "the first pause's end ended the second";
    m_clock.advance(50ms);
    EXPECT_TRUE(eventually([&] { return !paused(); }, std::chrono::seconds(30)));
}

TEST_F(PauseTest, ShorterLaterPauseDoesNotEndALongerEarlierOne)
{
    pause_briefly(m_paused, 600, m_clock);
    ASSERT_TRUE(m_clock.wait_for_sleepers(1, 30s));
    m_clock.advance(50ms);
    pause_briefly(m_paused, 100, m_clock);
    ASSERT_TRUE(m_clock.wait_for_sleepers(2, 30s));

    m_clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return m_clock.sleepers() == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(stays_paused());
    m_clock.advance(450ms);
    EXPECT_TRUE(eventually([&] { return !paused(); }, std::chrono::seconds(30)));
}

TEST_F(PauseTest, HoldsKeepTheFlagUntilTheLastEnds)
{
    std::optional<PauseHold> first(std::in_place, m_paused);
    EXPECT_TRUE(paused());
    {
        PauseHold second(m_paused);
        first.reset();
        EXPECT_TRUE(paused());
        // A moved-from hold covers nothing; the hold it moved into still does.
        PauseHold moved(std::move(second));
        EXPECT_TRUE(paused());
    }
    EXPECT_FALSE(paused());
}

TEST_F(PauseTest, HoldAndBriefPauseWaitForEachOther)
{
    // The brief pause ends first: the hold keeps the flag, and its end clears it.
    {
        PauseHold capture(m_paused);
        pause_briefly(m_paused, 600, m_clock);
        ASSERT_TRUE(m_clock.wait_for_sleepers(1, 30s));
        m_clock.advance(600ms);
        ASSERT_TRUE(eventually([&] { return m_clock.sleepers() == 0; }, std::chrono::seconds(30)));
        EXPECT_TRUE(stays_paused());
    }
    EXPECT_TRUE(eventually([&] { return !paused(); }, std::chrono::seconds(30)));

    // The hold ends first, 50 ms into the brief pause: the flag stays until the delay has passed.
    pause_briefly(m_paused, 600, m_clock);
    ASSERT_TRUE(m_clock.wait_for_sleepers(1, 30s));
    {
        PauseHold paste(m_paused);
        m_clock.advance(50ms);
    }
    EXPECT_TRUE(paused());
    m_clock.advance(550ms);
    EXPECT_TRUE(eventually([&] { return !paused(); }, std::chrono::seconds(30)));
}

TEST_F(PauseTest, FlagsAreIndependent)
{
    PauseFlag other = std::make_shared<std::atomic<bool>>(false);
    PauseHold hold(other);
    pause_briefly(m_paused, 10, m_clock);
    ASSERT_TRUE(m_clock.wait_for_sleepers(1, 30s));
    m_clock.advance(10ms);
    EXPECT_TRUE(eventually([&] { return !paused(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(other->load());
}

} // namespace
} // namespace talvine::clipboard
