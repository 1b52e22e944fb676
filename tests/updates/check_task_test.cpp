// The update-check task on a hand-driven clock, with a real history store and the real updater
// asking an update server on 127.0.0.1: when it checks, what a success and a failure leave in the
// store and the pending slot, and which events the pages get.
#include "updates/updates.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "minisign_signer.h"
#include "platform/events.h"
#include "platform/linux/updater.h"
#include "platform/memory/platform.h"
#include "support/deep_json.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "util/clock.h"
#include "util/log.h"

namespace talvine::updates {
namespace {

using namespace std::chrono_literals;
using platform::linux_desktop::HttpUpdater;
using test::MinisignSigner;
using json = nlohmann::json;

constexpr std::int64_t hour_ms = 3'600'000;

// A ManualClock that also counts the waits begun on it, so a test knows when the task has dealt
// with a wake-up and gone back to sleep.
class CountingClock final : public util::Clock {
public:
    std::int64_t now_ms() override { return m_clock.now_ms(); }
    util::Nanos monotonic() override { return m_clock.monotonic(); }
    void sleep_for(util::Nanos d) override { m_clock.sleep_for(d); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, util::Nanos deadline,
                    const std::function<bool()>& pred) override
    {
        {
            // The count goes up before the thread sleeps, and this lock is released first, since a
            // test has to take the same mutex to see the count while the task is blocked below.
            std::lock_guard guard(m_mutex);
            ++m_waits;
        }
        m_changed.notify_all();
        return m_clock.wait_until(lock, cv, deadline, pred);
    }

    // Blocks (in real time) until n waits have begun.
    bool wait_for_waits(std::size_t n)
    {
        // n is the total since the clock was made, not since the last call, so a count already
        // reached returns at once. A stuck task gives false after ten seconds instead of hanging
        // the test. Once the nth wait has begun, whatever the task did before it is finished and
        // can be checked.
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, 10s, [&] { return m_waits >= n; });
    }

