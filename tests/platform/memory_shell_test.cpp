// The memory shell's loop (start-up order, run-on-main, exit), the page and tray helpers, window
// geometry, panels, and the shared Responder and run_on_main_sync.
#include "platform/memory/shell.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory/platform.h"
#include "support/expected.h"
#include "util/channel.h"

namespace talvine::platform::memory {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A guard against hangs only; nothing here normally waits.
constexpr auto patience = 30s;

// Fields not set here keep the defaults of WindowSpec, which the scale test further down relies on
// for its 800x600 size.
config::WindowSpec described_window(std::string label, bool visible = false)
{
    config::WindowSpec window;
    window.label = std::move(label);
    window.visible = visible;
    return window;
}

// The memory platform with run() on a thread of its own, as the test thread plays everyone else.
class ShellLoop : public ::testing::Test {
protected:
    void start(AppSpec startup)
    {
        // The startup is moved into the thread, and the lambda is mutable so that run() can take
        // it by move in turn. The thread writes result, so no test may read it before the thread
        // is joined.
        runner = std::jthread([this, startup = std::move(startup)]() mutable {
            result = memory.shell->run(std::move(startup), memory.app);
        });
    }
    // Waits for the loop to end, so an exit or restart must have been requested first. The join
    // also makes reading result safe. Call it once per start(), as joining a finished thread a
    // second time throws.
    std::expected<int, ShellError> finish()
    {
        runner.join();
        return result;
    }
    // Ends the loop for tests that leave it running; otherwise the join in the destructor of
    // runner would never return. It also runs after finish() and in tests that never called
    // start(), so exit() has to accept both.
    void TearDown() override { memory.shell->exit(0); }

