// Start-up on the memory platform: the order of the setup steps, failures that stop it, the
// context thread, and the program's headless mode.
#include "app/startup.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extensions/registry.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "support/files.h"
#include "support/lasting_clock.h"
#include "tts/reading/engine.h"
#include "util/log.h"

namespace talvine {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class Startup : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir =
            std::filesystem::temp_directory_path() / ("talvine-startup-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        memory = platform::memory::make_memory_platform({.data_dir = dir, .clock = &clock});
        // The embedding backfill fetches its model at start; nothing here may leave the machine.
        extensions::set_model_sources_for_testing({"http://127.0.0.1:1", "http://127.0.0.1:1"});
    }
    // Workers that outlive run() (a model download that has just failed) may still be making
    // their folders as the test ends: try again until the folder stays gone.
    void TearDown() override
    {
        std::error_code error;
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::filesystem::remove_all(dir, error);
            if (!error)
                return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "cannot remove " << dir << ": " << error.message();
    }

    // Runs start-up on a thread of its own, as the loop blocks until exit.
    void start(ContextBuilder builder = config::run_inner)
    {
        runner = std::jthread([this, builder] { status = run(memory.app, builder); });
    }
    int finish()
    {
        runner.join();
        return status;
    }

    // Starts the program and leaves ten dictations in the store's write-ahead log.
    void start_with_history(std::shared_ptr<AppState>& state)
    {
        start();
        ASSERT_TRUE(memory.shell->wait_until_running(10s));
        state = memory.shell->state().get<AppState>();
        ASSERT_NE(state, nullptr);
        for (int i = 0; i < 10; ++i)
            ASSERT_OK(state->store->insert_dictation("said " + std::to_string(i), std::nullopt, std::nullopt));
        ASSERT_TRUE(std::filesystem::exists(dir / "talvine.db-wal"));
    }

    // The ten dictations are in the database file alone, and the store is closed to the workers that
    // still hold it.
    void expect_history_in_the_file(db::Store& store)
    {
        EXPECT_FALSE(std::filesystem::exists(dir / "talvine.db-wal"));
        EXPECT_FALSE(std::filesystem::exists(dir / "talvine.db-shm"));
        const auto late = store.list_dictations(-1);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().text(), "sqlite: the store is closed");

        auto reopened = db::Store::open(dir / "talvine.db", db::OpenDeps{*memory.keychain, *memory.random, clock});
        ASSERT_OK(reopened);
        EXPECT_EQ((*reopened)->list_dictations(-1)->size(), 10u);
    }

    std::filesystem::path dir;
    // The purge thread sleeps on this clock for the rest of the process, so it is never freed.
    util::ManualClock& clock = test::lasting_clock();
    platform::memory::MemoryPlatform memory;
    std::jthread runner;
    int status = -1;
};

