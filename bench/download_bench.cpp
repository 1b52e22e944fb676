// A 200 MB model file served by a loopback nginx, fetched by our downloader and by the curl
// command line into the same folder in the same run: the throughput ratio (ours over curl) and
// the resident memory a download adds above the ready process, which streaming keeps small.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "extensions/download.h"
#include "platform/memory/platform.h"
#include "reporter.h"
#include "tests/support/temp_dir.h"
#include "util/clock.h"

// Starts nginx on a loopback port over a generated file, measures the memory one download adds in
// a forked child, then times both downloaders with Google Benchmark and prints two FIGURE lines.
// main fills a Setup on its own stack and publishes it through the global setup pointer, which the
// memory probe and both benchmark functions read, so the pointer has to be set before either runs.
// Failures go through die, which ends the process before a figure is printed.
extern char** environ;

namespace {

using namespace talvine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t file_bytes = 200u * 1024 * 1024;
// What its manifest would announce.
constexpr std::uint32_t file_mb = 200;
// Each repetition is a single iteration, so this is five downloads a side, and the median is the
// third fastest.
constexpr int repetitions = 5;

// Being noreturn lets status_kb end in a call to it without returning a value.
[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "download_bench: %s\n", what.c_str());
    std::exit(1);
}

pid_t spawn(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which outlive the spawn call.
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // Returns an error number instead of setting errno. A name without a slash is looked up in
    // PATH, so "curl" is searched for while "/usr/sbin/nginx" is used as it stands.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        die("cannot start " + argv[0]);
    return pid;
}

