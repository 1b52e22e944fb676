// Pastes on the real X11 clipboard under Xvfb while an owner of the test's own, playing a password
// manager, holds a password it marks secret in the clipboard or the selection. Once a paste has
// taken the selection over, the manager's clear timeout no longer clears it; so the password is not
// put back (it would stay for good), and no clipboard manager is handed it at exit. Ordinary text
// comes back and is handed over as before. The same holds with the real KeePassXC.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clipboard/paste.h"
#include "clipboard_owner.h"
#include "media/media.h"
#include "platform/linux/pasteboard.h"
#include "platform/memory/platform.h"
#include "support/pulse_server.h"
#include "tests/e2e/desktop/clipboard_manager.h"
#include "tests/e2e/desktop/servers.h"
#include "util/log.h"

namespace talvine::clipboard {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using platform::linux_desktop::X11Pasteboard;
using platform::linux_desktop::e2e::Child;
using platform::linux_desktop::e2e::ClipboardManager;
using platform::linux_desktop::e2e::Launch;
using platform::linux_desktop::e2e::require;
using platform::linux_desktop::e2e::start_timeout;
using platform::linux_desktop::e2e::XServer;
using test::ClipboardOwner;
using test::password_offer;

constexpr const char* nothing = "<nothing>";
const std::string history_row = "a history row";

class DesktopSecretTest : public ::testing::Test {
protected:
    DesktopSecretTest()
    {
        platform::Platform desktop;
        desktop.pasteboard = pasteboard;
        desktop.keys = memory.keys;
        app = std::make_shared<const platform::Platform>(std::move(desktop));
    }

    // What another program reading the selection (xclip, as a clipboard history would) gets as text.
    [[nodiscard]] std::string reads(const std::string& selection) const
    {
        auto output = platform::linux_desktop::e2e::run(
            {"xclip", "-selection", selection, "-o", "-t", "text/plain;charset=utf-8"},
            {{"DISPLAY", server.display()}});
        return output && output->status == 0 ? output->out : std::string(nothing);
    }

    // A history row pasted, the way the paste command's thread does it.
    void paste_a_history_row() const { paste_text_thread(app, history_row, std::make_shared<std::atomic<bool>>()); }

    XServer server = require(XServer::start(), "Xvfb");
    std::shared_ptr<X11Pasteboard> pasteboard =
        require(X11Pasteboard::create(server.display(), util::system_clock(), media::png_codec()), "the pasteboard");
    platform::memory::MemoryPlatform memory = platform::memory::make_memory_platform({});
    platform::AppHandle app;
};

TEST_F(DesktopSecretTest, APasswordMarkedSecretIsNotPutBackSoItDoesNotOutliveTheManagersClear)
{
    struct Case {
        std::string name;
        std::string selection;
        std::optional<std::string> hint;
        // What the selection holds after the paste, and still once the manager's timeout ran out;
        // none for the password itself.
        std::optional<std::string> after;
    };
    const std::vector<Case> cases{
        // The pasted text stays, as when the clipboard held no text.
        {"clipboard, marked secret", "clipboard", "secret", history_row},
        {"clipboard, no hint", "clipboard", std::nullopt, std::nullopt},
        {"clipboard, a hint of another value", "clipboard", "public", std::nullopt},
        // The paste's own selection is given up, as when nothing was selected.
        {"selection, marked secret", "primary", "secret", nothing},
        {"selection, no hint", "primary", std::nullopt, std::nullopt},
    };
    util::LogCapture console;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string password = "correct horse, " + c.name;
        const auto owner = require(ClipboardOwner::start(server.display(), password_offer(password, c.hint),
                                                         c.selection == "primary" ? "PRIMARY" : "CLIPBOARD"),
                                   "the password manager");
        ASSERT_EQ(reads(c.selection), password);

        paste_a_history_row();
        const std::string expected = c.after.value_or(password);
        EXPECT_EQ(reads(c.selection), expected);
        // The paste took the selection over: the manager's clear leaves it as it is.
        EXPECT_EQ(owner->clear_if_still_owner(), false);
        EXPECT_EQ(reads(c.selection), expected);
    }
    EXPECT_THAT(console.out() + console.err(), Not(HasSubstr("horse")));
}