// Every setup step in order. The calls the steps make themselves are on the setup thread, in
// full; the workers a step starts call on their own time, each after the step before its own;
// the steps that call nothing leave their part of the managed state.
TEST_F(Startup, StepsRunInOrderAndTheLoopRunsUntilExit)
{
    util::LogCapture log;
    start();
    ASSERT_TRUE(memory.shell->wait_until_running(10s));
    // The clipboard monitor reads what another application copied at its next poll, once it
    // sleeps on the clock.
    memory.pasteboard->copy_from_other_app("copied after start-up");
    for (int poll = 0; poll < 200 && !memory.journal->wait_for("pasteboard.read_text", 1, 50ms); ++poll)
        clock.advance(std::chrono::seconds(1));
    for (const char* call : {"pasteboard.read_text", "updater.check"})
        ASSERT_TRUE(memory.journal->wait_for(call, 1, 10s)) << call;
    ASSERT_TRUE(memory.journal->wait_for("shortcuts.register", 4, 10s));

    const auto entries = memory.journal->entries();
    const auto text = [](const platform::memory::JournalEntry& entry) {
        return entry.detail.empty() ? entry.call : entry.call + " " + entry.detail;
    };
    std::vector<std::string> before_setup;
    std::vector<std::string> setup_calls;
    std::map<std::string, std::size_t> last_setup_call; // positions in the whole journal
    std::map<std::string, std::size_t> first_worker_call;
    std::vector<std::string> registrations;
    std::set<std::thread::id> registering_threads;
    std::optional<std::thread::id> setup_thread;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (!setup_thread && entry.call == "shell.setup")
            setup_thread = entry.thread;
        if (!setup_thread) {
            before_setup.push_back(text(entry));
            continue;
        }
        if (entry.thread == *setup_thread) {
            setup_calls.push_back(text(entry));
            last_setup_call.insert_or_assign(text(entry), i);
            continue;
        }
        first_worker_call.try_emplace(entry.call, i);
        if (entry.call == "shortcuts.register") {
            registrations.push_back(text(entry));
            registering_threads.insert(entry.thread);
        }
    }
    EXPECT_THAT(before_setup,
                ElementsAreArray({"shell.create_window main", "shell.create_window overlay", "shell.plugin panel",
                                  "shell.plugin global-shortcut", "shortcuts.set_handler"}));
    EXPECT_THAT(setup_calls, ElementsAreArray({
                                 "shell.setup",
                                 // app handle: no call; background only:
                                 "shell.set_background_only",
                                 // main panel
                                 "shell.has_window main", "panel.is_panel main", "panel.make_panel main",
                                 // data dir
                                 "shell.app_data_dir",
                                 // open store: a first start makes the key
                                 "keychain.get com.talvine.desktop/db-key", "random.fill 32",
                                 "keychain.set com.talvine.desktop/db-key",
                                 // clipboard monitor, pending update, update check: no call here;
                                 // provider registry: the user's extensions folder
                                 "shell.app_data_dir",
                                 // embedding backfill, manage state, hotkeys (on their own thread),
                                 // read-aloud task: no call here; tray icon, with the sign-in state
                                 "environment.get TALVINE_BEARER", "keychain.get com.talvine.desktop/auth-token",
                                 "shell.create_tray talvine-tray",
                                 // purge thread: no call here
                             }));
    const auto worker_after = [&](const std::string& worker_call, const std::string& setup_call) {
        ASSERT_TRUE(first_worker_call.contains(worker_call)) << worker_call << " was not made by a worker";
        ASSERT_TRUE(last_setup_call.contains(setup_call)) << setup_call;
        EXPECT_GT(first_worker_call.at(worker_call), last_setup_call.at(setup_call))
            << worker_call << " came before " << setup_call;
    };
    worker_after("pasteboard.read_text", "keychain.set com.talvine.desktop/db-key");
    worker_after("shell.updater", "keychain.set com.talvine.desktop/db-key");
    // The backfill's model download looks for the models folder after the registry has loaded.
    worker_after("shell.app_data_dir", "shell.app_data_dir");
    // The read-aloud task's audio output is opened by the first sentence read, not at start.
    EXPECT_EQ(memory.journal->count("audio.open_default"), 0u);
    // The hotkeys, in order, on one thread of their own.
    worker_after("shortcuts.register", "shell.app_data_dir");
    EXPECT_THAT(registrations, ElementsAreArray({"shortcuts.register alt+KeyV", "shortcuts.register alt+KeyD",
                                                 "shortcuts.register alt+KeyR", "shortcuts.register alt+KeyX"}));
    EXPECT_EQ(registering_threads.size(), 1u);

    EXPECT_TRUE(APP_HANDLE.get().has_value());
    const auto state = memory.shell->state().get<AppState>();
    ASSERT_NE(state, nullptr);
    ASSERT_NE(state->clipboard_paused, nullptr);
    EXPECT_FALSE(state->clipboard_paused->load());
    ASSERT_NE(state->store, nullptr);
    EXPECT_NE(state->pending_update, nullptr);
    EXPECT_NE(state->registry, nullptr);
    EXPECT_FALSE(state->db_was_reset);
    // The monitor writes into the store start-up opened.
    std::vector<db::Clip> clips;
    for (int wait = 0; wait < 1000 && clips.empty(); ++wait) {
        clips = state->store->list_clips(-1).value_or(std::vector<db::Clip>{});
        if (clips.empty())
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].text, "copied after start-up");
    EXPECT_TRUE(std::filesystem::exists(dir / "talvine.db"));
    EXPECT_FALSE(memory.shell->is_visible("main").value());
    EXPECT_FALSE(memory.shell->is_visible("overlay").value());
    // The hotkeys are registered on a thread of their own, and their lines come from there.
    EXPECT_TRUE(log.wait_for_line("[talvine/desktop] hotkey stop = ⌥X", 10s));

    memory.shell->exit(0);
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(log.out(), StartsWith("[talvine/desktop] main window → NSPanel\n"
                                      "[talvine/desktop] db opened at " +
                                      (dir / "talvine.db").string() + "\n"));
    EXPECT_THAT(log.out(), HasSubstr("[talvine/desktop] hotkey popup = ⌥V\n"
                                     "[talvine/desktop] hotkey dictate = ⌥D\n"
                                     "[talvine/desktop] hotkey read = ⌥R\n"
                                     "[talvine/desktop] hotkey stop = ⌥X\n"));
    // Only the backfill's model fetch, refused by the loopback port, may complain.
    EXPECT_THAT(log.err(), Not(HasSubstr("[talvine/desktop]")));
    EXPECT_TRUE(memory.shell->has_tray("talvine-tray"));
}