int wait_for(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and gives -1, so callers that compare with 0
    // count it as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned short free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero from the initialiser, so the kernel picks a free one and getsockname
    // reads it back. The socket is then closed so that nginx can bind the same port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        die("no free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// nginx on 127.0.0.1 with every path of its own (pid, logs, temp folders) in one temp folder,
// in the foreground, stopped by its pid.
class Nginx {
public:
    explicit Nginx(const fs::path& root)
        : m_root(root)
        , m_port(free_port())
    {
        for (const char* sub : {"www", "tmp", "logs"})
            fs::create_directories(root / sub);
        const std::string r = root.string();
        // The stream is a temporary, destroyed at the end of this statement, so the configuration
        // is flushed and closed before nginx starts. With daemon and master_process off, the
        // spawned process is itself the server, which makes m_pid the right one to signal and wait
        // for.
        std::ofstream(root / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << r << "/nginx.pid;\nerror_log " << r << "/logs/error.log warn;\n"
            << "events { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
            << "  default_type application/octet-stream;\n"
            << "  client_body_temp_path " << r << "/tmp/body;\n  proxy_temp_path " << r << "/tmp/proxy;\n"
            << "  fastcgi_temp_path " << r << "/tmp/fastcgi;\n  uwsgi_temp_path " << r << "/tmp/uwsgi;\n"
            << "  scgi_temp_path " << r << "/tmp/scgi;\n"
            << "  server { listen 127.0.0.1:" << m_port << "; root " << r << "/www; }\n}\n";
        m_pid = spawn({"/usr/sbin/nginx", "-p", r, "-e", r + "/logs/error.log", "-c", r + "/nginx.conf"});
        // Polls until the port answers: 250 tries 20 ms apart, about 5 seconds, before giving up.
        for (int i = 0; i < 250 && !accepts(m_port); ++i)
            util::system_clock().sleep_for(20ms);
        if (!accepts(m_port))
            die("nginx did not start; see " + r + "/logs/error.log");
    }
    ~Nginx()
    {
        ::kill(m_pid, SIGQUIT);
        (void)wait_for(m_pid);
    }

    [[nodiscard]] fs::path www() const { return m_root / "www"; }
    [[nodiscard]] std::string url(std::string_view path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
    }

private:
    fs::path m_root;
    unsigned short m_port;
    pid_t m_pid = 0;
};

void write_model(const fs::path& path)
{
    std::mt19937_64 random(42);
    // A block is 131,072 words of 8 bytes, 1 MiB, so 200 writes give exactly file_bytes. The size
    // must stay a divisor of file_bytes, because the loop writes whole blocks and check_file wants
    // an exact match.
    std::vector<std::uint64_t> block(1u << 17);
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < file_bytes; written += block.size() * sizeof(std::uint64_t)) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

struct Setup {
    fs::path root;
    std::unique_ptr<Nginx> nginx;
    platform::memory::MemoryPlatform memory;
    extensions::download::Env env;
    std::string url;
};
// Doesn't own its target: it points at a local of main that outlives the runs.
Setup* setup = nullptr;

void check_file(const fs::path& path)
{
    // With an error code, file_size doesn't throw for a missing file but returns the largest
    // value, which fails the same comparison.
    std::error_code error;
    if (fs::file_size(path, error) != file_bytes)
        die("incomplete download at " + path.string());
}

void download_ours(benchmark::State& state)
{
    const fs::path dest = setup->root / "out" / "ours.bin";
    for (auto _ : state) {
        auto done =
            extensions::download::download_to(setup->url, dest, {"bench", "model.bin", 0, 1}, file_mb, setup->env);
        if (!done)
            die(done.error());
        // Checking and deleting stay off the clock, and the deletion lets the next run start
        // without a finished file.
        state.PauseTiming();
        check_file(dest);
        fs::remove(dest);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

void download_curl(benchmark::State& state)
{
    const fs::path dest = setup->root / "out" / "curl.bin";
    for (auto _ : state) {
        // The time includes starting the curl process. With -f an HTTP error gives a non-zero exit
        // code instead of a saved error page.
        if (wait_for(spawn({"curl", "-s", "-f", "-o", dest.string(), setup->url})) != 0)
            die("curl failed");
        state.PauseTiming();
        check_file(dest);
        fs::remove(dest);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes));
}

// A field of /proc/self/status in kB.
long status_kb(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The field is passed with its colon, and the 1 steps over the separator after it:
        // "VmRSS:", a tab and "51200 kB" give 51200, as strtol stops at the unit.
        if (line.starts_with(field))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    die("no " + std::string(field) + " in /proc/self/status");
}

// In a fresh child of the ready process: resets the high-water mark to the child's size,
// downloads once, and answers how far the mark rose. A child, so nothing the benchmark runs
// before has warmed the allocator for it.
double extra_rss_mb()
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        die("pipe failed");
    const pid_t child = ::fork();
    if (child < 0)
        die("fork failed");
    // The child leaves through _exit, which runs neither destructors nor exit handlers, so the
    // parent's nginx keeps running.
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Writing 5 resets the peak resident size. The temporary stream closes here, so the reset
        // happens before idle is read.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long idle = status_kb("VmRSS:");
        const fs::path dest = setup->root / "out" / "rss.bin";
        auto done =
            extensions::download::download_to(setup->url, dest, {"bench", "model.bin", 0, 1}, file_mb, setup->env);
        // An idle size of 40,960 kB and a peak of 51,200 kB give 10.0 MB; -1 marks a failed
        // download.
        const double extra = done ? static_cast<double>(status_kb("VmHWM:") - idle) / 1024.0 : -1.0;
        fs::remove(dest);
        (void)!::write(pipe_fds[1], &extra, sizeof extra);
        ::_exit(done ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    double extra = -1.0;
    // The parent has closed its write end, so a child that dies without writing gives end of file
    // here, not an endless wait.
    const bool got = ::read(pipe_fds[0], &extra, sizeof extra) == static_cast<ssize_t>(sizeof extra);
    ::close(pipe_fds[0]);
    // wait_for comes first in the condition so that the child is reaped whatever was read.
    if (wait_for(child) != 0 || !got || extra < 0)
        die("the measured download failed");
    return extra;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const talvine::test::TempDir temp("download-bench");
    Setup built;
    built.root = temp.path();
    fs::create_directories(built.root / "out");
    // The constructor creates the www folder, so it must run before write_model.
    built.nginx = std::make_unique<Nginx>(built.root / "nginx");
    write_model(built.nginx->www() / "model.bin");
    built.memory = platform::memory::make_memory_platform({.data_dir = built.root / "data"});
    built.env = extensions::download::Env{built.memory.app, &util::system_clock()};
    built.url = built.nginx->url("/model.bin");
    setup = &built;

    const double extra = extra_rss_mb();
    // Wall time is needed because curl works in another process, whose CPU time isn't counted in
    // this one.
    benchmark::RegisterBenchmark("download/ours", download_ours)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(repetitions);
    benchmark::RegisterBenchmark("download/curl", download_curl)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(repetitions);
    bench::AggregateReporter reporter("median");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto ours = reporter.nanoseconds("download/ours");
    const auto curl = reporter.nanoseconds("download/curl");
    // Stops the server before the check below, since std::exit in die wouldn't destroy main's
    // locals.
    built.nginx.reset();
    if (!ours || !curl)
        die("missing results");
    // Both sides move the same bytes, so throughput ours over curl is time curl over ours: 200 ms
    // against 100 ms prints 2.000.
    std::printf("FIGURE download_throughput_ratio %.3f x\n", *curl / *ours);
    std::printf("FIGURE download_extra_rss_mb %.1f MB\n", extra);
    return 0;
}
