// The program's idle memory on a desktop of its own (Xvfb, a session bus with an unlocked keyring,
// PulseAudio): once both windows exist, at least 20 s later and when the proportional set size of
// the program and all its child processes (WebKit's web and network processes) has stopped
// moving, every resident page the tree maps, each counted once and whole (see own()). Then the
// same for a bare program of two hidden WebKit pages, the least such a program holds. Ends with
// `FIGURE idle_pss_mb`, `FIGURE idle_pss_webkit_floor_mb` and their ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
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
    double mb = 0;
    // By cause: the mapping's file (its base name), or the kind of anonymous memory.
    std::map<std::string, double> causes;
};

// A process tree's memory in MB, by whichever measure made it (proportional() or own()).
struct Tree {
    double mb = 0;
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

// A mapping of a process, as its smaps lists it.
struct Mapping {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::string cause;
    double rss_kb = 0;
    double pss_kb = 0;
};

std::vector<Mapping> mappings(pid_t pid)
{
    std::vector<Mapping> found;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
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
            const std::size_t dash = range.find('-');
            found.push_back(Mapping{std::stoull(range.substr(0, dash), nullptr, 16),
                                    std::stoull(range.substr(dash + 1), nullptr, 16), cause_of(name)});
            continue;
        }
        if (found.empty())
            continue;
        if (line.starts_with("Rss:"))
            found.back().rss_kb = std::stod(line.substr(4));
        if (line.starts_with("Pss:"))
            found.back().pss_kb = std::stod(line.substr(4));
    }
    return found;
}

// The process and every descendant, the process first.
std::vector<pid_t> tree_of(pid_t root)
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
    std::vector<pid_t> tree;
    std::vector<pid_t> pending = {root};
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        tree.push_back(pid);
        for (const pid_t child : children[pid])
            pending.push_back(child);
    }
    return tree;
}

std::string command_of(pid_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    std::getline(comm, command);
    return command;
}

void add(Tree& tree, const std::string& command, const std::map<std::string, double>& causes_kb)
{
    Share& share = tree.processes[command];
    ++share.count;
    for (const auto& [cause, kb] : causes_kb) {
        share.mb += kb / 1024.0;
        tree.mb += kb / 1024.0;
        share.causes[cause] += kb / 1024.0;
    }
}

// The tree's PSS as this machine has it: a page shared with any other process, inside the tree or
// out, counts only in part.
Tree proportional(pid_t root)
{
    Tree tree;
    for (const pid_t pid : tree_of(root)) {
        std::map<std::string, double> causes;
        for (const Mapping& mapping : mappings(pid))
            causes[mapping.cause] += mapping.pss_kb;
        add(tree, command_of(pid), causes);
    }
    return tree;
}

// A file opened for reading at offsets, closed when it goes.
class Readable {
public:
    explicit Readable(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
    }
    ~Readable()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Readable(const Readable&) = delete;
    Readable& operator=(const Readable&) = delete;

    [[nodiscard]] bool is_open() const { return m_fd >= 0; }
    // Fills words from the 8-byte word at index; false when not all of them could be read.
    [[nodiscard]] bool read(std::uint64_t index, std::span<std::uint64_t> words) const
    {
        const auto bytes = static_cast<ssize_t>(words.size_bytes());
        return ::pread(m_fd, words.data(), words.size_bytes(), static_cast<off_t>(index * sizeof(std::uint64_t))) ==
               bytes;
    }

private:
    int m_fd;
};

enum class Walked { Read, Gone, NoFrames };

// The physical frames a process's resident pages sit in, from /proc/PID/pagemap (frame numbers
// need root), and whether each is the kernel's shared zero page, from /proc/kpageflags.
class Frames {
public:
    // Calls each(frame, mapping) for every resident page of the process's mappings.
    template <typename Each>
    Walked walk(pid_t pid, Each&& each) const
    {
        const Readable pagemap("/proc/" + std::to_string(pid) + "/pagemap");
        if (!pagemap.is_open())
            return Walked::Gone;
        if (!m_flags.is_open())
            return Walked::NoFrames;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        std::vector<std::uint64_t> entries;
        for (const Mapping& mapping : mappings(pid)) {
            // Address space reserved and never touched (WebKit reserves gigabytes) is skipped.
            if (mapping.rss_kb == 0)
                continue;
            entries.resize((mapping.end - mapping.begin) / page);
            if (!pagemap.read(mapping.begin / page, entries))
                return Walked::Gone;
            for (const std::uint64_t entry : entries) {
                const bool present = (entry >> 63) & 1;
                const std::uint64_t frame = entry & ((std::uint64_t{1} << 55) - 1);
                if (!present)
                    continue;
                // Without the right to see frames every present page reads as frame 0.
                if (frame == 0)
                    return Walked::NoFrames;
                if (!is_zero_page(frame))
                    each(frame, mapping);
            }
        }
        return Walked::Read;
    }

private:
    // Smaps counts no zero page in Rss or PSS either.
    [[nodiscard]] bool is_zero_page(std::uint64_t frame) const
    {
        constexpr int zero_page_bit = 24;
        std::uint64_t flags = 0;
        return m_flags.read(frame, std::span(&flags, 1)) && ((flags >> zero_page_bit) & 1);
    }

    Readable m_flags{"/proc/kpageflags"};
};