// The purge thread runs on the platform's clock with the managed state: once six hours have
// passed, clips older than 14 days are gone and newer ones stay.
TEST_F(Startup, ThePurgeThreadDeletesOldClipsSixHoursAfterStartUp)
{
    const std::int64_t now = clock.now_ms();
    {
        auto store = db::Store::open(dir / "talvine.db", db::OpenDeps{*memory.keychain, *memory.random, clock});
        ASSERT_OK(store);
        clock.set_wall_ms(now - 15 * 86'400'000LL);
        ASSERT_OK((*store)->insert_clip("copied long ago", std::nullopt, std::nullopt));
        clock.set_wall_ms(now);
        ASSERT_OK((*store)->insert_clip("copied today", std::nullopt, std::nullopt));
    }
    start();
    ASSERT_TRUE(memory.shell->wait_until_running(10s));
    const auto state = memory.shell->state().get<AppState>();
    ASSERT_NE(state, nullptr);
    ASSERT_EQ(state->store->list_clips(-1)->size(), 2u) << "purged before six hours had passed";

    // The thread may not sleep yet when the loop runs, so time moves on six hours at a time; ten
    // days of it still keep the clip of today.
    bool purged = false;
    for (int round = 0; round < 40 && !purged; ++round) {
        clock.advance(21'600s);
        for (int wait = 0; wait < 20 && !purged; ++wait) {
            std::this_thread::sleep_for(5ms);
            purged = state->store->list_clips(-1)->size() == 1;
        }
    }
    ASSERT_TRUE(purged);
    EXPECT_EQ(state->store->list_clips(-1)->front().text, "copied today");
    memory.shell->exit(0);
    EXPECT_EQ(finish(), 0);
}

TEST_F(Startup, AnUndecryptableDatabaseIsResetAndTheStateSaysSo)
{
    {
        std::ofstream garbage(dir / "talvine.db", std::ios::binary);
        garbage << std::string(4096, 'x');
    }
    util::LogCapture log;
    start();
    ASSERT_TRUE(memory.shell->wait_until_running(10s));
    const auto state = memory.shell->state().get<AppState>();
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->db_was_reset);
    EXPECT_TRUE(state->store->was_reset());
    memory.shell->exit(0);
    EXPECT_EQ(finish(), 0);
    EXPECT_THAT(log.out(), HasSubstr("[talvine/desktop] db opened at " + (dir / "talvine.db").string() +
                                     " (reset: prior DB was undecryptable)\n"));
    EXPECT_THAT(log.err(), HasSubstr("couldn't be decrypted with the current key"));
}

// A quit (and SIGTERM, which quits) ends the loop; before run returns, the store's log is in the
// database file and the store is closed to the workers that still hold it.
TEST_F(Startup, AQuitLeavesTheWholeHistoryInTheDatabaseFile)
{
    std::shared_ptr<AppState> state;
    ASSERT_NO_FATAL_FAILURE(start_with_history(state));
    memory.shell->exit(0);
    EXPECT_EQ(finish(), 0);
    expect_history_in_the_file(*state->store);
}

// The restart after an installed update takes the quit's way out before the new start replaces
// the process: the store checkpointed and closed, the clipboard handed over.
TEST_F(Startup, ARestartLeavesTheWholeHistoryInTheDatabaseFileBeforeTheNewStart)
{
    std::shared_ptr<AppState> state;
    ASSERT_NO_FATAL_FAILURE(start_with_history(state));
    memory.shell->restart();
    EXPECT_EQ(finish(), platform::memory::MemoryShell::restart_status);
    expect_history_in_the_file(*state->store);
    const std::vector<std::string> calls = memory.journal->calls();
    const auto handed_over = std::ranges::find(calls, "pasteboard.hand_over_at_exit");
    const auto relaunched = std::ranges::find(calls, "shell.relaunch");
    ASSERT_NE(relaunched, calls.end()) << "the shell never started the program again";
    EXPECT_LT(handed_over, relaunched) << "the clipboard was not handed over before the new start";
}

