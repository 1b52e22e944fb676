// Retention: the saturating cut-off a caller's number of days turns into, and the six-hourly purge
// thread driven by a ManualClock through the managed AppState.
#include <climits>
#include <functional>
#include <thread>

#include <gmock/gmock.h>

#include "app/startup.h"
#include "platform/memory/platform.h"
#include "store_fixture.h"
#include "support/expected.h"

namespace talvine::db {
namespace {

using test::OpenWorld;
using test::TempDir;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::int64_t day_ms = 86'400'000;

TEST(PurgeCutoff, IsNowMinusDaysAndSaturatesInsteadOfWrapping)
{
    const std::int64_t now = 1'700'000'000'000;
    struct Case {
        std::int64_t now;
        std::int64_t days;
        std::int64_t cutoff;
    };
    const std::vector<Case> cases = {
        {now, 14, now - 1'209'600'000},
        {now, 0, now},
        {now, -1, now + day_ms},
        {-5, 14, -1'209'600'000}, // a clock before the epoch reads as 0
        {0, 0, 0},
        {now, LLONG_MAX, LLONG_MIN},
        {now, LLONG_MIN, LLONG_MAX},
        // The largest span that fits; going back by it from a time after the epoch still fits.
        {now, LLONG_MAX / day_ms, now - (LLONG_MAX / day_ms) * day_ms},
        // The product fits, the subtraction does not.
        {now, -(LLONG_MAX / day_ms), LLONG_MAX},
        // Wrapping arithmetic would make this cut-off lie in the future.
        {now, LLONG_MAX / day_ms + 1, LLONG_MIN},
        {0, LLONG_MAX / day_ms, -(LLONG_MAX / day_ms) * day_ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "now " << c.now << ", days " << c.days);
        EXPECT_EQ(purge_cutoff_ms(c.now, c.days), c.cutoff);
    }
}

TEST(PurgeCutoff, AHugeNumberOfDaysDeletesNothingAndAHugeNegativeOneEveryUnpinnedClip)
{
    TempDir dir;
    OpenWorld world;
    auto store = world.open(dir.path() / "talvine.db").value();
    ASSERT_OK(store->insert_clip("today", std::nullopt, std::nullopt));
    const std::int64_t now = world.clock.now_ms();
    for (const std::int64_t days : {LLONG_MAX, LLONG_MAX / day_ms + 1, LLONG_MAX / 1000})
        EXPECT_EQ(store->purge_clips_older_than(purge_cutoff_ms(now, days)), 0u) << days;
    EXPECT_EQ(store->purge_clips_older_than(purge_cutoff_ms(now, LLONG_MIN)), 1u);
}

// The purge thread lives for the rest of the process, so what it uses must too: the clock and the
// platform are never freed.
class PurgeThread : public ::testing::Test {
protected:
    PurgeThread()
        : m_clock(*new util::ManualClock(1'700'000'000'000))
        , m_memory(platform::memory::make_memory_platform({.data_dir = m_dir.path(), .clock = &m_clock}))
    {
    }

    std::shared_ptr<Store> open_store()
    {
        auto store = Store::open(m_dir.path() / "talvine.db", OpenDeps{*m_memory.keychain, *m_memory.random, m_clock});
        EXPECT_OK(store);
        return store.value_or(nullptr);
    }

    void manage(std::shared_ptr<Store> store)
    {
        auto state = std::make_shared<AppState>();
        state->store = std::move(store);
        state->clipboard_paused = std::make_shared<std::atomic<bool>>(false);
        m_memory.shell->state().manage(std::move(state));
    }

    void start_loop()
    {
        std::thread(purge_old_clips_loop, m_memory.app).detach();
        ASSERT_TRUE(m_clock.wait_for_sleepers(1, 10s));
    }

    // Waits (in real time, bounded) until the thread has purged what it should.
    static bool eventually(const std::function<bool()>& done)
    {
        for (int i = 0; i < 1000; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    std::vector<std::string> texts(Store& store)
    {
        std::vector<std::string> out;
        const std::vector<Clip> clips = store.list_clips(-1).value();
        for (const Clip& clip : clips)
            out.push_back(*clip.text);
        return out;
    }

    void insert_at(Store& store, std::int64_t ts, std::string_view text, bool pinned = false)
    {
        m_clock.set_wall_ms(ts);
        auto clip = store.insert_clip(std::string(text), std::nullopt, std::nullopt);
        ASSERT_OK(clip);
        if (pinned) {
            ASSERT_OK(store.set_pinned(RowKind::Clip, clip->id, true));
        }
    }

    TempDir m_dir;
    util::ManualClock& m_clock;
    platform::memory::MemoryPlatform m_memory;
};

TEST_F(PurgeThread, DeletesUnpinnedClipsOlderThan14DaysEverySixHoursAndNothingSooner)
{
    auto store = open_store();
    ASSERT_NE(store, nullptr);
    const std::int64_t start = 1'700'000'000'000;
    const std::int64_t first_purge = start + 21'600'000;
    insert_at(*store, first_purge - 14 * day_ms - 1, "older than 14 days at the first purge");
    insert_at(*store, first_purge - 14 * day_ms - 2, "old but pinned", true);
    insert_at(*store, first_purge - 14 * day_ms, "exactly 14 days old at the first purge");
    m_clock.set_wall_ms(first_purge - 20 * day_ms);
    ASSERT_OK(store->insert_dictation("an old dictation", std::nullopt, std::nullopt));
    m_clock.set_wall_ms(start);
    manage(store);
    start_loop();

    // Short of six hours the thread is still asleep: it cannot have purged anything.
    m_clock.advance(21'599s);
    EXPECT_EQ(store->list_clips(-1)->size(), 3u);

    m_clock.advance(1s);
    EXPECT_TRUE(eventually([&] { return store->list_clips(-1)->size() == 2; }));
    EXPECT_THAT(texts(*store), ElementsAre("old but pinned", "exactly 14 days old at the first purge"));
    EXPECT_EQ(store->list_dictations(-1)->size(), 1u);

    // The next round, six hours on, takes the clip that has aged past the boundary since.
    ASSERT_TRUE(m_clock.wait_for_sleepers(1, 10s));
    m_clock.advance(21'600s);
    EXPECT_TRUE(eventually([&] { return store->list_clips(-1)->size() == 1; }));
    EXPECT_THAT(texts(*store), ElementsAre("old but pinned"));
}

TEST_F(PurgeThread, WithoutAppStateItSleepsOnAndPurgesOnceTheStateIsThere)
{
    auto store = open_store();
    ASSERT_NE(store, nullptr);
    insert_at(*store, 1'700'000'000'000 - 30 * day_ms, "a month old");
    m_clock.set_wall_ms(1'700'000'000'000);
    start_loop();
    m_clock.advance(21'600s); // the first round finds no state
    EXPECT_EQ(store->list_clips(-1)->size(), 1u);

    manage(store);
    ASSERT_TRUE(m_clock.wait_for_sleepers(1, 10s));
    m_clock.advance(21'600s);
    EXPECT_TRUE(eventually([&] { return store->list_clips(-1)->empty(); }));
}

} // namespace
} // namespace talvine::db
