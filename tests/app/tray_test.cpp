// The tray menu and the global hotkeys on the memory platform: the shell's loop runs on a thread of
// its own with start-up's hotkey and tray steps, the user is played through the memory shortcuts
// and tray, and the read-aloud commands are read off a channel installed as the engine.
#include "app/tray_menu_and_hotkeys.h"

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "auth/auth.h"
#include "db/store_fixture.h"
#include "hotkeys/hotkeys.h"
#include "platform/events.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "tts/reading/engine.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine {
namespace {

using namespace std::chrono_literals;
using hotkeys::Action;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Upper bound for waits on other threads. The polling waits end as soon as their condition holds,
// so the length is only felt when a test fails.
constexpr auto patience = 20s;

// Which read-aloud command arrived, by its position in tts::Cmd.
enum class Sent { ReadSelection, Speak, Toggle, Stop, SetSpeed, SetVoice };

struct Entry {
    std::string id;
    std::string text;
    friend bool operator==(const Entry&, const Entry&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << e.id << " \"" << e.text << '"'; }
};

// Flattens a menu into comparable pairs. Whatever is not a MenuItem becomes {"-", ""}, so
// separators are checked by position, and a disabled item fails the test here without ending the
// walk.
std::vector<Entry> entries(const platform::Menu& menu)
{
    std::vector<Entry> out;
    for (const platform::MenuEntry& entry : menu.entries) {
        if (const auto* item = std::get_if<platform::MenuItem>(&entry)) {
            EXPECT_TRUE(item->enabled) << item->id;
            out.push_back({item->id, item->text});
        } else {
            out.push_back({"-", ""});
        }
    }
    return out;
}

// The whole expected menu, in order. Only the sixth of the eight entries, the account item,
// depends on the signed-in state.
std::vector<Entry> menu_with(Entry account)
{
    // clang-format off
    return {{"open", "Open Talvine (\u2325V)"}, {"-", ""}, {"read", "Read selection (\u2325R)"},
            {"stop_reading", "Stop reading (\u2325X)"}, {"-", ""}, std::move(account), {"-", ""},
            {"quit", "Quit Talvine"}};
    // clang-format on
}
const Entry signed_out_item{"sign_in", "Sign in to Talvine"};
const Entry signed_in_item{"sign_out", "Sign out"};

// The hotkey and tray steps of start-up, as the setup step runs them.
std::expected<void, std::string> hotkey_and_tray_steps(const platform::AppHandle& app, db::Store& store)
{
    // Nothing from the hotkey step is returned, so only a failure to create the tray icon can make
    // this setup step fail.
    hotkeys::register_at_startup(app, store);
    return create_tray_icon(app);
}

class TrayAndHotkeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)hotkeys::REGISTRY.replace({});
        // The registry, the token cache and the engine are globals that outlive a fixture, so each
        // test resets them before it starts.
        auth::BEARER_CACHE.store(std::nullopt);
        (void)TTS_ENGINE.replace(tts::Engine{tts_channel.sender});
    }

    void TearDown() override
    {
        // The loop blocks its thread until it is told to exit, so this has to come before the
        // join. The globals are reset after the join, when no handler on the loop thread can still
        // be using them.
        memory.shell->exit(0);
        if (runner.joinable())
            runner.join();
        (void)TTS_ENGINE.replace(std::nullopt);
        (void)hotkeys::REGISTRY.replace({});
        auth::override_cloud_base(std::nullopt);
    }

    // Opens the store and runs the shell on the runner thread. Injected refusals, log captures and
    // the starting token have to be in place before this call, because the setup step already
    // registers the hotkeys and builds the menu.
    void start()
    {
        auto opened = world.open(dir.path() / "talvine.db");
        ASSERT_OK(opened);
        store = *opened;
        platform::AppSpec spec;
        spec.context = config::run_inner({});
        spec.plugins = {global_shortcut_plugin()};
        // Runs on the loop's thread and reaches into the fixture through this, which is sound
        // because TearDown joins that thread before the members go.
        spec.setup = [this](const platform::AppHandle& app) { return hotkey_and_tray_steps(app, *store); };
        // The lambda is mutable because it moves its captured spec into run; in a const lambda the
        // move would fall back to a copy.
        runner = std::jthread([this, spec = std::move(spec)]() mutable {
            auto ran = memory.shell->run(std::move(spec), memory.app);
            // A failed run gives -1, which keeps it apart from the zero of a normal quit.
            status = ran ? *ran : -1;
        });
        ASSERT_TRUE(memory.shell->wait_until_running(patience));
    }

    // Everything posted to the main thread before this call has been handled when it returns.
    void settle()
    {
        // An empty task waits its turn behind the earlier ones. It covers main-thread work only,
        // so the sign-in and sign-out tests also wait for an event or a log line.
        platform::run_on_main_sync(*memory.shell, [] {});
    }

    // Knows the default bindings only; a rebound hotkey has to be pressed through to_shortcut with
    // its new keys.
    static platform::Shortcut chord(Action action)
    {
        const hotkeys::Binding binding = hotkeys::default_binding(action);
        return hotkeys::to_shortcut(binding.modifiers, binding.code);
    }
    void press(Action action)
    {
        // The press reports false for a chord that is not registered, so this also checks that
        // start-up registered the action's default.
        ASSERT_TRUE(memory.shortcuts->press(chord(action)));
        settle();
    }
    void release(Action action)
    {
        ASSERT_TRUE(memory.shortcuts->release(chord(action)));
        settle();
    }
    void click(const std::string& id)
    {
        ASSERT_TRUE(memory.shell->click_tray_item(id)) << id;
        settle();
    }

    // Drains the channel without blocking, so a second call returns only what came after the
    // first. Commands are certain to be there only once settle() has returned, which press,
    // release and click see to.
    std::vector<Sent> sent()
    {
        std::vector<Sent> out;
        while (auto cmd = tts_channel.receiver.try_recv())
            out.push_back(static_cast<Sent>(cmd->index()));
        return out;
    }

    bool main_visible() const { return memory.shell->window("main")->visible; }
    // Dereferences the tray, so it may be called only once start() has created the icon.
    std::vector<Entry> menu() const { return entries(memory.shell->tray(tray_icon_id)->menu); }

    // Payloads of the auth events since the shell was made, oldest first. Nothing is consumed, so
    // repeated calls return the earlier events again.
    std::vector<nlohmann::ordered_json> auth_events() const
    {
        std::vector<nlohmann::ordered_json> out;
        for (const auto& emitted : memory.shell->emitted()) {
            if (emitted.event == platform::events::auth_changed)
                out.push_back(emitted.payload);
        }
        return out;
    }
    // Polls until the first auth event is there. One that was emitted before the call counts too,
    // so this cannot be used to wait for a second event.
    bool wait_for_auth_event()
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (auth_events().empty()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    test::TempDir dir;
    test::OpenWorld world;
    std::shared_ptr<db::Store> store;
    // Initialised from dir, so dir has to stay declared above it.
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({.data_dir = dir.path()});
    // The engine's channel; the test reads what the handlers posted.
    util::Channel<tts::Cmd> tts_channel = util::channel<tts::Cmd>();
    // Declared after the platform, the store and the channel, so that its joining destructor runs
    // before they are destroyed.
    std::jthread runner;
    int status = -1;
};