// A pasteboard that could not be opened costs the clipboard monitor only: one line with the
// reason, and start-up runs to its end.
TEST_F(Startup, WithoutAPasteboardTheProgramRunsOnWithoutTheMonitor)
{
    platform::Platform bundle = *memory.app;
    bundle.pasteboard = nullptr;
    bundle.pasteboard_error = "cannot open display :7";
    const auto app = std::make_shared<const platform::Platform>(std::move(bundle));
    util::LogCapture log;
    runner = std::jthread([this, app] { status = run(app); });
    ASSERT_TRUE(memory.shell->wait_until_running(10s));
    EXPECT_TRUE(log.wait_for_line("[clipboard] init failed: cannot open display :7", 10s)) << log.err();
    EXPECT_TRUE(memory.shell->has_tray("talvine-tray"));
    EXPECT_NE(memory.shell->state().get<AppState>(), nullptr);
    memory.shell->exit(0);
    EXPECT_EQ(finish(), 0);
}

TEST_F(Startup, AStoreThatCannotBeOpenedStopsStartUpAndNothingAfterItRuns)
{
    util::LogCapture log;
    memory.journal->fail_keychain("keychain.get", platform::KeychainErrorKind::Locked, "the keyring is locked");
    start();
    EXPECT_EQ(finish(), fatal_status);

    const auto calls = memory.journal->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "keychain.get");
    EXPECT_EQ(memory.shell->state().get<AppState>(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "talvine.db"));
    EXPECT_EQ(clock.sleepers(), 0u) << "the purge thread was started";
    EXPECT_EQ(log.out(), "[talvine/desktop] main window → NSPanel\n");
    EXPECT_FALSE(memory.shell->has_tray("talvine-tray"));
    EXPECT_EQ(log.err(),
              "[talvine/desktop] error while running talvine desktop: db open: keyring: the keyring is locked\n");
}

TEST_F(Startup, AFailingStepStopsStartUpAndNothingAfterItRuns)
{
    util::LogCapture log;
    memory.journal->fail("shell.app_data_dir", "no data dir");
    start();
    EXPECT_EQ(finish(), fatal_status);

    const auto calls = memory.journal->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "shell.app_data_dir");
    EXPECT_EQ(memory.shell->state().get<AppState>(), nullptr);
    EXPECT_EQ(log.err(), "[talvine/desktop] error while running talvine desktop: no data dir\n");
}

TEST_F(Startup, AFailingContextThreadEndsWithStatus101BeforeAnyWindow)
{
    util::LogCapture log;
    start([](config::AssetBundle) -> config::GeneratedContext { throw std::bad_alloc(); });
    EXPECT_EQ(finish(), 101);
    EXPECT_TRUE(memory.journal->calls().empty());
    const std::string err = log.err();
    EXPECT_THAT(err, HasSubstr("generated context failed during creation"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST_F(Startup, UnknownCommandsAreRejectedAsNotFound)
{
    start();
    ASSERT_TRUE(memory.shell->wait_until_running(10s));
    const auto answer = memory.shell->invoke("main", "no_such_command", nlohmann::json::object(), 10s);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "Command no_such_command not found");
    memory.shell->exit(0);
    EXPECT_EQ(finish(), 0);
}

TEST(TtsSend, DropsCommandsUntilAnEngineIsStoredThenDelivers)
{
    tts_send(tts::cmd::Stop{}); // no engine yet: dropped without a word
    auto [tx, rx] = util::channel<tts::Cmd>();
    auto old = TTS_ENGINE.replace(tts::Engine{std::move(tx)});
    EXPECT_FALSE(old.has_value());
    tts_send(tts::cmd::SetSpeed{1.5f});
    auto got = rx.try_recv();
    ASSERT_OK(got);
    ASSERT_TRUE(std::holds_alternative<tts::cmd::SetSpeed>(*got));
    EXPECT_EQ(std::get<tts::cmd::SetSpeed>(*got).speed, 1.5f);
    TTS_ENGINE.replace(std::nullopt);
    EXPECT_FALSE(rx.recv().has_value()); // the last sender went with the engine
    tts_send(tts::cmd::Stop{});
}

// The program itself: --headless runs until SIGINT or SIGTERM and then exits 0.
class Headless : public ::testing::TestWithParam<int> {};

bool stop_signals_blocked(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("SigBlk:"))
            continue;
        const auto mask = std::stoull(line.substr(7), nullptr, 16);
        const auto wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
        return (mask & wanted) == wanted;
    }
    return false;
}