    // The order of these members matters: runner is last and so is destroyed, and joined, first,
    // while the memory and result its thread uses still exist.
    MemoryPlatform memory = make_memory_platform({});
    // Starts as an error, so a test cannot mistake a run() that never stored its outcome for an
    // exit status.
    std::expected<int, ShellError> result = std::unexpected(ShellError{"run() did not return"});
    std::jthread runner;
};

TEST_F(ShellLoop, JobsRunInPostedOrderOnTheLoopThreadUntilExit)
{
    std::vector<int> order;
    std::atomic<bool> all_on_main = true;
    std::thread::id loop_thread;
    // Each job keeps its own copy of n and refers to the test's variables. order and loop_thread
    // need no lock: the loop's thread alone writes them, and the test reads them after finish().
    auto job = [&](int n) {
        return [&, n] {
            all_on_main = all_on_main && memory.shell->on_main_thread();
            loop_thread = std::this_thread::get_id();
            order.push_back(n);
        };
    };
    // Posted before the loop exists, they wait for it.
    memory.shell->run_on_main(job(1));
    memory.shell->run_on_main(job(2));
    start(AppSpec{});
    ASSERT_TRUE(memory.shell->wait_until_running(patience));
    memory.shell->run_on_main(job(3));
    memory.shell->run_on_main([&] {
        memory.shell->exit(7);
        // The job that called exit() runs to its end; the loop stops after it.
        order.push_back(4);
    });
    // This job is either queued behind the one that calls exit() or posted after the loop has
    // stopped. It must not run in either case, so 5 is missing from the expected order.
    memory.shell->run_on_main(job(5));
    // Taken before finish(), because a joined thread no longer reports its id.
    const std::thread::id runner_id = runner.get_id();

    EXPECT_EQ(finish(), 7);
    EXPECT_THAT(order, ElementsAre(1, 2, 3, 4));
    EXPECT_TRUE(all_on_main);
    EXPECT_EQ(loop_thread, runner_id);
    EXPECT_FALSE(memory.shell->on_main_thread());

    // After the loop, jobs are dropped, and a synchronous one returns instead of waiting forever.
    bool ran = false;
    run_on_main_sync(*memory.shell, [&] { ran = true; });
    EXPECT_FALSE(ran);
}

// Either way the end step runs once on the loop's thread after the loop; a restart then marks
// where a real shell starts the program again.
TEST_F(ShellLoop, ExitOrRestartFromAnotherThreadEndsTheLoopAndRunsTheEndStep)
{
    // Atomic because ends is read further down while the loop's thread is still running.
    std::atomic<int> ends = 0;
    std::atomic<bool> ended_on_main = false;
    AppSpec quitting;
    quitting.at_end = [&] {
        ++ends;
        ended_on_main = memory.shell->on_main_thread();
    };
    start(std::move(quitting));
    ASSERT_TRUE(memory.shell->wait_until_running(patience));
    // The loop is up but nobody has asked it to stop, so the end step must not have run yet.
    EXPECT_EQ(ends.load(), 0);
    // The temporary thread is joined at once, so exit(3) has been called before finish() starts to
    // wait.
    std::jthread([&] { memory.shell->exit(3); }).join();
    EXPECT_EQ(finish(), 3);
    EXPECT_EQ(ends.load(), 1);
    EXPECT_TRUE(ended_on_main.load());

    auto restarted = make_memory_platform({});
    AppSpec restarting;
    restarting.at_end = [&] { restarted.journal->record("test.end_step"); };
    std::expected<int, ShellError> status;
    std::jthread loop([&] { status = restarted.shell->run(std::move(restarting), restarted.app); });
    ASSERT_TRUE(restarted.shell->wait_until_running(patience));
    std::jthread([&] { restarted.shell->restart(); }).join();
    // Joined before status is read, as the loop's thread writes it.
    loop.join();
    EXPECT_EQ(status, MemoryShell::restart_status);
    const std::vector<std::string> calls = restarted.journal->calls();
    // Without three entries, end() - 3 below would point before the start of the vector.
    ASSERT_GE(calls.size(), 3u);
    // Only the tail is compared. The end step must come after the restart request and before the
    // relaunch, so its work is done when the program would start again.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"shell.restart", "test.end_step", "shell.relaunch"}));
}

TEST_F(ShellLoop, StartUpCreatesWindowsThenPluginsInOrderThenSetupOnTheMainThread)
{
    AppSpec startup;
    startup.context.config.windows = {described_window("main"), described_window("overlay", true),
                                      described_window("later")};
    // This window is configured but not created at start-up. That is why the journal below has two
    // creations for three windows, and why window("later") is empty.
    startup.context.config.windows[2].create = false;
    std::vector<std::string> inits;
    for (const char* name : {"store", "updater"})
        startup.plugins.push_back(Plugin{name, [&inits, name](const AppHandle&) -> std::expected<void, std::string> {
                                             inits.push_back(name);
                                             return {};
                                         }});
    bool setup_on_main = false;
    bool sync_job_inline = false;
    startup.setup = [&](const AppHandle& app) -> std::expected<void, std::string> {
        // The flags and inits are plain variables written on the loop's thread. The checks below
        // rely on wait_until_running() returning only after setup is done.
        setup_on_main = app->shell->on_main_thread();
        // setup runs before the loop takes any jobs, so queueing this one and waiting for it would
        // never end. It has to run in place.
        run_on_main_sync(*app->shell, [&] { sync_job_inline = true; });
        return {};
    };
    start(std::move(startup));
    ASSERT_TRUE(memory.shell->wait_until_running(patience));

    EXPECT_THAT(memory.journal->calls(), ElementsAre("shell.create_window", "shell.create_window", "shell.plugin",
                                                     "shell.plugin", "shell.setup"));
    EXPECT_THAT(inits, ElementsAre("store", "updater"));
    EXPECT_TRUE(setup_on_main);
    EXPECT_TRUE(sync_job_inline) << "on the main thread the synchronous job runs inline";
    EXPECT_FALSE(memory.shell->window("main")->visible);
    EXPECT_TRUE(memory.shell->window("overlay")->visible);
    EXPECT_FALSE(memory.shell->window("later").has_value());

    // From another thread, the synchronous form returns after the job ran on the main thread.
    bool ran_on_main = false;
    // Referring to a local variable is fine here, because the call does not return until the job
    // has run.
    run_on_main_sync(*memory.shell, [&] { ran_on_main = memory.shell->on_main_thread(); });
    EXPECT_TRUE(ran_on_main);
}

TEST_F(ShellLoop, AFailingPluginOrSetupEndsRunBeforeTheLoop)
{
    struct Case {
        const char* name;
        bool plugin_fails;
        std::vector<std::string> calls;
    };
    // A step is journalled before its outcome is known, so the failing plugin still has its
    // "shell.plugin" entry. What must be missing is the step after the failure.
    const std::vector<Case> cases = {
        {"plugin", true, {"shell.plugin", "shell.plugin"}},
        {"setup", false, {"shell.plugin", "shell.plugin", "shell.setup"}},
    };
    for (const Case& c : cases) {
        // A new platform for each case, so the journal holds the calls of this run alone.
        auto platform = make_memory_platform({});
        bool job_ran = false;
        bool setup_ran = false;
        AppSpec startup;
        startup.plugins.push_back(
            Plugin{"first", [](const AppHandle&) -> std::expected<void, std::string> { return {}; }});
        startup.plugins.push_back(Plugin{"second", [&](const AppHandle&) -> std::expected<void, std::string> {
                                             if (c.plugin_fails)
                                                 return std::unexpected(std::string("boom"));
                                             return {};
                                         }});
        startup.setup = [&](const AppHandle& app) -> std::expected<void, std::string> {
            setup_ran = true;
            // Posted by a setup that then fails. The job must stay unrun, as the loop never
            // starts.
            app->shell->run_on_main([&] { job_ran = true; });
            return std::unexpected(std::string("boom"));
        };
        // Called on the test's own thread, which is possible because run() is expected to return
        // with the error instead of entering the loop.
        const auto status = platform.shell->run(std::move(startup), platform.app);
        ASSERT_FALSE(status.has_value()) << c.name;
        EXPECT_EQ(status.error().message, "boom") << c.name;
        EXPECT_EQ(platform.journal->calls(), c.calls) << c.name;
        EXPECT_EQ(setup_ran, !c.plugin_fails) << c.name;
        EXPECT_FALSE(job_ran) << c.name << ": the loop must not run";
        // A zero timeout asks for the present state without waiting.
        EXPECT_FALSE(platform.shell->wait_until_running(0ms)) << c.name;
    }
}

TEST_F(ShellLoop, InvokeRunsTheHandlerOnTheMainThreadAndRejectsWhatItDoesNotServe)
{
    AppSpec startup;
    // Returning false means that the command is not served here, and the shell then rejects it
    // with the "not found" message checked below. Returning true promises an answer through the
    // responder.
    startup.commands = [&](Invocation&& call) {
        if (call.command != "echo")
            return false;
        // The arguments arrive as JSON text inside a variant. std::get throws if the call carried
        // another kind of payload.
        call.responder.resolve({{"args", nlohmann::json::parse(std::get<JsonPayload>(call.args).text)},
                                {"window", call.window},
                                {"on_main", memory.shell->on_main_thread()},
                                {"has_app", call.app == memory.app}});
        return true;
    };
    start(std::move(startup));
    ASSERT_TRUE(memory.shell->wait_until_running(patience));

    // The result has two layers: the outer one is empty if no answer came within the time given,
    // the inner one is either the answer or the rejection. This is why the value is reached with
    // two dereferences.
    const auto echoed = memory.shell->invoke("main", "echo", {{"x", 1}}, patience);
    ASSERT_TRUE(echoed.has_value());
    ASSERT_OK(*echoed);
    // Compares the order of the keys as well as their values. They come out as the handler wrote
    // them; sorted keys would put has_app before on_main.
    EXPECT_EQ((**echoed).dump(), R"({"args":{"x":1},"window":"main","on_main":true,"has_app":true})");

    const auto missing = memory.shell->invoke("main", "no_such", nlohmann::json::object(), patience);
    ASSERT_TRUE(missing.has_value());
    ASSERT_FALSE(missing->has_value());
    EXPECT_EQ(missing->error(), "Command no_such not found");
}

TEST_F(ShellLoop, AnAnswerMayComeLaterFromAnotherThreadAndOnlyTheFirstCounts)
{
    auto [handed, pending] = util::channel<Responder>();
    AppSpec startup;
    startup.commands = [sender = handed](Invocation&& call) {
        (void)sender.send(std::move(call.responder));
        // Says that the command is served although nothing has been answered yet. The call stays
        // open for as long as the responder is alive elsewhere and unanswered.
        return true;
    };
    start(std::move(startup));
    ASSERT_TRUE(memory.shell->wait_until_running(patience));

    // Started before invoke(), which blocks the test's thread until the answer arrives. The worker
    // is declared after pending and so joined before it goes.
    std::jthread worker([&pending] {
        auto responder = pending.recv_for(patience);
        if (!responder)
            return;
        responder->reject("first");
        // Comes too late: the rejection has already settled the call, so the 2 is dropped and the
        // caller sees "first".
        responder->resolve(2);
        EXPECT_TRUE(responder->answered());
    });
    const auto answer = memory.shell->invoke("main", "slow", nlohmann::json::object(), patience);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "first");
}