TEST_F(TrayAndHotkeys, StartUpShowsTheTrayWithTheTemplateIconAndTheSignedOutMenu)
{
    start();
    const auto tray = memory.shell->tray(tray_icon_id);
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->icon.width, 72u);
    EXPECT_EQ(tray->icon.height, 88u);
    // Four bytes a pixel: 72 * 88 * 4 = 25344.
    EXPECT_EQ(tray->icon.rgba.size(), 72u * 88u * 4u);
    EXPECT_TRUE(tray->icon_as_template);
    EXPECT_TRUE(tray->menu_on_left_click);
    EXPECT_THAT(menu(), ::testing::ElementsAreArray(menu_with(signed_out_item)));
}

TEST_F(TrayAndHotkeys, TheMenuFollowsTheSignedInState)
{
    // The loop is not started here: build_tray_menu is called directly and picks the account item
    // from the process-wide cache.
    auth::BEARER_CACHE.store("token-1");
    EXPECT_THAT(entries(build_tray_menu(memory.app)), ::testing::ElementsAreArray(menu_with(signed_in_item)));
    auth::BEARER_CACHE.store(std::nullopt);
    EXPECT_THAT(entries(build_tray_menu(memory.app)), ::testing::ElementsAreArray(menu_with(signed_out_item)));

    // No icon yet: a refresh does nothing.
    refresh_tray_menu(memory.app);
    EXPECT_EQ(memory.journal->count("shell.set_tray_menu"), 0u);
}

