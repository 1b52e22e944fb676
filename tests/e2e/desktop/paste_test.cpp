// A synthetic paste on a real X desktop: Shift+Insert into xterm, which pastes the PRIMARY
// selection, and into a GTK entry (zenity's), which pastes the clipboard. The text arrives in
// both, as typed text and not as ^V, and afterwards the clipboard and the selection hold the
// user's own values again. Dictations go the same way into xterm, with the dictation key grabbed
// by the real X11 shortcuts and pressed through XTest, the cloud service a WebSocket server on
// 127.0.0.1 and the shell's loop the memory one.
#include "clipboard/paste.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dictation.h"
#include "app/startup.h"
#include "app/tray_menu_and_hotkeys.h"
#include "auth/auth.h"
#include "clipboard/clipboard.h"
#include "db/store_fixture.h"
#include "extensions/registry.h"
#include "hotkeys/hotkeys.h"
#include "media/media.h"
#include "platform/linux/input.h"
#include "platform/linux/pasteboard.h"
#include "platform/linux/shortcuts.h"
#include "platform/memory/platform.h"
#include "servers.h"
#include "state/state.h"
#include "support/pulse_server.h"
#include "support/ws_server.h"
#include "util/log.h"
// Xlib last: its None and Bool macros would clash with names in the headers above.
#include "x_client.h"

#include <X11/keysym.h>