TEST(Responder, ManyThreadsAnsweringAtOnceDeliverExactlyOnce)
{
    // Whether the threads really collide depends on timing, so the race is repeated with a new
    // responder each round.
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> deliveries = 0;
        Responder responder([&](Answer) { ++deliveries; });
        std::vector<std::jthread> answering;
        // Each thread answers through a copy of its own. The copies share one state, so an answer
        // given through any of them settles them all, including the original checked below.
        for (int i = 0; i < 4; ++i)
            answering.emplace_back([responder, i]() mutable { responder.resolve(i); });
        // Destroying the jthreads joins them, so all four have answered before the count is read.
        answering.clear();
        EXPECT_EQ(deliveries, 1);
        EXPECT_TRUE(responder.answered());
    }
}

TEST_F(ShellLoop, TrayClicksReachTheMenuHandlerOnTheMainThread)
{
    start(AppSpec{});
    ASSERT_TRUE(memory.shell->wait_until_running(patience));

    auto [clicked, clicks] = util::channel<std::string>();
    TrayIconSpec tray;
    tray.id = "main-tray";
    tray.menu.entries = {MenuItem{"open", "Open", true}, MenuSeparator{}, MenuItem{"quit", "Quit", false}};
    // The outcome travels as text, so one receive shows which item was clicked, whether the
    // handler ran on the main thread and whether it was given the right application.
    tray.on_menu_event = [this, sender = clicked](const AppHandle& app, const std::string& item) {
        (void)sender.send(item + (memory.shell->on_main_thread() && app == memory.app ? " on main" : " elsewhere"));
    };
    ASSERT_OK(memory.shell->create_tray(tray));
    EXPECT_FALSE(memory.shell->create_tray(tray).has_value()) << "a tray id is taken once";
    // The tray exists at this point, but this shell has no place on a screen to report for it.
    EXPECT_EQ(memory.shell->tray_rect("main-tray"), std::nullopt);

    EXPECT_FALSE(memory.shell->click_tray_item("quit")) << "a disabled item cannot be clicked";
    EXPECT_FALSE(memory.shell->click_tray_item("missing"));
    // The click reports only that the item could be clicked. The handler runs on the loop's
    // thread, so its result is awaited on the channel.
    ASSERT_TRUE(memory.shell->click_tray_item("open"));
    EXPECT_EQ(clicks.recv_for(patience), "open on main");

    // Replaces the entries but not the handler given to create_tray(). "quit" was disabled before
    // and can now be clicked.
    ASSERT_OK(memory.shell->set_tray_menu("main-tray", Menu{{MenuItem{"quit", "Quit", true}}}));
    EXPECT_FALSE(memory.shell->click_tray_item("open")) << "the new menu replaced the old one";
    ASSERT_TRUE(memory.shell->click_tray_item("quit"));
    EXPECT_EQ(clicks.recv_for(patience), "quit on main");
    EXPECT_FALSE(memory.shell->set_tray_menu("other", Menu{}).has_value());
}

