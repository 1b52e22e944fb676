// The talvine program: parses its flags, builds the platform and runs start-up.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <pthread.h>
#include <string_view>
#include <thread>

#include "lib.h"
#include "platform/memory/platform.h"
#include "util/log.h"
#include "util/paths.h"

namespace {

std::optional<std::string> process_env(std::string_view name)
{
    const char* value = std::getenv(std::string(name).c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

// Ends the event loop with status 0 on SIGINT or SIGTERM. The signals are blocked in every
// thread, so only this one sees them.
std::jthread watch_stop_signals(const sigset_t& signals, talvine::platform::Shell& shell)
{
    return std::jthread([signals, &shell](std::stop_token stop) {
        const timespec slice{0, 100'000'000};
        while (!stop.stop_requested()) {
            const int sig = sigtimedwait(&signals, nullptr, &slice);
            if (sig == SIGINT || sig == SIGTERM) {
                shell.exit(0);
                return;
            }
        }
    });
}

int run_headless()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto data_dir = talvine::util::app_data_dir(process_env, "com.talvine.desktop");
    if (!data_dir) {
        talvine::util::log_err(talvine::shell_tag, data_dir.error());
        return talvine::fatal_status;
    }
    auto memory = talvine::platform::memory::make_memory_platform({.data_dir = *data_dir});
    auto watcher = watch_stop_signals(signals, *memory.shell);
    const int status = talvine::run(memory.app);
    watcher.request_stop();
    watcher.join();
    // The workers end with the process: static destructors must not run under them.
    std::fflush(nullptr);
    std::_Exit(status);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc == 2 && mode == "--headless")
        return run_headless();
    std::cerr << "usage: talvine --headless\n"
                 "  --headless  run start-up on the in-memory platform until SIGINT or SIGTERM\n";
    return 2;
}
