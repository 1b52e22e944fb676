// The browser through a stand-in xdg-open on PATH that records its arguments, signal mask,
// descriptors and core limit, the process kept out of core dumps, and the kernel's random source
// filling more than one getrandom call gives.
#include "platform/linux/system.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "servers.h"
#include "support/expected.h"

namespace talvine::platform::linux_desktop::e2e {
namespace {

// Puts a fake xdg-open first on PATH for the test's life; it writes the signals it has blocked
// and each descriptor it holds with what it leads to, its core limit, then each argument on a line.
class FakeXdgOpen {
public:
    FakeXdgOpen()
        : m_old_path(std::getenv("PATH") ? std::getenv("PATH") : "")
    {
        const std::filesystem::path script = m_dir.path() / "xdg-open";
        const std::string state = (m_dir.path() / "state").string();
        // The mask is read by the shell's own builtins: a child such as grep would read it while
        // the shell is inside fork, where dash blocks every signal for a moment.
        std::ofstream(script) << "#!/bin/sh\n{ while read -r line; do case \"$line\" in SigBlk*) printf '%s\\n' "
                                 "\"$line\";; esac; done < /proc/$$/status; for f in /proc/$$/fd/*; do "
                              << "printf '%s %s\\n' \"${f##*/}\" \"$(readlink \"$f\")\"; done; } > \"" << state
                              << "\"\n"
                              << "while read -r line; do case \"$line\" in 'Max core file size'*) printf '%s\\n' "
                                 "\"$line\";; esac; done < /proc/$$/limits > \""
                              << (m_dir.path() / "core").string() << "\"\n"
                              << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << record().string()
                              << ".part\"\nmv \"" << record().string() << ".part\" \"" << record().string() << "\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        setenv("PATH", (m_dir.path().string() + ":" + m_old_path).c_str(), 1);
    }
    ~FakeXdgOpen() { setenv("PATH", m_old_path.c_str(), 1); }
    FakeXdgOpen(const FakeXdgOpen&) = delete;
    FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

    [[nodiscard]] std::filesystem::path record() const { return m_dir.path() / "arguments"; }
    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir.path(); }