namespace talvine::platform::linux_desktop::e2e {
namespace {

using clipboard::inject_text;
using ::testing::HasSubstr;
using ::testing::Not;
using test::eventually;

std::string read_all(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class DesktopPaste : public ::testing::Test {
protected:
    DesktopPaste()
    {
        auto pasteboard = require(X11Pasteboard::create(server.display(), util::system_clock(), media::png_codec()),
                                  "the pasteboard");
        auto keys = require(XTestInput::create(server.display(), util::system_clock()), "the key synthesis");
        Platform os;
        os.pasteboard = std::move(pasteboard);
        os.keys = std::move(keys);
        app = std::make_shared<const Platform>(std::move(os));
        user_clipboard.emplace(serve("clipboard", "the user's clipboard"));
        user_selection.emplace(serve("primary", "the user's selection"));
    }

    Env display_env() const { return server.session_env(); }

    // xclip owning the selection with text, as the user's own copy and selection.
    Child serve(const std::string& selection, const std::string& text)
    {
        const std::filesystem::path file = dir.path() / selection;
        std::ofstream(file, std::ios::binary) << text;
        Child child = require(Child::start(Launch{
                                  .argv = {"xclip", "-selection", selection, "-i", file.string(), "-quiet"},
                                  .env = display_env(),
                                  .log = dir.path() / "xclip.log",
                              }),
                              "xclip");
        EXPECT_TRUE(eventually([&] { return reads(selection) == text; }, start_timeout))
            << "xclip never served " << selection;
        return child;
    }

    std::string reads(const std::string& selection) const
    {
        auto output = run({"xclip", "-selection", selection, "-o"}, display_env());
        return output && output->status == 0 ? output->out : std::string("<nothing>");
    }

    // The window of that title once it is shown, with the keyboard focus.
    void focus(const std::string& title)
    {
        const Output found = require(run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$"},
                                         display_env(), start_timeout),
                                     "xdotool search");
        ASSERT_EQ(found.status, 0) << "no window " << title;
        const std::string id = found.out.substr(0, found.out.find('\n'));
        focus_window(server, id);
    }

    TempDir dir{"paste"};
    XServer server = require(XServer::start(), "Xvfb");
    AppHandle app;
    std::optional<Child> user_clipboard;
    std::optional<Child> user_selection;
    util::LogCapture log;
};

TEST_F(DesktopPaste, IntoATerminalTheTextArrivesAndBothSelectionsAreTheUsersAfterwards)
{
    const std::filesystem::path typed = dir.path() / "typed";
    // The terminal hands every byte it gets to cat at once, with nothing echoed.
    Child terminal = require(Child::start(Launch{
                                 .argv = {"xterm", "-title", "talvine-e2e-terminal", "-e", "sh", "-c",
                                          "stty -icanon -echo min 1; exec cat > " + typed.string()},
                                 .env = display_env(),
                                 .log = dir.path() / "xterm.log",
                             }),
                             "xterm");
    focus("talvine-e2e-terminal");

    const std::string text = "dictated into a terminal";
    inject_text(app, text);

    EXPECT_TRUE(eventually([&] { return read_all(typed) == text; }, start_timeout)) << "typed: " << read_all(typed);
    EXPECT_EQ(reads("clipboard"), "the user's clipboard");
    EXPECT_EQ(reads("primary"), "the user's selection");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DesktopPaste, IntoAGtkEntryTheTextArrivesAndBothSelectionsAreTheUsersAfterwards)
{
    const std::filesystem::path answer = dir.path() / "answer";
    Child entry =
        require(Child::start(Launch{
                    .argv = {"sh", "-c", "exec zenity --entry --title=talvine-e2e-entry > " + answer.string()},
                    .env = display_env(),
                    .log = dir.path() / "zenity.log",
                }),
                "zenity");
    focus("talvine-e2e-entry");

    const std::string text = "dictated into an entry: ünï 漢字";
    inject_text(app, text);
    // Return accepts the entry, and zenity prints what it holds.
    const Output enter = require(run({"xdotool", "key", "Return"}, display_env()), "xdotool key");
    ASSERT_EQ(enter.status, 0);
    ASSERT_EQ(require(entry.wait(start_timeout), "zenity's end"), 0) << log_tail(dir.path() / "zenity.log");

    EXPECT_EQ(read_all(answer), text + "\n");
    EXPECT_EQ(reads("clipboard"), "the user's clipboard");
    EXPECT_EQ(reads("primary"), "the user's selection");
    EXPECT_TRUE(log.lines().empty());
}

// A cloud service whose final text for the one dictation it serves comes `delay` after the stop.
std::unique_ptr<test::WsServer> cloud_saying(const std::string& text, std::chrono::milliseconds delay)
{
    test::WsScript script;
    script.stop_delay = delay;
    script.after_stop = {test::text_frame(R"({"t":"commit","turn":0,"text":")" + text + R"("})")};
    return test::WsServer::start(script);
}

class DesktopPasteOfDictations : public ::testing::Test {
protected:
    DesktopPasteOfDictations()
    {
        // Weak: the shell keeps the platform, which keeps the shortcuts, and their X connection
        // must close with the test, before its Xvfb stops.
        auto post_to_main = [shell = std::weak_ptr(memory.shell)](std::function<void()> job) {
            if (const auto live = shell.lock())
                live->run_on_main(std::move(job));
        };
        Platform desktop = *memory.app;
        desktop.shortcuts = require(
            X11Shortcuts::create(server.display(), std::move(post_to_main), util::system_clock()), "the shortcuts");
        desktop.keys = require(XTestInput::create(server.display(), util::system_clock()), "the key synthesis");
        desktop.pasteboard = require(X11Pasteboard::create(server.display(), util::system_clock(), media::png_codec()),
                                     "the pasteboard");
        app = std::make_shared<const Platform>(std::move(desktop));
    }

    ~DesktopPasteOfDictations() override
    {
        memory.shell->exit(0);
        if (runner.joinable())
            runner.join();
        (void)CURRENT_SESSION.replace(std::nullopt);
        (void)hotkeys::REGISTRY.replace({});
        auth::override_cloud_base(std::nullopt);
        auth::BEARER_CACHE.store(std::nullopt);
    }