// A home of the test's own with a temp directory inside, and the program's console in a file.
struct ProgramHome {
    test::TempDir dir{"headless"};
    [[nodiscard]] std::filesystem::path data() const { return dir.path() / "data"; }
    [[nodiscard]] std::filesystem::path tmp() const { return dir.path() / "tmp"; }
    [[nodiscard]] std::filesystem::path console() const { return dir.path() / "console.txt"; }
};

pid_t start_program(const ProgramHome& home, const std::vector<const char*>& args,
                    const std::vector<std::pair<const char*, const char*>>& env = {})
{
    std::filesystem::create_directories(home.tmp());
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    ::setenv("HOME", home.dir.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", home.data().c_str(), 1);
    ::setenv("TMPDIR", home.tmp().c_str(), 1);
    for (const auto& [name, value] : env)
        ::setenv(name, value, 1);
    const int console = ::open(home.console().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(console, 1);
    ::dup2(console, 2);
    // Its start-up fetches must not leave the machine: a network namespace of its own, with
    // only a loopback that is down, where this user may make one.
    (void)::unshare(CLONE_NEWNET);
    std::vector<const char*> argv = {TALVINE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    ::execv(TALVINE_BINARY, const_cast<char**>(argv.data()));
    ::_exit(127);
}

// Waits for the child's end; kills it and fails when it does not end within 10 s.
std::optional<int> wait_for_end(pid_t child)
{
    int wstatus = 0;
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(child, &wstatus, WNOHANG) == child)
            return wstatus;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &wstatus, 0);
    return std::nullopt;
}

bool console_shows(const ProgramHome& home, std::string_view needle)
{
    for (int i = 0; i < 1000; ++i) {
        if (test::file_bytes(home.console()).find(needle) != std::string::npos)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Every file below dir with its bytes.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        files[entry.path().lexically_relative(dir).string()] =
            entry.is_regular_file() ? test::file_bytes(entry.path()) : std::string("(folder)");
    return files;
}

TEST_P(Headless, StopsCleanlyOnSignal)
{
    const ProgramHome home;
    const pid_t child = start_program(home, {"--headless"});
    ASSERT_GE(child, 0);
    // Signal only once the program has blocked the stop signals, so the default action cannot win.
    for (int i = 0; i < 1000 && !stop_signals_blocked(child); ++i)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(child, GetParam()), 0);

    const auto wstatus = wait_for_end(child);
    ASSERT_TRUE(wstatus) << "talvine --headless did not stop";
    ASSERT_TRUE(WIFEXITED(*wstatus)) << "ended by signal " << WTERMSIG(*wstatus);
    EXPECT_EQ(WEXITSTATUS(*wstatus), 0);
}

// The soft limit of "Max core file size" in /proc/PID/limits; empty when it cannot be read.
std::string core_limit_of(pid_t pid)
{
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max core file size"))
            continue;
        std::istringstream fields(line.substr(std::string_view("Max core file size").size()));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return {};
}

// The database key and the token are in the program's memory: started with a core limit, it
// dumps no core for all that.
TEST(CoreDumps, TheProgramSetsItsCoreLimitToZero)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
    const rlimit some{before.rlim_max == RLIM_INFINITY ? 1024 * 1024 : before.rlim_max, before.rlim_max};
    if (some.rlim_cur == 0)
        GTEST_SKIP() << "the hard core limit here is 0, so no start can have a core limit";
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &some), 0);
    const ProgramHome home;
    const pid_t child = start_program(home, {"--headless"});
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &before), 0);
    ASSERT_GE(child, 0);
    ASSERT_TRUE(console_shows(home, "[talvine/desktop] db opened at ")) << test::file_bytes(home.console());
    EXPECT_EQ(core_limit_of(child), "0");
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    const auto wstatus = wait_for_end(child);
    ASSERT_TRUE(wstatus) << "talvine --headless did not stop";
    EXPECT_TRUE(WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == 0);
}