TEST_F(DesktopSecretTest, AtExitAClipboardManagerIsNotHandedAPasswordMarkedSecret)
{
    struct Case {
        std::string name;
        std::optional<std::string> hint;
        bool secret;
    };
    const std::vector<Case> cases{
        {"marked secret", "secret", true},
        {"no hint", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = require(ClipboardManager::start(server.display()), "the clipboard manager");
        const std::string password = "correct horse, " + c.name;
        auto owner =
            require(ClipboardOwner::start(server.display(), password_offer(password, c.hint)), "the password manager");
        paste_a_history_row();
        pasteboard->hand_over_at_exit();

        const std::map<std::string, std::string> saved = manager->saved();
        EXPECT_EQ(manager->save_requests(), 1);
        for (const auto& [target, bytes] : saved)
            EXPECT_TRUE(!c.secret || !bytes.contains("horse")) << "the password was saved as " << target;
        EXPECT_EQ(saved.contains("UTF8_STRING") ? saved.at("UTF8_STRING") : nothing, c.secret ? history_row : password);
        owner.reset();
        manager.reset();
    }
}

// KeePassXC from Debian, with a database of one entry and its clipboard cleared after a few seconds,
// in a home of its own.
class KeePassXc {
public:
    static constexpr std::string_view password = "hunter2, kept in KeePassXC";
    // Long enough that the paste has begun before it runs out, however loaded the machine.
    static constexpr auto clear_timeout = 5s;

    KeePassXc(const XServer& server, const std::filesystem::path& home)
        : m_server(server)
        , m_home(home)
    {
    }

    // Opens the database in KeePassXC and waits for its window.
    void start()
    {
        const std::filesystem::path database = m_home / "passwords.kdbx";
        const std::string db_password = "the database's own password";
        expect_ran({"keepassxc-cli", "db-create", "-q", "-p", "-t", "100", database.string()},
                   db_password + "\n" + db_password + "\n");
        expect_ran({"keepassxc-cli", "add", "-q", "-u", "alice", "-p", database.string(), "login"},
                   db_password + "\n" + std::string(password) + "\n");
        const std::filesystem::path config = m_home / "keepassxc.ini";
        std::ofstream(config) << "[General]\nConfigVersion=2\nUpdateCheckMessageShown=true\nSingleInstance=false\n"
                                 "[GUI]\nCheckForUpdates=false\nShowTrayIcon=false\n"
                                 "[Security]\nClearClipboard=true\nClearClipboardTimeout="
                              << std::chrono::seconds(clear_timeout).count() << "\nLockDatabaseIdle=false\n";
        m_program.emplace(require(Child::start(Launch{
                                      .argv = {"keepassxc", "--pw-stdin", "--config", config.string(), "--localconfig",
                                               (m_home / "local.ini").string(), database.string()},
                                      .env = env(),
                                      .input = db_password + "\n",
                                      .log = m_home / "keepassxc.log",
                                      .offline = true,
                                  }),
                                  "keepassxc"));
        const auto found = require(platform::linux_desktop::e2e::run({"xdotool", "search", "--sync", "--onlyvisible",
                                                                      "--name", "^passwords.kdbx - KeePassXC$"},
                                                                     env(), start_timeout),
                                   "xdotool search");
        ASSERT_EQ(found.status, 0) << "KeePassXC showed no unlocked database";
        m_window = found.out.substr(0, found.out.find('\n'));
    }

    // The user copies the selected entry's password with Ctrl+C in KeePassXC's window.
    void copy_password() const
    {
        platform::linux_desktop::e2e::focus_window(m_server, m_window);
        expect_ran({"xdotool", "key", "ctrl+c"}, {});
    }

private:
    [[nodiscard]] platform::linux_desktop::e2e::Env env() const
    {
        platform::linux_desktop::e2e::Env all = m_server.session_env();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"})
            all.emplace_back(name, m_home.string());
        return all;
    }

    // Runs the program to its end with input on its standard input.
    void expect_ran(std::vector<std::string> argv, std::string input) const
    {
        const std::string what = argv.front() + " " + argv[1];
        Child child = require(Child::start(Launch{.argv = std::move(argv),
                                                  .env = env(),
                                                  .input = std::move(input),
                                                  .log = m_home / "keepassxc-cli.log"}),
                              what);
        EXPECT_EQ(child.wait(start_timeout), 0) << what;
    }

    const XServer& m_server;
    const std::filesystem::path m_home;
    std::optional<Child> m_program;
    std::string m_window;
};

// A history row pasted while the password KeePassXC copied is on the clipboard, and its clear
// timeout running out after the paste or while the paste holds the clipboard: from the paste on no
// program reading the clipboard gets the password, and after the timeout neither.
TEST_F(DesktopSecretTest, APasswordCopiedInKeePassXcIsGoneFromThePasteOnAndAfterItsTimeout)
{
    const auto installed = platform::linux_desktop::e2e::run({"sh", "-c", "command -v keepassxc keepassxc-cli"});
    if (!installed || installed->status != 0)
        GTEST_SKIP() << "keepassxc is not installed (scripts/bootstrap installs it)";
    struct Case {
        std::string name;
        bool timeout_during_paste;
    };
    const std::vector<Case> cases{
        {"the timeout runs out after the paste", false},
        {"the timeout runs out while the paste holds the clipboard", true},
    };
    const platform::linux_desktop::e2e::TempDir home("keepassxc");
    KeePassXc keepassxc(server, home.path());
    ASSERT_NO_FATAL_FAILURE(keepassxc.start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto holds_password = [&] {
            const auto read = pasteboard->read_text();
            return read && *read && (*read)->text == KeePassXc::password && (*read)->mark == platform::TextMark::Secret;
        };
        // A key pressed before KeePassXC's entry list takes the focus is lost: it is pressed again.
        auto copied = std::chrono::steady_clock::now();
        bool on_clipboard = false;
        for (int press = 0; press < 15 && !on_clipboard; ++press) {
            copied = std::chrono::steady_clock::now();
            keepassxc.copy_password();
            on_clipboard = test::eventually(holds_password, 2s);
        }
        ASSERT_TRUE(on_clipboard) << "KeePassXC's password never reached the clipboard with its mark";
        const auto past_timeout = copied + KeePassXc::clear_timeout + 1s;
        // The focused application reads the clipboard while KeePassXC's timer runs out.
        memory.keys->on_paste([past_timeout, during = c.timeout_during_paste] {
            if (during)
                std::this_thread::sleep_until(past_timeout);
        });
        paste_a_history_row();
        EXPECT_THAT(reads("clipboard"), Not(HasSubstr("hunter2")));
        // Nothing tells when KeePassXC's timer has run: the time itself passes.
        std::this_thread::sleep_until(past_timeout);
        EXPECT_THAT(reads("clipboard"), Not(HasSubstr("hunter2")));
    }
}

} // namespace
} // namespace talvine::clipboard