    util::ManualClock& manual() { return m_clock; }

private:
    util::ManualClock m_clock;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_waits = 0;
};

std::string machine()
{
    utsname host{};
    ::uname(&host);
    // The kernel's name for the hardware, such as x86_64. The manifests below use it so that their
    // package fits whichever machine runs the tests.
    return host.machine;
}

// The test's name, the "/" of a parameterized one made "_": one folder, which the fixture removes whole.
std::string folder_name()
{
    // A parameterized test is named like "ReadsOnlyAPlainUnsignedNumber/3". Left alone, the slash
    // would make a nested folder, and removing the inner one would leave its parent behind.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// Gives each test its own folder, store, update server and signing key, and an app whose updater
// asks that server. The task is not started here: a test first sets the server's answer and any
// stored time, then calls start(), or calls run_check directly and needs no thread.
class CheckTask : public ::testing::Test {
protected:
    CheckTask()
        : dir(std::filesystem::temp_directory_path() /
              ("talvine-updates-" + std::to_string(::getpid()) + "-" + folder_name()))
        , memory(platform::memory::make_memory_platform({.data_dir = dir, .clock = &clock}))
    {
        // The folder has to exist before the store opens its database file in it.
        std::filesystem::create_directories(dir);
        store = db::Store::open(dir / "talvine.db", {*memory.keychain, *memory.random, clock}).value();
        // Put together at run time, because the server's address and the signer's key are new for
        // each test.
        const config::UpdaterSettings settings{{server->url("/api/updates/{{target}}/{{arch}}/{{current_version}}")},
                                               signer.public_key_base64()};
        // The running version is given as 0.0.1, so the 0.2.0 the tests offer counts as newer.
        app = with_updater(HttpUpdater::create(settings, minisign_check, "0.0.1", dir).value());
    }

    ~CheckTask() override
    {
        // Assigning an empty jthread asks the old one to stop and joins it. This comes first so
        // that the task is no longer using the store or the folder when they go away below.
        task = {};
        store.reset();
        std::filesystem::remove_all(dir);
    }

    // Copies the in-memory platform and swaps in a new shell that holds the given updater. The
    // fixture's shell pointer moves to the new one too, so update_events() then reads the events
    // of the latest shell and not those of an earlier one.
    platform::AppHandle with_updater(std::shared_ptr<platform::Updater> updater)
    {
        shell = std::make_shared<platform::memory::MemoryShell>(memory.journal, dir, std::move(updater));
        platform::Platform os = *memory.app;
        os.shell = shell;
        return std::make_shared<const platform::Platform>(std::move(os));
    }

    // Set the server's answer and the stored time before this call: the task makes its first check
    // right away, on its own thread.
    void start() { task = spawn(app, store, pending); }

    // Moves the clock an hour on and waits until the task has begun its nth wait, asleep again.
    [[nodiscard]] bool wake(std::size_t waits_after)
    {
        // The first wait follows the check at startup, so the wake-up after h hours ends in wait h
        // + 1. Passing a number already reached would return before the task has dealt with this
        // hour.
        clock.manual().advance(1h);
        return clock.wait_for_waits(waits_after);
    }

    // Makes the server answer with a manifest for this machine. Missing notes are sent as an
    // explicit null rather than left out.
    void offer(std::string version, std::optional<std::string> notes = std::nullopt)
    {
        const json package = {{"url", "https://downloads.example/talvine.AppImage"}, {"signature", "c2ln"}};
        const json manifest = {{"version", version},
                               {"notes", notes ? json(*notes) : json(nullptr)},
                               {"platforms", {{"linux-" + machine(), package}}}};
        server->handle(test::always({200, manifest.dump()}));
    }

    std::optional<UpdateInfo> pending_now()
    {
        // Hands back a copy, taken inside with(), because the task's thread works on the same
        // slot.
        return pending->with([](const std::optional<UpdateInfo>& slot) { return slot; });
    }

    std::vector<platform::memory::EmittedEvent> update_events() const
    {
        // A copy, so dropping the other events leaves the shell's own record whole.
        auto events = shell->emitted();
        std::erase_if(events, [](const auto& e) { return e.event != platform::events::update_available; });
        return events;
    }

    std::optional<std::string> stored_time() { return store->get_setting(last_check_setting); }

    // Members are built in this order: the clock and the folder come before the memory platform,
    // which is given the clock's address and the folder's path. The task comes last and so would
    // be the first to be destroyed.
    CountingClock clock;
    std::filesystem::path dir;
    std::unique_ptr<test::HttpServer> server = test::HttpServer::start();
    MinisignSigner signer;
    platform::memory::MemoryPlatform memory;
    std::shared_ptr<db::Store> store;
    std::shared_ptr<platform::memory::MemoryShell> shell;
    platform::AppHandle app;
    std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
    std::jthread task;
};

TEST_F(CheckTask, ChecksAtOnceAndAnnouncesTheUpdate)
{
    offer("0.2.0", "Faster start");
    start();
    // The first wait begins after the first check is over, so the store, the slot and the events
    // can be read from here on.
    ASSERT_TRUE(clock.wait_for_waits(1));
    EXPECT_EQ(server->requests().size(), 1u);
    // Manual time has not moved since the check, so the stored time can be compared exactly.
    EXPECT_EQ(stored_time(), std::to_string(clock.now_ms()));
    EXPECT_EQ(last_check_ms(*store), static_cast<std::uint64_t>(clock.now_ms()));
    EXPECT_EQ(pending_now(), (UpdateInfo{"0.2.0", "Faster start"}));
    const auto events = update_events();
    ASSERT_EQ(events.size(), 1u);
    // Compared as text, which also fixes the order of the two keys.
    EXPECT_EQ(events[0].payload.dump(), R"({"version":"0.2.0","notes":"Faster start"})");
}

TEST_F(CheckTask, HourlyWakeUpsSkipUntilADayHasPassed)
{
    server->handle(test::always({204, ""}));
    start();
    ASSERT_TRUE(clock.wait_for_waits(1));
    ASSERT_EQ(server->requests().size(), 1u);
    // Hours 1 to 23 are all short of a day, so the count must stay at the one request made at
    // startup.
    for (std::size_t hour = 1; hour <= 23; ++hour) {
        ASSERT_TRUE(wake(hour + 1));
        ASSERT_EQ(server->requests().size(), 1u) << "checked again after " << hour << " h";
    }
    // Wait 25 follows hour 24. Exactly 24 hours is enough for a new check; it need not be more.
    ASSERT_TRUE(wake(25));
    EXPECT_EQ(server->requests().size(), 2u);
}

TEST_F(CheckTask, FailureStoresNoTimeSoTheNextWakeUpTriesAgain)
{
    // Not a number: counts as never checked.
    ASSERT_OK(store->set_setting(last_check_setting, "abc"));
    server->handle(test::always({500, "{}"}));
    // Has to be in place before start(), since the failure is logged from the task's thread during
    // the first check.
    util::LogCapture log;
    start();
    ASSERT_TRUE(clock.wait_for_waits(1));
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(stored_time(), "abc");
    EXPECT_EQ(log.err(), "[updates] check failed: update endpoint answered HTTP 500\n");

    // One hour is enough here. The failed check left "abc" in the store, which still reads as
    // never checked.
    ASSERT_TRUE(wake(2));
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_EQ(stored_time(), "abc");

    server->handle(test::always({204, ""}));
    // The same hourly wake-up now succeeds, and the time replaces the unreadable value.
    ASSERT_TRUE(wake(3));
    EXPECT_EQ(server->requests().size(), 3u);
    EXPECT_EQ(stored_time(), std::to_string(clock.now_ms()));
    EXPECT_EQ(pending_now(), std::nullopt);
}

TEST_F(CheckTask, StoredTimeInTheFutureCountsAsNoTimePassed)
{
    // Two hours ahead of the clock. Times are read back as unsigned numbers, so a plain
    // subtraction would wrap to a huge span and make a check look due at each wake-up.
    ASSERT_OK(store->set_setting(last_check_setting, std::to_string(clock.now_ms() + 2 * hour_ms)));
    // A failing answer keeps the future time in the store; a success at startup would overwrite it
    // and leave nothing to test.
    server->handle(test::always({500, "{}"}));
    const util::LogCapture quiet;
    start();
    ASSERT_TRUE(clock.wait_for_waits(1));
    // The check at startup is made whatever time is stored.
    EXPECT_EQ(server->requests().size(), 1u);
    // The stored time is one hour ahead after the first wake-up, equal to the clock after the
    // second and one hour past after the third, so none of them is due.
    for (std::size_t hour = 1; hour <= 3; ++hour) {
        ASSERT_TRUE(wake(hour + 1));
        EXPECT_EQ(server->requests().size(), 1u);
    }
}

TEST_F(CheckTask, WithdrawnUpdateClearsTheSlotWithoutAnEvent)
{
    offer("0.2.0");
    start();
    ASSERT_TRUE(clock.wait_for_waits(1));
    ASSERT_EQ(pending_now(), (UpdateInfo{"0.2.0", std::nullopt}));

    server->handle(test::always({204, ""}));
    // Moves wall time alone by 23 hours; wake() adds the last one. The task therefore wakes once
    // instead of 24 times, yet finds a full day gone by.
    clock.manual().set_wall_ms(clock.now_ms() + 23 * hour_ms);
    ASSERT_TRUE(wake(2));
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_EQ(pending_now(), std::nullopt);
    // The one event is from the first check; emptying the slot adds none.
    EXPECT_EQ(update_events().size(), 1u);
}

// Calls run_check on the test's own thread, so there are no waits to count. The slot starts with
// an older update to show that a failed check leaves it alone, unlike an answer of "no update",
// which empties it.
TEST_F(CheckTask, MalformedAnswerIsACheckErrorNotAnUpdate)
{
    (void)pending->replace(UpdateInfo{"0.1.5", std::nullopt});
    util::LogCapture log;

    server->handle(test::always({200, R"({"version": "two", "platforms": {}})"}));
    run_check(app, *store, *pending);
    server->handle(test::always({200, "not json"}));
    run_check(app, *store, *pending);
    // 600 KB, under the manifest's size bound; a copy of it would overflow the stack.
    server->handle(test::always(
        {200, R"({"version":"1.0.0","platforms":)" + test::deep_json(test::Nesting::Objects, 100'000) + "}"}));
    run_check(app, *store, *pending);

    // One line for each of the three answers, in order. The whole text is compared, so an extra
    // line would fail the test too.
    EXPECT_EQ(log.err(),
              "[updates] check failed: update manifest has an invalid version 'two'\n"
              "[updates] check failed: malformed update manifest: parse error at line 1, column 2: syntax error "
              "while parsing value - invalid literal; last read: 'no'\n"
              "[updates] check failed: malformed update manifest: JSON nested deeper than 128 levels\n");
    EXPECT_EQ(pending_now(), (UpdateInfo{"0.1.5", std::nullopt}));
    EXPECT_EQ(stored_time(), std::nullopt);
    EXPECT_TRUE(update_events().empty());
}

// An update built for other machines only is a successful check that finds nothing: the time is
// stored, so the next check is a day later, and the console says so once for the version.
TEST_F(CheckTask, AnUpdateWithoutAPackageForThisMachineIsACheckThatFindsNothing)
{
    (void)pending->replace(UpdateInfo{"0.1.5", std::nullopt});
    // The package is for Windows, so no key in the manifest matches "linux-" and this machine's
    // name.
    const json package = {{"url", "https://downloads.example/talvine.AppImage"}, {"signature", "c2ln"}};
    server->handle(test::always(
        {200, json{{"version", "0.2.0"}, {"notes", nullptr}, {"platforms", {{"windows-x86_64", package}}}}.dump()}));
    util::LogCapture log;
    start();
    ASSERT_TRUE(clock.wait_for_waits(1));
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(stored_time(), std::to_string(clock.now_ms()));
    EXPECT_EQ(pending_now(), std::nullopt);
    EXPECT_TRUE(update_events().empty());

    for (std::size_t hour = 1; hour <= 23; ++hour)
        ASSERT_TRUE(wake(hour + 1));
    EXPECT_EQ(server->requests().size(), 1u) << "checked again within the day";
    ASSERT_TRUE(wake(25));
    EXPECT_EQ(server->requests().size(), 2u);
    EXPECT_EQ(stored_time(), std::to_string(clock.now_ms()));
    // Two checks have met the same version by now, yet the line appears once.
    EXPECT_EQ(log.out(),
              "[updates] version 0.2.0 has no package for linux-" + machine() + "; there is nothing to install\n");
    EXPECT_EQ(log.err(), "");
}

TEST_F(CheckTask, MissingUpdaterIsOneLinePerAttempt)
{
    // This also replaces the fixture's shell, while app keeps the one with the real updater. That
    // is why run_check gets the new handle.
    const auto without = with_updater(nullptr);
    util::LogCapture log;
    run_check(without, *store, *pending);
    EXPECT_EQ(log.err(), "[updates] updater unavailable: no updater configured\n");
    EXPECT_EQ(stored_time(), std::nullopt);
}

// An empty optional means the setting was never written, which differs from an empty string being
// stored. An expected 0 stands for never checked.
struct StoredCase {
    std::optional<std::string> stored;
    std::uint64_t expected;
};

// CheckTask is already a gtest Test, so just the parameter interface is added; TestWithParam would
// bring in a second Test base.
class LastCheck : public CheckTask, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(LastCheck, ReadsOnlyAPlainUnsignedNumber)
{
    if (GetParam().stored) {
        ASSERT_OK(store->set_setting(last_check_setting, *GetParam().stored));
    }
    EXPECT_EQ(last_check_ms(*store), GetParam().expected);
}

// 18446744073709551615 is the largest 64-bit value, and one more no longer fits and gives 0. A
// single leading plus and leading zeros are accepted; a second sign, a space or a fraction makes
// the whole text count as never checked.
INSTANTIATE_TEST_SUITE_P(Values, LastCheck,
                         ::testing::Values(StoredCase{std::nullopt, 0}, StoredCase{"1700000000000", 1700000000000},
                                           StoredCase{"+42", 42}, StoredCase{"0", 0}, StoredCase{"007", 7},
                                           StoredCase{"18446744073709551615", 18446744073709551615u},
                                           StoredCase{"18446744073709551616", 0}, StoredCase{"abc", 0},
                                           StoredCase{"", 0}, StoredCase{"+", 0}, StoredCase{"++1", 0},
                                           StoredCase{"-1", 0}, StoredCase{" 1", 0}, StoredCase{"1 ", 0},
                                           StoredCase{"1.5", 0}));

TEST(UpdateInfoJson, VersionThenNotesWhichMayBeNull)
{
    // Missing notes stay in the object as null, so the key is there in both cases.
    EXPECT_EQ(to_json(UpdateInfo{"1.2.0", std::nullopt}).dump(), R"({"version":"1.2.0","notes":null})");
    EXPECT_EQ(to_json(UpdateInfo{"1.2.0", "Fixes"}).dump(), R"({"version":"1.2.0","notes":"Fixes"})");
}

} // namespace
} // namespace talvine::updates