// What the tree pays where it is the only program of its kind: every resident page any of its
// processes maps counts whole, once, whoever else maps it too. PSS would split a page with the
// other programs that map it (another WebKit program's libraries, say), so the figure would fall
// as the desktop runs more of them. Each page is put down to the first process and mapping
// found holding it.
std::optional<Tree> own(pid_t root)
{
    Tree tree;
    Frames frames;
    std::unordered_set<std::uint64_t> seen;
    const double page_kb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
    for (const pid_t pid : tree_of(root)) {
        std::map<std::string, double> causes;
        const Walked walked = frames.walk(pid, [&](std::uint64_t frame, const Mapping& mapping) {
            if (seen.insert(frame).second)
                causes[mapping.cause] += page_kb;
        });
        // A process that ended while it was read holds nothing any more.
        if (walked == Walked::NoFrames)
            return std::nullopt;
        add(tree, command_of(pid), causes);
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

struct Settled {
    // What the tree holds of its own, and its PSS on this machine, at the same moment.
    Tree own;
    double machine_pss_mb = 0;
};

// Settled: 20 s on, three PSS samples a second apart within 1 MB of each other, or 60 s; then
// measured whole.
std::optional<Settled> settle(pid_t root)
{
    std::vector<double> samples;
    const auto earliest = std::chrono::steady_clock::now() + 20s;
    const auto settle_by = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < settle_by) {
        std::this_thread::sleep_for(1s);
        samples.push_back(proportional(root).mb);
        const std::size_t n = samples.size();
        if (std::chrono::steady_clock::now() >= earliest && n >= 3 && std::abs(samples[n - 1] - samples[n - 3]) < 1.0 &&
            std::abs(samples[n - 2] - samples[n - 3]) < 1.0)
            break;
    }
    auto tree = own(root);
    if (!tree)
        return std::nullopt;
    return Settled{std::move(*tree), proportional(root).mb};
}

struct Desktop {
    std::optional<e2e::XServer> server;
    std::optional<e2e::Keyring> keyring;
    std::unique_ptr<talvine::test::PulseServer> pulse;
};

// Runs argv on the desktop in a home of its own until its log shows it is up, lets it settle and
// measures it; the error says what went wrong.
std::expected<Settled, std::string> measure_idle(const Desktop& desktop, const std::string& argv0,
                                                 const std::function<bool(const std::string& log)>& up)
{
    const e2e::TempDir home("pss-bench");
    std::filesystem::create_directories(home.path() / "runtime");
    std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
    const std::filesystem::path log = home.path() / "program.log";
    auto program = e2e::Child::start(e2e::Launch{
        .argv = {argv0},
        .env = {{"HOME", home.path().string()},
                {"XDG_DATA_HOME", (home.path() / "data").string()},
                {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                {"XDG_RUNTIME_DIR", (home.path() / "runtime").string()},
                {"DISPLAY", desktop.server->display()},
                {"DBUS_SESSION_BUS_ADDRESS", desktop.keyring->address()}},
        .log = log,
        .offline = true,
    });
    if (!program)
        return std::unexpected(argv0 + " did not start: " + program.error());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!up(read_all(log))) {
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(argv0 + " never came up: " + e2e::log_tail(log));
        std::this_thread::sleep_for(100ms);
    }
    auto settled = settle(program->pid());
    kill(program->pid(), SIGTERM);
    (void)program->wait(30s);
    if (!settled)
        return std::unexpected(std::string("the physical frames cannot be read (this needs root)"));
    return std::move(*settled);
}

Settled g_program;
Settled g_floor;

void idle_pss(benchmark::State& state)
{
    for (auto _ : state) {
        Desktop desktop;
        if (auto server = e2e::XServer::start())
            desktop.server.emplace(std::move(*server));
        if (auto keyring = e2e::Keyring::start())
            desktop.keyring.emplace(std::move(*keyring));
        if (auto pulse = talvine::test::PulseServer::start("talvine_bench"))
            desktop.pulse = std::move(*pulse);
        if (!desktop.server || !desktop.keyring || !desktop.pulse) {
            state.SkipWithError("the desktop did not start");
            return;
        }
        const std::string display = desktop.server->display();
        auto program = measure_idle(desktop, TALVINE_BINARY, [&](const std::string& log) {
            return log.find("db opened") != std::string::npos && both_windows(display);
        });
        if (!program) {
            state.SkipWithError(program.error().c_str());
            return;
        }
        // On the same desktop, once the program has gone.
        auto floor = measure_idle(desktop, WEBKIT_FLOOR_BINARY,
                                  [](const std::string& log) { return log.find("floor ready") != std::string::npos; });
        if (!floor) {
            state.SkipWithError(floor.error().c_str());
            return;
        }
        g_program = std::move(*program);
        g_floor = std::move(*floor);
        state.counters["pss_mb"] = g_program.own.mb;
        state.counters["floor_mb"] = g_floor.own.mb;
    }
}

void print_by_process(const char* what, const Settled& settled)
{
    std::printf("%s: %.1f MB of its own (PSS on this machine %.1f MB)\n", what, settled.own.mb, settled.machine_pss_mb);
    for (const auto& [command, share] : settled.own.processes) {
        std::printf("%s x%d: %.1f MB\n", command.c_str(), share.count, share.mb);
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
}

BENCHMARK(idle_pss)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_program.own.processes.empty() || g_floor.own.processes.empty()) {
        std::fprintf(stderr, "desktop_bench: the program or the floor did not settle, no figure\n");
        return 1;
    }
    print_by_process("talvine", g_program);
    print_by_process("webkit floor", g_floor);
    std::printf("FIGURE idle_pss_mb %.1f MB\n", g_program.own.mb);
    std::printf("FIGURE idle_pss_webkit_floor_mb %.1f MB\n", g_floor.own.mb);
    std::printf("FIGURE idle_pss_vs_webkit_floor %.2f x\n", g_program.own.mb / g_floor.own.mb);
    return 0;
}
