// A synthetic paste on a real X desktop: Shift+Insert into xterm, which pastes the PRIMARY
// selection, and into a GTK entry (zenity's), which pastes the clipboard. The text arrives in
// both, as typed text and not as ^V, and afterwards the clipboard and the selection hold the
// user's own values again.
#include "clipboard/paste.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/linux/input.h"
#include "platform/linux/pasteboard.h"
#include "servers.h"
#include "support/pulse_server.h"
#include "util/log.h"

namespace talvine::platform::linux_desktop::e2e {
namespace {

using clipboard::inject_text;
using tests::eventually;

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
        auto pasteboard = require(X11Pasteboard::create(server.display(), util::system_clock()), "the pasteboard");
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
        EXPECT_TRUE(eventually([&] { return reads(selection) == text; }, start_timeout)) << "xclip never served " << selection;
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
    Child entry = require(Child::start(Launch{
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

} // namespace
} // namespace talvine::platform::linux_desktop::e2e