TEST_F(TrayAndHotkeys, HotkeysToggleThePanelAndDriveReadAloudOnPressOnly)
{
    start();
    // The first press shows the panel and the second hides it. The checks after each release would
    // catch a handler that toggled on both edges.
    press(Action::Popup);
    EXPECT_TRUE(main_visible());
    release(Action::Popup);
    EXPECT_TRUE(main_visible());
    press(Action::Popup);
    EXPECT_FALSE(main_visible());
    release(Action::Popup);
    EXPECT_FALSE(main_visible());

    press(Action::Read);
    release(Action::Read);
    press(Action::Stop);
    release(Action::Stop);
    press(Action::Dictate);
    release(Action::Dictate);
    // Six key events leave two commands: the releases add none, and Dictate posts nothing to this
    // channel.
    EXPECT_THAT(sent(), ElementsAre(Sent::Toggle, Sent::Stop));
    EXPECT_FALSE(main_visible());
}

TEST_F(TrayAndHotkeys, TrayItemsReadStopAndOpen)
{
    start();
    click("read");
    click("stop_reading");
    // The tray's read item sends ReadSelection, whereas the Read hotkey sends Toggle.
    EXPECT_THAT(sent(), ElementsAre(Sent::ReadSelection, Sent::Stop));

    click("open");
    EXPECT_TRUE(main_visible());
    const auto emitted = memory.shell->emitted();
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back().event, platform::events::window_shown);

    // Hands the handler an id that is in no menu entry. The call returns after the handler has
    // run, so the empty channel below is conclusive.
    platform::run_on_main_sync(*memory.shell, [&] { on_tray_menu_event(memory.app, "no_such_item"); });
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_TRUE(main_visible());
}

TEST_F(TrayAndHotkeys, QuitEndsTheLoopWithStatusZero)
{
    start();
    click("read");
    // Not click(), whose settle() needs a loop that is still there to run its task.
    ASSERT_TRUE(memory.shell->click_tray_item("quit"));
    // The join makes the runner's write to status visible here. It also leaves the thread
    // unjoinable, so TearDown skips its own join.
    runner.join();
    EXPECT_EQ(status, 0);
}

TEST_F(TrayAndHotkeys, ADefaultHeldElsewhereLeavesTheOthersWorkingAndCanBeRebound)
{
    // Has to precede start(), since the refusal is met while start-up registers the defaults.
    memory.shortcuts->refuse(chord(Action::Read), "BadAccess (attempt to access private resource denied)");
    util::LogCapture log;
    start();
    EXPECT_THAT(log.err(), HasSubstr("[talvine/desktop] hotkey register failed: register \u2325R: BadAccess"));
    // The binding is still logged although its registration was refused.
    EXPECT_THAT(log.out(), HasSubstr("[talvine/desktop] hotkey read = \u2325R\n"));
    EXPECT_TRUE(memory.shell->tray(tray_icon_id));

    EXPECT_FALSE(memory.shortcuts->press(chord(Action::Read)));
    press(Action::Stop);
    press(Action::Popup);
    EXPECT_TRUE(main_visible());
    EXPECT_THAT(sent(), ElementsAre(Sent::Stop));

    // Rebinding has to work for an action that holds no registered shortcut, as its default was
    // refused.
    const auto rebound = hotkeys::rebind(memory.app, Action::Read, hotkeys::modifier::alt, 35);
    ASSERT_OK(rebound);
    ASSERT_TRUE(memory.shortcuts->press(hotkeys::to_shortcut(hotkeys::modifier::alt, 35)));
    settle();
    EXPECT_THAT(sent(), ElementsAre(Sent::Toggle));
}

TEST_F(TrayAndHotkeys, SignOutClearsTheTokenThenRefreshesTheMenuAndTellsThePages)
{
    // Both places are filled, as after an earlier sign-in, so that the test can see the keychain
    // item go as well as the cached token.
    ASSERT_OK(memory.keychain->set(auth::keychain_service, auth::keychain_account, "token-1"));
    auth::BEARER_CACHE.store("token-1");
    start();
    ASSERT_THAT(menu(), ::testing::ElementsAreArray(menu_with(signed_in_item)));

    click("sign_out");
    ASSERT_TRUE(wait_for_auth_event());
    EXPECT_THAT(auth_events(), ElementsAre(false));
    // No settle() is needed: the menu is refreshed before the event is emitted, so whoever sees
    // the event finds the new menu.
    EXPECT_THAT(menu(), ::testing::ElementsAreArray(menu_with(signed_out_item)));
    // The outer dereference unwraps the keychain's result; the comparison is with the optional
    // inside, where nullopt means that there is no item.
    EXPECT_EQ(*memory.keychain->get(auth::keychain_service, auth::keychain_account), std::nullopt);
}