// Headless runs on the in-memory keychain, which does not hold the desktop's key: the desktop's
// data directory, its database and uncheckpointed log are never opened, and the folder headless
// used instead is gone after it.
TEST(HeadlessData, TheDesktopDataDirectoryIsByteIdenticalAfterAHeadlessRun)
{
    const ProgramHome home;
    const std::filesystem::path desktop = home.data() / "com.talvine.desktop";
    {
        util::ManualClock clock;
        auto world = platform::memory::make_memory_platform({.data_dir = desktop, .clock = &clock});
        auto store = db::Store::open(desktop / "talvine.db", db::OpenDeps{*world.keychain, *world.random, clock});
        ASSERT_OK(store);
        ASSERT_OK((*store)->insert_clip("the user's history", std::nullopt, std::nullopt));
        ASSERT_OK((*store)->set_setting("tts_voice", "alba"));
        // A copy while the store is open is the set a running desktop leaves: the rows in the log.
        for (const char* name : {"talvine.db", "talvine.db-wal", "talvine.db-shm"})
            std::filesystem::copy_file(desktop / name, home.dir.path() / name);
    }
    std::filesystem::remove_all(desktop);
    std::filesystem::create_directories(desktop / "extensions");
    for (const char* name : {"talvine.db", "talvine.db-wal", "talvine.db-shm"})
        std::filesystem::copy_file(home.dir.path() / name, desktop / name);
    ASSERT_GT(std::filesystem::file_size(desktop / "talvine.db-wal"), 0u);
    const auto before = snapshot(home.data());

    const pid_t child = start_program(home, {"--headless"});
    ASSERT_GE(child, 0);
    ASSERT_TRUE(console_shows(home, "[talvine/desktop] db opened at ")) << test::file_bytes(home.console());
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    const auto wstatus = wait_for_end(child);
    ASSERT_TRUE(wstatus) << "talvine --headless did not stop";
    EXPECT_TRUE(WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == 0);

    EXPECT_EQ(snapshot(home.data()), before);
    const std::string console = test::file_bytes(home.console());
    const std::string line = "[talvine/desktop] running --headless on in-memory stand-ins, data in " +
                             (home.tmp() / "talvine-headless-").string();
    EXPECT_THAT(console, StartsWith(line)) << console;
    EXPECT_THAT(console, HasSubstr(" (removed at exit)\n"));
    EXPECT_THAT(console, HasSubstr("db opened at " + (home.tmp() / "talvine-headless-").string()));
    std::vector<std::string> left;
    for (const auto& [name, bytes] : snapshot(home.tmp()))
        left.push_back(name);
    EXPECT_THAT(left, ::testing::IsEmpty()) << "the headless data directory was left behind";
}

// One program per user, between real processes: the lock holds while its holder lives, the kernel
// releases it when the holder dies, and a second desktop start says so and ends with status 0
// before it touches the display, the store or the keychain.
TEST(OneProgram, ASecondStartEndsAtOnceWhileTheFirstHoldsTheLock)
{
    const ProgramHome home;
    const std::filesystem::path data = home.data() / "com.talvine.desktop";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const auto lock = lock_one_program(data);
        const char verdict = lock && *lock == InstanceLock::Held ? 'H' : 'x';
        (void)::write(report[1], &verdict, 1);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    char verdict = 0;
    ASSERT_EQ(::read(report[0], &verdict, 1), 1);
    ::close(report[0]);
    ASSERT_EQ(verdict, 'H');
    EXPECT_EQ(lock_one_program(data), InstanceLock::HeldByAnother);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_EQ(lock_one_program(data), InstanceLock::Held) << "the dead holder's lock stayed";

    // This test process now holds it: the program on a desktop that does not exist never gets as
    // far as the display.
    const pid_t second = start_program(home, {}, {{"DISPLAY", ":7357"}});
    ASSERT_GE(second, 0);
    const auto wstatus = wait_for_end(second);
    ASSERT_TRUE(wstatus) << "the second start did not end";
    EXPECT_TRUE(WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == 0) << test::file_bytes(home.console());
    EXPECT_EQ(test::file_bytes(home.console()), "[talvine/desktop] already running (" +
                                                    (data / "talvine.lock").string() +
                                                    " is held by another talvine); this start ends here\n");
    EXPECT_EQ(snapshot(home.data()), (std::map<std::string, std::string>{{"com.talvine.desktop", "(folder)"},
                                                                         {"com.talvine.desktop/talvine.lock", ""}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, Headless, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

} // namespace
} // namespace talvine
