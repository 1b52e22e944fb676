// The talvine program itself on a desktop of the test's own (Xvfb, a session bus with an unlocked
// keyring, PulseAudio) and without one: it starts, opens its store, keeps its windows hidden and
// ends with status 0 on SIGTERM.
#include <signal.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "servers.h"
#include "support/pulse_server.h"
// Xlib last: its None and Bool macros would clash with names in the headers above.
#include "x_client.h"
#include "x_windows.h"

namespace talvine::platform::linux_desktop::e2e {
namespace {

using tests::eventually;

std::string read_all(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A home of its own for one run of the program: data, config, cache and runtime directories.
class ProgramHome {
public:
    ProgramHome()
    {
        std::filesystem::create_directories(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
    }

    [[nodiscard]] std::filesystem::path log() const { return m_dir.path() / "talvine.log"; }
    [[nodiscard]] std::filesystem::path runtime() const { return m_dir.path() / "runtime"; }
    [[nodiscard]] std::filesystem::path database() const { return m_dir.path() / "data" / "com.talvine.desktop" / "talvine.db"; }

    [[nodiscard]] Env env() const
    {
        return {
            {"HOME", m_dir.path().string()},
            {"XDG_DATA_HOME", (m_dir.path() / "data").string()},
            {"XDG_CONFIG_HOME", (m_dir.path() / "config").string()},
            {"XDG_CACHE_HOME", (m_dir.path() / "cache").string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
        };
    }

private:
    TempDir m_dir{"program"};
};

// Starts the program, waits for its store to open and answers the running child.
Child start_program(const ProgramHome& home, Env env)
{
    Env all = home.env();
    all.insert(all.end(), env.begin(), env.end());
    Child program = require(Child::start(Launch{.argv = {TALVINE_BINARY}, .env = std::move(all), .log = home.log(), .offline = true}), "talvine");
    const std::string opened = "[talvine/desktop] db opened at " + home.database().string() + "\n";
    if (!eventually([&] { return read_all(home.log()).find(opened) != std::string::npos; }, run_timeout))
        throw std::runtime_error("the store never opened: " + log_tail(home.log()));
    return program;
}

int stop_with_sigterm(Child& program)
{
    kill(program.pid(), SIGTERM);
    return require(program.wait(run_timeout), "talvine's end");
}

TEST(Program, OnADesktopItStartsWithBothWindowsHiddenAndEndsOnSigterm)
{
    const XServer server = require(XServer::start(), "Xvfb");
    const Keyring keyring = require(Keyring::start(), "gnome-keyring");
    const auto pulse = require(tests::PulseServer::start("talvine_e2e"), "PulseAudio");
    const ProgramHome home;
    Child program = start_program(home, {{"DISPLAY", server.display()}, {"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});

    const XClient x = require(XClient::open(server.display()), "an X client");
    auto windows = [&] {
        std::map<std::string, bool> mapped;
        for (const TopLevel& window : top_levels(x.display()))
            if (window.role == "main" || window.role == "overlay")
                mapped[window.role] = window.mapped;
        return mapped;
    };
    const std::map<std::string, bool> hidden = {{"main", false}, {"overlay", false}};
    EXPECT_TRUE(eventually([&] { return windows() == hidden; }, run_timeout)) << "windows: " << windows().size();

    EXPECT_EQ(stop_with_sigterm(program), 0) << log_tail(home.log());
    const std::string log = read_all(home.log());
    EXPECT_EQ(log.find("no display"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(home.database()));
}

TEST(Program, WithoutADisplayItSaysSoOnceAndRunsHeadless)
{
    const ProgramHome home;
    Child program = start_program(home, {{"DISPLAY", ""}});
    EXPECT_EQ(stop_with_sigterm(program), 0) << log_tail(home.log());

    const std::string log = read_all(home.log());
    const std::string line = "[talvine/desktop] no display: running --headless\n";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("no display"), first + line.find("no display"));
    EXPECT_EQ(log.find("no display", first + line.size()), std::string::npos);
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e