    // The shell with AppState (no provider, so dictation goes to the cloud) and the hotkeys.
    void start()
    {
        store = require_store();
        platform::AppSpec spec;
        spec.context = config::run_inner({});
        spec.plugins = {global_shortcut_plugin()};
        spec.setup = [this](const AppHandle& handle) -> std::expected<void, std::string> {
            handle->shell->state().manage(
                std::make_shared<AppState>(AppState{.store = store,
                                                    .clipboard_paused = paused,
                                                    .registry = std::make_shared<extensions::Registry>(),
                                                    .db_was_reset = false}));
            hotkeys::register_at_startup(handle, *store);
            return create_tray_icon(handle);
        };
        runner =
            std::jthread([this, spec = std::move(spec)]() mutable { (void)memory.shell->run(std::move(spec), app); });
        ASSERT_TRUE(memory.shell->wait_until_running(start_timeout));
        ASSERT_TRUE(log.wait_for_line("[talvine/desktop] hotkey dictate = ", start_timeout)) << log.err();
        auth::BEARER_CACHE.store("tok");
    }

    std::shared_ptr<db::Store> require_store()
    {
        auto opened = world.open(dir.path() / "talvine.db");
        if (!opened)
            throw std::runtime_error("the store did not open");
        return *opened;
    }

    // A terminal with the keyboard focus that hands every byte it gets to cat at once.
    Child terminal()
    {
        Child child = require(Child::start(Launch{
                                  .argv = {"xterm", "-title", "talvine-e2e-dictation", "-e", "sh", "-c",
                                           "stty -icanon -echo min 1; exec cat > " + typed().string()},
                                  .env = server.session_env(),
                                  .log = dir.path() / "xterm.log",
                              }),
                              "xterm");
        const Output found =
            require(run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^talvine-e2e-dictation$"},
                        server.session_env(), start_timeout),
                    "xdotool search");
        if (found.status != 0)
            throw std::runtime_error("the terminal never showed");
        focus_window(server, found.out.substr(0, found.out.find('\n')));
        return child;
    }

    [[nodiscard]] std::filesystem::path typed() const { return dir.path() / "typed"; }

    util::LogCapture log;
    TempDir dir{"dictation-paste"};
    test::OpenWorld world;
    std::shared_ptr<db::Store> store;
    clipboard::PauseFlag paused = std::make_shared<std::atomic<bool>>(false);
    XServer server = require(XServer::start(), "Xvfb");
    memory::MemoryPlatform memory = memory::make_memory_platform({.data_dir = dir.path()});
    AppHandle app;
    std::jthread runner;
};

// The first text comes while the key is already down for the second dictation, which is held
// for 3 s: the first paste waits for the key to come up instead of giving up, and both texts
// reach the terminal in the order they were spoken.
TEST_F(DesktopPasteOfDictations, TwoDictationsCloseTogetherBothArriveInOrder)
{
    const auto first_cloud = cloud_saying("first dictation.", 500ms);
    const auto second_cloud = cloud_saying("second dictation.", 0ms);
    ASSERT_TRUE(first_cloud && second_cloud);
    start();
    Child xterm = terminal();
    const XClient keyboard = require(XClient::open(server.display()), "the keyboard");

    auth::override_cloud_base(first_cloud->base());
    keyboard.chord_down(modifier::alt, XK_d);
    ASSERT_TRUE(first_cloud->wait_for_messages(1, start_timeout)) << log.err();
    keyboard.chord_up(modifier::alt, XK_d);

    auth::override_cloud_base(second_cloud->base());
    std::this_thread::sleep_for(200ms);
    keyboard.chord_down(modifier::alt, XK_d);
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(second_cloud->wait_for_messages(1, start_timeout)) << log.err();
    std::this_thread::sleep_until(pressed + 3s);
    keyboard.chord_up(modifier::alt, XK_d);

    EXPECT_TRUE(eventually([&] { return read_all(typed()) == "first dictation.second dictation."; }, run_timeout))
        << "typed: " << read_all(typed());
    EXPECT_EQ(store->list_dictations(-1).value().size(), 2u);
    EXPECT_THAT(log.err(), Not(HasSubstr("paste keystroke failed")));
    // The clipboard monitor resumes once the last paste has put the user's clipboard back; by
    // then no paste holds the desktop any more, which must outlive them.
    EXPECT_TRUE(eventually([&] { return !paused->load(); }, run_timeout));
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e