TEST(MemoryShellWindows, GeometryIsInPhysicalPixelsOfTheWindowsScale)
{
    auto memory = make_memory_platform({});
    AppSpec startup;
    startup.context.config.windows = {described_window("main"), described_window("centered")};
    startup.context.config.windows[0].width = 400;
    startup.context.config.windows[0].height = 300;
    startup.context.config.windows[1].center = true;
    startup.context.config.windows[1].width = 200;
    startup.context.config.windows[1].height = 100;
    // Asking to exit during setup lets run() return on the test's own thread once the windows
    // exist. They can still be inspected and changed afterwards.
    startup.setup = [](const AppHandle& app) -> std::expected<void, std::string> {
        app->shell->exit(0);
        return {};
    };
    ASSERT_EQ(memory.shell->run(std::move(startup), memory.app), 0);

    EXPECT_EQ(memory.shell->scale_factor("main"), 2.0);
    // The configured size is in logical pixels: 400x300 at scale 2 is 800x600 physical.
    EXPECT_EQ(memory.shell->window_rect("main"), (Rect{{0, 0}, {800, 600}}));
    // Centred on the 2880x1800 default monitor.
    EXPECT_EQ(memory.shell->window_rect("centered"), (Rect{{1240, 800}, {400, 200}}));

    ASSERT_TRUE(memory.shell->set_scale_factor("main", 1.0));
    // The logical size is what stays when the scale changes, so the physical size falls from
    // 800x600 to 400x300.
    EXPECT_EQ(memory.shell->window_rect("main")->size, (PhysicalSize{400, 300}));
    // A negative coordinate is kept as given and not moved to zero.
    ASSERT_OK(memory.shell->set_window_position("main", {-10, 20}));
    ASSERT_OK(memory.shell->set_window_size("main", {640, 480}));
    EXPECT_EQ(memory.shell->window_rect("main"), (Rect{{-10, 20}, {640, 480}}));

    ASSERT_OK(memory.shell->show_window("main"));
    ASSERT_OK(memory.shell->focus_window("main"));
    ASSERT_OK(memory.shell->focus_window("centered"));
    EXPECT_FALSE(memory.shell->window("main")->focused) << "focus moves to one window";
    EXPECT_FALSE(memory.shell->window("centered")->visible) << "focusing does not show";
    ASSERT_OK(memory.shell->show_window("centered"));
    ASSERT_OK(memory.shell->hide_window("centered"));
    EXPECT_FALSE(memory.shell->window("centered")->focused) << "hiding takes the focus";

    memory.shell->set_primary_monitor(std::nullopt);
    EXPECT_FALSE(memory.shell->primary_monitor().has_value());
}