TEST_F(TrayAndHotkeys, AFailedSignOutKeepsTheMenuAndSaysNothingToThePages)
{
    auth::BEARER_CACHE.store("token-1");
    memory.journal->fail_keychain("keychain.remove", platform::KeychainErrorKind::Locked, "collection is locked");
    util::LogCapture log;
    start();
    click("sign_out");
    // A failed sign-out emits no event, so the log line is the only sign that the attempt is over.
    ASSERT_TRUE(log.wait_for_line("sign-out failed", patience));
    EXPECT_THAT(log.err(), HasSubstr("[talvine/desktop] sign-out failed: keyring: collection is locked\n"));
    // Lets anything the failed attempt may have posted to the main thread run before the checks
    // that nothing changed.
    settle();
    EXPECT_THAT(auth_events(), IsEmpty());
    EXPECT_THAT(menu(), ::testing::ElementsAreArray(menu_with(signed_in_item)));
    EXPECT_EQ(auth::current_bearer(*memory.app), "token-1");
}

TEST_F(TrayAndHotkeys, AFailedTraySignInStillRefreshesAndReportsTheState)
{
    memory.journal->fail("browser.open", "no browser");
    util::LogCapture log;
    start();
    click("sign_in");
    ASSERT_TRUE(wait_for_auth_event());
    EXPECT_THAT(log.err(), HasSubstr("[talvine/desktop] sign-in failed: browser: no browser\n"));
    // Unlike a failed sign-out, a failed sign-in does emit the event, carrying the unchanged
    // signed-out state.
    EXPECT_THAT(auth_events(), ElementsAre(false));
    // The menu reads the same before and after, so comparing its entries cannot show a refresh;
    // the journal is searched for the call instead.
    EXPECT_GE(memory.journal->count("shell.set_tray_menu"), 1u);
    EXPECT_THAT(menu(), ::testing::ElementsAreArray(menu_with(signed_out_item)));
}

// The bridge page played by a fake browser: it calls the loopback listener back with a token and
// the state it was given.
void call_back_with_token(const std::string& bridge_url, const std::string& token)
{
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    // The port and the state must be the last two parameters. A URL ending in
    // desktop_port=5123&desktop_state=ab12 leads to a request to port 5123 for
    // /callback?token=fresh-token&state=ab12.
    static const std::regex pattern(R"(desktop_port=([0-9]+)&desktop_state=([0-9a-f]+)$)");
    std::smatch match;
    // Gives up quietly, as do the socket errors below; the test then fails when no auth event
    // arrives.
    if (!std::regex_search(bridge_url, match, pattern))
        return;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(std::stoi(match[1]))}, ec);
    if (ec)
        return;
    http::request<http::empty_body> request{http::verb::get, "/callback?token=" + token + "&state=" + match[2].str(),
                                            11};
    request.set(http::field::host, "127.0.0.1:" + match[1].str());
    http::write(socket, request, ec);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // Waits for the listener's answer, so the socket is not closed while the listener is still
    // replying.
    http::read(socket, buffer, response, ec);
}

TEST_F(TrayAndHotkeys, ASignInFromTheTrayShowsSignOutAndTellsThePages)
{
    auth::override_cloud_base("https://cloud.test/");
    // Takes the place of the real browser, so the whole exchange stays on the loopback interface.
    memory.browser->on_open([](const std::string& url) { call_back_with_token(url, "fresh-token"); });
    start();
    click("sign_in");
    ASSERT_TRUE(wait_for_auth_event());
    EXPECT_THAT(auth_events(), ElementsAre(true));
    EXPECT_THAT(menu(), ::testing::ElementsAreArray(menu_with(signed_in_item)));
    EXPECT_EQ(*memory.keychain->get(auth::keychain_service, auth::keychain_account), "fresh-token");
}

// notify_auth_changed reaches the tray through APP_HANDLE, which is set once per process.
TEST_F(TrayAndHotkeys, ARejectedTokenRefreshesTheMenuBeforeTellingThePages)
{
    ASSERT_TRUE(APP_HANDLE.set(memory.app)) << "needs a process of its own";
    auth::BEARER_CACHE.store("token-1");
    start();
    ASSERT_THAT(menu(), ::testing::ElementsAreArray(menu_with(signed_in_item)));

    // From a synthesis thread, as a 401 answer arrives.
    std::thread([&] { auth::invalidate_token(*memory.app); }).join();
    EXPECT_THAT(auth_events(), ElementsAre(false));
    EXPECT_THAT(menu(), ::testing::ElementsAreArray(menu_with(signed_out_item)));
    const auto calls = memory.journal->calls();
    const auto set_menu = std::ranges::find(calls, "shell.set_tray_menu");
    const auto emit = std::ranges::find(calls, "shell.emit");
    // Compares the positions of the first call of each kind. A missing menu call would give the
    // end position and fail the comparison too.
    EXPECT_LT(set_menu - calls.begin(), emit - calls.begin());
}

} // namespace
} // namespace talvine