    // The arguments it was started with, once it has run.
    [[nodiscard]] std::optional<std::string> arguments() const
    {
        const auto deadline = std::chrono::steady_clock::now() + start_timeout;
        while (!std::filesystem::exists(record())) {
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        std::ifstream in(record());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Its line of /proc/self/limits for the core size; call once arguments() has answered.
    [[nodiscard]] std::string core_limit() const
    {
        std::ifstream in(m_dir.path() / "core");
        std::string line;
        std::getline(in, line);
        return line;
    }

    // What it found of its own process; call once arguments() has answered.
    [[nodiscard]] std::string state() const
    {
        std::ifstream in(m_dir.path() / "state");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    TempDir m_dir{"browser"};
    std::string m_old_path;
};

TEST(XdgBrowserTest, AWebAddressReachesXdgOpenAsOneArgumentNeverThroughAShell)
{
    const FakeXdgOpen xdg_open;
    const auto browser = require(XdgBrowser::create(), "the browser");
    const std::filesystem::path marker = xdg_open.dir() / "shell-ran";
    const std::string url = "https://example.test/a b?q=$(touch " + marker.string() + ")&x=`id`;echo 'hi'|cat";

    const auto opened = browser->open(url);
    ASSERT_OK(opened);
    EXPECT_EQ(xdg_open.arguments(), url + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(XdgBrowserTest, OnlyHttpAndHttpsAreOpened)
{
    const FakeXdgOpen xdg_open;
    const auto browser = require(XdgBrowser::create(), "the browser");
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.test/", "", "-h",
                                "httpx://example.test", "http:/example.test", " https://example.test"}) {
        EXPECT_FALSE(browser->open(refused).has_value()) << refused;
    }
    for (const std::string accepted : {"http://127.0.0.1:8080/cb", "HTTPS://Example.test/"}) {
        std::filesystem::remove(xdg_open.record());
        EXPECT_OK(browser->open(accepted)) << accepted;
        EXPECT_EQ(xdg_open.arguments(), accepted + "\n");
    }
}

// The program blocks SIGINT and SIGTERM for its signal watcher and holds sockets, the sign-in
// listener among them: the browser must get neither.
TEST(XdgBrowserTest, XdgOpenStartsWithNoSignalBlockedAndOnlyTheStandardDescriptors)
{
    const FakeXdgOpen xdg_open;
    const auto browser = require(XdgBrowser::create(), "the browser");
    // Opened without close-on-exec, as a library's descriptor may be.
    const std::filesystem::path held = xdg_open.dir() / "held";
    std::ofstream(held).put('x');
    const int inheritable = ::open(held.c_str(), O_RDONLY);
    ASSERT_GE(inheritable, 3);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    const auto opened = browser->open("https://example.test/");
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(inheritable);
    ASSERT_OK(opened);
    ASSERT_TRUE(xdg_open.arguments().has_value());

    std::istringstream state(xdg_open.state());
    std::string blocked;
    std::getline(state, blocked);
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
    std::map<int, std::string> descriptors;
    for (std::string line; std::getline(state, line);) {
        const std::size_t space = line.find(' ');
        descriptors[std::stoi(line.substr(0, space))] = line.substr(space + 1);
    }
    for (const int standard : {0, 1, 2})
        EXPECT_TRUE(descriptors.contains(standard)) << standard;
    for (const auto& [fd, target] : descriptors)
        EXPECT_NE(target, held.string()) << fd;
}

TEST(XdgBrowserTest, NoXdgOpenIsAnError)
{
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const TempDir empty("no-xdg-open");
    setenv("PATH", empty.path().c_str(), 1);
    const auto browser = require(XdgBrowser::create(), "the browser");
    const auto opened = browser->open("https://example.test/");
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("xdg-open"), std::string::npos) << opened.error();
}

// In a process of its own (the death test's), which the change would otherwise outlast: the
// program dumps no core and is not dumpable, and the browser it starts has the core limit back.
// Returns the child's exit code, so the fake's folder is gone before the child ends.
int keep_out_and_start_the_browser()
{
    const FakeXdgOpen xdg_open;
    const rlimit started{4 * 1024 * 1024, RLIM_INFINITY};
    if (setrlimit(RLIMIT_CORE, &started) != 0 || !keep_out_of_core_dumps())
        return 2;
    rlimit now{};
    getrlimit(RLIMIT_CORE, &now);
    if (now.rlim_cur != 0 || now.rlim_max != RLIM_INFINITY || prctl(PR_GET_DUMPABLE) != 0)
        return 3;
    auto browser = XdgBrowser::create();
    if (!browser || !(*browser)->open("https://example.test/") || !xdg_open.arguments())
        return 4;
    std::istringstream line(xdg_open.core_limit());
    std::string max, core, file, size, soft;
    line >> max >> core >> file >> size >> soft;
    return soft == "4194304" ? 0 : 5;
}

TEST(CoreDumps, NoneOfTheProgramButTheBrowserHasItsLimitBack)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(keep_out_and_start_the_browser()), ::testing::ExitedWithCode(0), "");
}

// More than getrandom hands out in one call (32 MiB), so the loop over short reads shows.
TEST(KernelRandomTest, FillsASpanLargerThanOneCallGives)
{
    std::vector<std::byte> bytes(40 * 1024 * 1024, std::byte{0});
    KernelRandom random;
    ASSERT_OK(random.fill(bytes));
    const auto tail = std::span(bytes).last(4096);
    EXPECT_FALSE(std::ranges::all_of(tail, [](std::byte b) { return b == std::byte{0}; }));
    EXPECT_OK(random.fill({}));
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e
