// The talvine program: parses its flags, builds the platform and runs start-up.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string_view>
#include <thread>
#include <utility>

#include "app/startup.h"
#include "auth/auth.h"
#include "media/media.h"
#include "platform/linux/desktop.h"
#include "platform/linux/system.h"
#include "platform/memory/platform.h"
#include "updates/updates.h"
#include "util/env.h"
#include "util/log.h"
#include "util/paths.h"

namespace {

using talvine::platform::linux_desktop::ProcessEnvironment;

volatile std::sig_atomic_t g_stop_requested = 0;

// Takes the program's secrets out of the process environment, so that no program it starts (the
// browser, WebKit's processes, itself after an update) inherits them.
ProcessEnvironment::Taken take_secrets()
{
    ProcessEnvironment::Taken taken;
    if (auto bearer = talvine::util::take_process_env(talvine::auth::bearer_env_var))
        taken.emplace(talvine::auth::bearer_env_var, std::move(*bearer));
    return taken;
}

void note_stop_request(int)
{
    g_stop_requested = 1;
}

// SIGINT and SIGTERM are blocked here, so the threads started from now on inherit the mask and the
// watcher takes them. A library may have started a thread of its own before main (WebKit's
// JavaScript engine does): one that reaches it there only raises the flag the watcher polls.
sigset_t block_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = note_stop_request;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

// Ends the event loop with status 0 on SIGINT or SIGTERM.
std::jthread watch_stop_signals(const sigset_t& signals, talvine::platform::Shell& shell)
{
    return std::jthread([signals, &shell](std::stop_token stop) {
        const timespec slice{0, 100'000'000};
        while (!stop.stop_requested()) {
            const int sig = sigtimedwait(&signals, nullptr, &slice);
            if (sig == SIGINT || sig == SIGTERM || g_stop_requested) {
                shell.exit(0);
                return;
            }
        }
    });
}

[[noreturn]] void run_until_stopped(const talvine::platform::AppHandle& app, const sigset_t& signals,
                                    const std::function<void()>& at_exit = {})
{
    auto watcher = watch_stop_signals(signals, *app->shell);
    const int status = talvine::run(app);
    watcher.request_stop();
    watcher.join();
    if (at_exit)
        at_exit();
    // The workers end with the process: static destructors must not run under them.
    std::fflush(nullptr);
    std::_Exit(status);
}

// Headless runs on the in-memory stand-ins, whose keychain is not the desktop's: with the desktop's
// data directory it would make a new key and move the real history aside. It gets a folder of its
// own under the temp directory instead (mode 0700, as mkdtemp makes it).
std::expected<std::filesystem::path, std::string> make_headless_data_dir()
{
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error)
        return std::unexpected("no temp directory for --headless: " + error.message());
    std::string pattern = (temp / "talvine-headless-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(talvine::util::str_cat("cannot make a data directory for --headless in ", temp.string(),
                                                      ": ", std::strerror(errno)));
    return std::filesystem::path(pattern);
}

// Workers are not joined, and a download may still put a file into a folder while it is being
// removed, which fails the removal; it cannot make the data directory itself again, so another
// pass finds less to do and one soon leaves nothing.
void remove_headless_data_dir(const std::filesystem::path& data_dir)
{
    constexpr int most_passes = 100;
    std::error_code error;
    for (int pass = 0; pass < most_passes && std::filesystem::exists(data_dir, error); ++pass)
        std::filesystem::remove_all(data_dir, error);
}

int run_headless(std::string_view why)
{
    const sigset_t signals = block_stop_signals();
    auto data_dir = make_headless_data_dir();
    if (!data_dir) {
        talvine::util::log_err(talvine::shell_tag, data_dir.error());
        return talvine::fatal_status;
    }
    talvine::util::log_out(talvine::shell_tag,
                           talvine::util::str_cat(why, "running --headless on in-memory stand-ins, data in ",
                                                  data_dir->string(), " (removed at exit)"));
    auto memory = talvine::platform::memory::make_memory_platform({.data_dir = *data_dir});
    run_until_stopped(memory.app, signals, [&] { remove_headless_data_dir(*data_dir); });
}

// A second start says so and ends before it touches the display, the store or the keychain.
int run_desktop(std::shared_ptr<ProcessEnvironment> environment)
{
    auto data_dir = talvine::util::app_data_dir(talvine::util::process_env, talvine::config::bundle_identifier);
    if (!data_dir) {
        talvine::util::log_err(talvine::shell_tag, data_dir.error());
        return talvine::fatal_status;
    }
    const auto lock = talvine::lock_one_program(*data_dir);
    if (!lock) {
        talvine::util::log_err(talvine::shell_tag, lock.error());
        return talvine::fatal_status;
    }
    if (*lock == talvine::InstanceLock::HeldByAnother) {
        talvine::util::log_out(talvine::shell_tag,
                               talvine::util::str_cat("already running (",
                                                      (*data_dir / talvine::instance_lock_name).string(),
                                                      " is held by another talvine); this start ends here"));
        return 0;
    }
    const sigset_t signals = block_stop_signals();
    auto app = talvine::platform::linux_desktop::make_desktop_platform(
        talvine::media::png_codec(), talvine::updates::minisign_check, std::move(environment));
    if (!app) {
        talvine::util::log_err(talvine::shell_tag, app.error());
        return talvine::fatal_status;
    }
    run_until_stopped(*app, signals);
}

bool has_display()
{
    const auto display = talvine::util::process_env("DISPLAY");
    return display && !display->empty();
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: no thread of ours reads the environment yet, and no child has started.
    if (auto kept = talvine::platform::linux_desktop::keep_out_of_core_dumps(); !kept)
        talvine::util::log_err(talvine::shell_tag, kept.error());
    auto environment = std::make_shared<ProcessEnvironment>(take_secrets());
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc == 1) {
        if (has_display())
            return run_desktop(std::move(environment));
        return run_headless("no display: ");
    }
    if (argc == 2 && mode == "--headless")
        return run_headless("");
    std::cerr << "usage: talvine [--headless]\n"
                 "  (none)      run on the desktop of $DISPLAY, or --headless when there is none\n"
                 "  --headless  run start-up on the in-memory platform, in a data directory of its own that\n"
                 "              is removed at exit, until SIGINT or SIGTERM\n";
    return 2;
}
