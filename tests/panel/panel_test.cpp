// The main window as a floating panel: its conversion at start-up, its placement under the tray
// icon, auto-hide on losing key status, and show, hide and toggle, on the memory platform.
#include "panel/panel.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "panel/main_panel.h"
#include "platform/events.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "util/log.h"

namespace talvine {
namespace {

using namespace std::chrono_literals;
using panel::hide_main_window;
using panel::show_main_window;
using panel::toggle_main_window;
using platform::Monitor;
using platform::PhysicalPosition;
using platform::Rect;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto patience = 30s;
constexpr std::string_view tag = "talvine/desktop";

// The window starts hidden, so the first show or toggle of a test has something to change. The
// placement table below is worked out from the 440 width.
config::WindowSpec window(std::string label)
{
    config::WindowSpec spec;
    spec.label = std::move(label);
    spec.width = 440;
    spec.height = 600;
    spec.visible = false;
    return spec;
}

// The memory shell's loop on a thread of its own; everything under test runs on that loop, as
// the tray, hotkey and panel callbacks do.
class MainPanel : public ::testing::Test {
protected:
    // Starts the shell with the given windows and the panel installed as the setup step does it.
    void start(std::vector<std::string> labels = {"main", "overlay"})
    {
        platform::AppSpec spec;
        for (std::string& label : labels)
            spec.context.config.windows.push_back(window(std::move(label)));
        // Installing in the setup step means the conversion has already been tried when start()
        // returns, so a test that wants it to fail has to script that before calling start().
        spec.setup = [](const platform::AppHandle& app) -> std::expected<void, std::string> {
            panel::install_main_panel(app);
            return {};
        };
        // run() occupies this thread until TearDown calls exit(). The spec is moved into the
        // lambda, which is mutable so that it can be moved on into run().
        runner = std::jthread(
            [this, spec = std::move(spec)]() mutable { (void)memory.shell->run(std::move(spec), memory.app); });
        ASSERT_TRUE(memory.shell->wait_until_running(patience));
    }

    // The tests read results straight after this call and pass jobs that capture locals by
    // reference, so it has to return only once the job has run.
    void on_main(const std::function<void()>& job) { platform::run_on_main_sync(*memory.shell, job); }

    // The argument is the journal's length noted earlier, so the result holds just the calls made
    // since then.
    std::vector<std::string> calls_since(std::size_t from) const
    {
        const std::vector<std::string> all = memory.journal->calls();
        return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
    }

    // Dereferences the window, so it is for tests that started with a "main" window.
    bool main_visible() const { return memory.shell->window("main")->visible; }

    // The exit has to come before the join, which would otherwise wait for a loop that nobody
    // ends. The runner is not joinable when a test never called start().
    void TearDown() override
    {
        memory.shell->exit(0);
        if (runner.joinable())
            runner.join();
    }