TEST(MemoryShellWindows, WindowsMadeWithoutAMonitorHaveScaleOne)
{
    auto memory = make_memory_platform({});
    // Taken away before run() creates the window, which then has no monitor to take a scale from.
    memory.shell->set_primary_monitor(std::nullopt);
    AppSpec startup;
    startup.context.config.windows = {described_window("main")};
    startup.setup = [](const AppHandle& app) -> std::expected<void, std::string> {
        app->shell->exit(0);
        return {};
    };
    ASSERT_EQ(memory.shell->run(std::move(startup), memory.app), 0);
    EXPECT_EQ(memory.shell->scale_factor("main"), 1.0);
    // No size was configured, so this is the default 800x600, with logical and physical pixels
    // equal at scale 1.
    EXPECT_EQ(memory.shell->window_rect("main")->size, (PhysicalSize{800, 600}));
}

TEST_F(ShellLoop, APanelHearsOfLosingKeyStatusOnTheMainThread)
{
    AppSpec startup;
    startup.context.config.windows = {described_window("panel", true)};
    start(std::move(startup));
    ASSERT_TRUE(memory.shell->wait_until_running(patience));

    // A panel is made out of an existing window, and no window has this label.
    EXPECT_FALSE(memory.panels->make_panel("nope", [] {}).has_value());
    auto [resigned, resignations] = util::channel<bool>();
    ASSERT_OK(memory.panels->make_panel(
        "panel", [this, sender = resigned] { (void)sender.send(memory.shell->on_main_thread()); }));
    EXPECT_TRUE(memory.panels->is_panel("panel"));

    ASSERT_TRUE(memory.panels->resign_key("panel"));
    // The receive gives an empty optional on a timeout, which does not equal true, so a callback
    // that never came fails here as well as one on the wrong thread.
    EXPECT_EQ(resignations.recv_for(patience), true);
    ASSERT_OK(memory.panels->order_out("panel"));
    // Ordering a panel out hides the shell's own window of that label: the two facilities work on
    // the same windows.
    EXPECT_FALSE(memory.shell->window("panel")->visible);
}

TEST(MemoryShellEvents, EmittedEventsKeepTheirOrderAndPayloadAndRefusedOnesAreNotSent)
{
    // run() is never called here: events are checked and recorded without a loop.
    auto memory = make_memory_platform({});
    ASSERT_OK(memory.shell->emit("tts-progress", {{"word", 1}}));
    const auto refused = memory.shell->emit("bad name", {{"word", 2}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid event name: bad name");
    ASSERT_OK(memory.shell->emit("tts-progress", {{"word", 3}}));

    std::vector<std::string> sent;
    for (const EmittedEvent& event : memory.shell->emitted())
        sent.push_back(event.event + " " + event.payload.dump());
    // The refused event leaves no gap or trace, and the payloads 1 and 3 show that the accepted
    // ones kept their order.
    EXPECT_THAT(sent, ElementsAre("tts-progress {\"word\":1}", "tts-progress {\"word\":3}"));
}

TEST(EventNames, AreLettersDigitsAndFourPunctuationMarks)
{
    // Between them these names use the four marks allowed beside letters and digits: '-', ':', '/'
    // and '_'.
    for (const char* name : {"a", "Z9", "tts-progress", "stt:partial", "ns/event_name"})
        EXPECT_TRUE(valid_event_name(name)) << name;
    // The empty name is refused too, and so is "é": only ASCII letters count.
    for (const char* name : {"", " ", "a b", "a.b", "a\tb", "é", "a*", "a?", "{x}"})
        EXPECT_FALSE(valid_event_name(name)) << name;
    // The length is given explicitly, because a view made from the literal alone would end at the
    // NUL and see only "ok", which is a valid name.
    EXPECT_FALSE(valid_event_name(std::string_view("ok\0bad", 6)));
}

} // namespace
} // namespace talvine::platform::memory
