// The program's idle memory on a desktop of its own (Xvfb, a session bus with an unlocked keyring,
// PulseAudio): once both windows exist, at least 20 s later and when the proportional set size of
// the program and all its child processes (WebKit's web and network processes) has stopped
// moving, the sum of their PSS from smaps_rollup. Ends with `FIGURE idle_pss_mb`.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "servers.h"
#include "support/pulse_server.h"
// Xlib last: its macros would clash with the headers above.
#include "x_windows.h"

namespace {

namespace e2e = talvine::platform::linux_desktop::e2e;
using namespace std::chrono_literals;

struct Share {
    int count = 0;
    double pss_mb = 0;
    // By cause: the mapping's file (its base name), or the kind of anonymous memory.
    std::map<std::string, double> causes;
};

struct Tree {
    double pss_mb = 0;
    // By command name.
    std::map<std::string, Share> processes;
};

// What a mapping's memory is for: the base name of its file, or the kind of anonymous memory.
std::string cause_of(std::string_view name)
{
    if (name.empty())
        return "[anonymous]";
    if (name.starts_with("/memfd:"))
        return "[memfd]";
    if (name.starts_with("["))
        return std::string(name.substr(0, name.find(':')));
    return std::string(name.substr(name.rfind('/') + 1));
}

// One process's PSS in kB by the cause of each mapping, from smaps.
std::map<std::string, double> mappings(pid_t pid)
{
    std::map<std::string, double> causes;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string cause = "[anonymous]";
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's header: "start-end perms offset dev inode [name]"; its fields follow as "Key: value".
        const std::size_t colon = line.find(':');
        const std::size_t space = line.find(' ');
        if (space != std::string::npos && (colon == std::string::npos || colon > space)) {
            std::istringstream header(line);
            std::string range, perms, offset, device, inode;
            header >> range >> perms >> offset >> device >> inode >> std::ws;
            std::string name;
            std::getline(header, name);
            cause = cause_of(name);
            continue;
        }
        if (line.starts_with("Pss:"))
            causes[cause] += std::stod(line.substr(4));
    }
    return causes;
}

// The process and every descendant, with the sum of their PSS.
Tree measure(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The name in parentheses may hold spaces: the fields after its closing one are plain.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        children[parent].push_back(std::stoi(name));
    }
    Tree tree;
    std::vector<pid_t> pending = {root};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        const std::map<std::string, double> causes = mappings(pid);
        double kb = 0;
        for (const auto& [cause, cause_kb] : causes)
            kb += cause_kb;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string command;
        std::getline(comm, command);
        Share& share = tree.processes[command];
        ++share.count;
        share.pss_mb += kb / 1024.0;
        tree.pss_mb += kb / 1024.0;
        for (const auto& [cause, cause_kb] : causes)
            share.causes[cause] += cause_kb / 1024.0;
        for (const pid_t child : children[pid])
            pending.push_back(child);
    }
    return tree;
}

std::string read_all(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool both_windows(const std::string& display)
{
    Display* x = XOpenDisplay(display.c_str());
    if (!x)
        return false;
    std::set<std::string> roles;
    for (const e2e::TopLevel& window : e2e::top_levels(x))
        roles.insert(window.role);
    XCloseDisplay(x);
    return roles.contains("main") && roles.contains("overlay");
}

Tree g_settled;

void idle_pss(benchmark::State& state)
{
    for (auto _ : state) {
        auto server = e2e::XServer::start();
        auto keyring = e2e::Keyring::start();
        auto pulse = talvine::test::PulseServer::start("talvine_bench");
        if (!server || !keyring || !pulse) {
            state.SkipWithError("the desktop did not start");
            return;
        }
        const e2e::TempDir home("pss-bench");
        std::filesystem::create_directories(home.path() / "runtime");
        std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
        const std::filesystem::path log = home.path() / "talvine.log";
        auto program = e2e::Child::start(e2e::Launch{
            .argv = {TALVINE_BINARY},
            .env = {{"HOME", home.path().string()},
                    {"XDG_DATA_HOME", (home.path() / "data").string()},
                    {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                    {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                    {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
                    {"DISPLAY", server->display()},
                    {"DBUS_SESSION_BUS_ADDRESS", keyring->address()}},
            .log = log,
            .offline = true,
        });
        if (!program) {
            state.SkipWithError("talvine did not start");
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!(read_all(log).find("db opened") != std::string::npos && both_windows(server->display()))) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError(("talvine never came up: " + e2e::log_tail(log)).c_str());
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
        // Settled: 20 s on, three samples a second apart within 1 MB of each other, or 60 s.
        std::vector<double> samples;
        const auto earliest = std::chrono::steady_clock::now() + 20s;
        const auto settle_by = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < settle_by) {
            std::this_thread::sleep_for(1s);
            g_settled = measure(program->pid());
            samples.push_back(g_settled.pss_mb);
            const std::size_t n = samples.size();
            if (std::chrono::steady_clock::now() >= earliest && n >= 3 &&
                std::abs(samples[n - 1] - samples[n - 3]) < 1.0 && std::abs(samples[n - 2] - samples[n - 3]) < 1.0)
                break;
        }
        state.counters["pss_mb"] = g_settled.pss_mb;
        kill(program->pid(), SIGTERM);
        (void)program->wait(30s);
    }
}

BENCHMARK(idle_pss)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_settled.processes.empty()) {
        std::fprintf(stderr, "desktop_bench: the program did not settle, no figure\n");
        return 1;
    }
    for (const auto& [command, share] : g_settled.processes) {
        std::printf("%s x%d: %.1f MB\n", command.c_str(), share.count, share.pss_mb);
        std::vector<std::pair<double, std::string>> largest;
        for (const auto& [cause, mb] : share.causes)
            largest.emplace_back(mb, cause);
        std::sort(largest.rbegin(), largest.rend());
        for (const auto& [mb, cause] : largest) {
            if (mb < 0.5)
                break;
            std::printf("  %-40s %6.1f MB\n", cause.c_str(), mb);
        }
    }
    std::printf("FIGURE idle_pss_mb %.1f MB\n", g_settled.pss_mb);
    return 0;
}