    // Members are destroyed in reverse order, so the thread goes first and the platform it uses
    // after it. The log capture is built first and therefore covers everything the shell writes.
    util::LogCapture log;
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({});
    std::jthread runner;
};

TEST_F(MainPanel, StartUpMakesMainAPanelOnceAndSaysSo)
{
    start();
    EXPECT_TRUE(memory.panels->is_panel("main"));
    EXPECT_FALSE(memory.panels->is_panel("overlay"));
    EXPECT_THAT(log.lines(), ElementsAre(util::LogLine{std::string(tag), util::Stream::Out, "main window → NSPanel"}));

    // Installing again does not make the window a panel a second time.
    on_main([&] { panel::install_main_panel(memory.app); });
    // The count covers the start-up as well, so 1 means that the second install made no call.
    EXPECT_EQ(memory.journal->count("panel.make_panel"), 1u);
    EXPECT_TRUE(memory.panels->is_panel("main"));
}

TEST_F(MainPanel, FailedConversionLeavesAPlainWindowThatStillShowsAndHides)
{
    // Scripted before start(), because the conversion happens during the setup step.
    memory.journal->fail("panel.make_panel", "no native window");
    start();
    EXPECT_FALSE(memory.panels->is_panel("main"));
    EXPECT_THAT(log.lines(), ElementsAre(util::LogLine{std::string(tag), util::Stream::Err,
                                                       "panel convert failed: no native window"}));

    on_main([&] { toggle_main_window(memory.app); });
    EXPECT_TRUE(main_visible());
    EXPECT_TRUE(memory.shell->window("main")->focused);
    on_main([&] { toggle_main_window(memory.app); });
    EXPECT_FALSE(main_visible());
    // The plain window is hidden through the shell, never ordered out as a panel.
    EXPECT_EQ(memory.journal->count("shell.hide_window"), 1u);
    EXPECT_EQ(memory.journal->count("panel.order_out"), 0u);
}

TEST_F(MainPanel, WithoutAMainWindowStartUpSkipsThePanelSilently)
{
    // Without "main" there is nothing to convert, and that is not an error: neither a success nor
    // a failure line is logged.
    start({"overlay"});
    EXPECT_EQ(memory.journal->count("panel.make_panel"), 0u);
    EXPECT_THAT(log.lines(), IsEmpty());

    // Showing still tells the pages, and touches no window.
    const std::size_t from = memory.journal->calls().size();
    on_main([&] { show_main_window(memory.app); });
    EXPECT_EQ(memory.journal->count("shell.show_window"), 0u);
    EXPECT_THAT(calls_since(from), ::testing::Contains("shell.emit"));
    ASSERT_EQ(memory.shell->emitted().size(), 1u);
    EXPECT_EQ(memory.shell->emitted()[0].event, platform::events::window_shown);
    EXPECT_TRUE(memory.shell->emitted()[0].payload.is_null());
}

// One arrangement of monitor, tray icon and scale with the window position it should lead to. An
// absent monitor or tray stands for a desktop that does not report it.
struct PlacementCase {
    std::string name;
    std::optional<Monitor> monitor;
    std::optional<Rect> tray; // none: a tray icon whose position the desktop does not report
    double scale;
    std::optional<PhysicalPosition> expected; // none: the position is left alone
};

Monitor screen(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height, double scale = 1.0)
{
    return Monitor{Rect{{x, y}, {width, height}}, scale};
}

// With the default size the icon's centre lies at x + 20 and its lower edge at y + 24, which the
// expected positions below build on.
Rect icon(std::int32_t x, std::int32_t y, std::uint32_t width = 40, std::uint32_t height = 24)
{
    return Rect{{x, y}, {width, height}};
}

// Under an icon, x is the icon's centre less half the window width, and y is its lower edge plus
// 6. For the icon at 700 that is 720 - 220 = 500 and 24 + 6 = 30.
TEST_F(MainPanel, ShowPlacesThePanelUnderTheTrayIconOrInTheCorner)
{
    // On a known monitor x stays 8 from either side: 1440 - 440 - 8 = 992 at the right, 8 at the
    // left, 1920 + 8 = 1928 on the second monitor. At width 400 the right limit, -48, lies left of
    // the left one, and the left one wins. Without an icon the window goes to the top right
    // corner, 24 in and 48 down: 1440 - 440 - 24 = 976. Without a monitor the -190 stands.
    const std::vector<PlacementCase> cases = {
        {"centred under the icon", screen(0, 0, 1440, 900), icon(700, 0), 1.0, PhysicalPosition{500, 30}},
        {"icon at the far right", screen(0, 0, 1440, 900), icon(1400, 0), 1.0, PhysicalPosition{992, 30}},
        {"icon at the far left", screen(0, 0, 1440, 900), icon(10, 0), 1.0, PhysicalPosition{8, 30}},
        {"second monitor origin", screen(1920, 0, 1440, 900), icon(1930, 0), 1.0, PhysicalPosition{1928, 30}},
        {"no monitor: no clamp", std::nullopt, icon(10, 0), 1.0, PhysicalPosition{-190, 30}},
        {"narrow monitor keeps the left edge", screen(0, 0, 400, 900), icon(180, 0), 1.0, PhysicalPosition{8, 30}},
        {"unknown icon position", screen(0, 0, 1440, 900), std::nullopt, 1.0, PhysicalPosition{976, 48}},
        {"unknown icon on an offset monitor", screen(100, 50, 1440, 900), std::nullopt, 1.0,
         PhysicalPosition{1076, 98}},
        {"nothing known", std::nullopt, std::nullopt, 1.0, std::nullopt},
        {"double density, icon at the right", screen(0, 0, 2880, 1800, 2.0), icon(2800, 0, 80, 48), 2.0,
         PhysicalPosition{1984, 60}},
        {"double density, unknown icon", screen(0, 0, 2880, 1800, 2.0), std::nullopt, 2.0, PhysicalPosition{1952, 96}},
    };
    start();
    platform::TrayIconSpec tray;
    tray.id = "talvine-tray";
    ASSERT_OK(memory.shell->create_tray(std::move(tray)));
    // A position that no case expects, so a show that leaves the window alone can be told from one
    // that moves it. It is set again for every case.
    const PhysicalPosition untouched{123, 456};
    for (const PlacementCase& c : cases) {
        SCOPED_TRACE(c.name);
        memory.shell->set_primary_monitor(c.monitor);
        ASSERT_TRUE(memory.shell->set_tray_rect("talvine-tray", c.tray));
        // At scale 2 the window is 880 pixels wide and the gaps double too: 2880 - 880 - 16 = 1984
        // and 48 + 12 = 60 under the icon, 2880 - 880 - 48 = 1952 and 96 in the corner.
        ASSERT_TRUE(memory.shell->set_scale_factor("main", c.scale));
        ASSERT_OK(memory.shell->set_window_position("main", untouched));
        on_main([&] { show_main_window(memory.app); });
        EXPECT_EQ(memory.shell->window("main")->rect.position, c.expected.value_or(untouched));
        EXPECT_TRUE(main_visible());
        // Hidden again so that the visibility check of the next case proves that its own show
        // worked.
        on_main([&] { hide_main_window(memory.app); });
    }
}

TEST_F(MainPanel, ShowTellsThePagesBeforeThePanelComesToTheFront)
{
    start();
    memory.shell->set_primary_monitor(screen(0, 0, 1440, 900));
    // There is no hide between the rounds: showing a panel that is already visible has to place
    // it, tell the pages and focus it all over again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::size_t from = memory.journal->calls().size();
        on_main([&] { show_main_window(memory.app); });
        std::vector<std::string> effects;
        // Only these four effects are compared, so other journalled calls, such as queries, may
        // come between them without breaking the test. Their relative order is still checked
        // exactly.
        for (const std::string& call : calls_since(from)) {
            if (call == "shell.set_window_position" || call == "shell.emit" || call == "shell.show_window" ||
                call == "shell.focus_window")
                effects.push_back(call);
        }
        EXPECT_THAT(effects,
                    ElementsAre("shell.set_window_position", "shell.emit", "shell.show_window", "shell.focus_window"));
    }
    ASSERT_EQ(memory.shell->emitted().size(), 2u);
    EXPECT_EQ(memory.shell->emitted()[1].event, platform::events::window_shown);
}

TEST_F(MainPanel, LosingKeyStatusHidesThePanel)
{
    start();
    on_main([&] { show_main_window(memory.app); });
    ASSERT_TRUE(main_visible());
    ASSERT_TRUE(memory.panels->resign_key("main"));
    // The callback runs on the loop; a job posted after it runs after it.
    on_main([] {});
    EXPECT_FALSE(main_visible());
    // The panel is ordered out exactly once for one loss of key status.
    EXPECT_EQ(memory.journal->count("panel.order_out"), 1u);
}

TEST_F(MainPanel, HidingAHiddenPanelSendsNothing)
{
    start();
    // The panel has not been shown yet, so neither way of hiding may be called.
    on_main([&] { hide_main_window(memory.app); });
    EXPECT_EQ(memory.journal->count("panel.order_out"), 0u);
    EXPECT_EQ(memory.journal->count("shell.hide_window"), 0u);

    // A panel that cannot say whether it is visible is ordered out all the same.
    on_main([&] { show_main_window(memory.app); });
    // Scripted after the show, so that the query made by the hide is the one that fails.
    memory.journal->fail("shell.is_visible", "no answer");
    on_main([&] { hide_main_window(memory.app); });
    EXPECT_FALSE(main_visible());
}

TEST_F(MainPanel, ToggleShowsAHiddenPanelAndHidesAShownOne)
{
    start();
    on_main([&] { toggle_main_window(memory.app); });
    EXPECT_TRUE(main_visible());
    EXPECT_TRUE(memory.shell->window("main")->focused);
    // One event for the show. The count is still 1 after the second toggle below, as hiding tells
    // the pages nothing.
    EXPECT_EQ(memory.shell->emitted().size(), 1u);

    on_main([&] { toggle_main_window(memory.app); });
    EXPECT_FALSE(main_visible());
    EXPECT_EQ(memory.journal->count("panel.order_out"), 1u);
    EXPECT_EQ(memory.shell->emitted().size(), 1u);

    // A visibility query that fails counts as hidden: the panel is shown.
    memory.journal->fail("shell.is_visible", "no answer");
    // The previous toggle left the panel hidden, so becoming visible shows which way the failed
    // query was taken.
    on_main([&] { toggle_main_window(memory.app); });
    EXPECT_TRUE(main_visible());
}

} // namespace
} // namespace talvine
