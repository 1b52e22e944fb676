// The clipboard monitor's idle cost: polls of a pasteboard that does not change, holding a text or
// a 1920 × 1080 image, on the memory pasteboard and on the real X11 one (under an Xvfb of its own,
// with the image owned by another X client, xclip). Each run measures the CPU time of the
// monitor's poll (on the memory pasteboard its own thread's; on X11 the whole process's, as the
// pasteboard's X thread does the transfers) and scales it to 7,200 polls, one hour at one poll per
// 500 ms (the sleep between polls costs no CPU). Ends with the FIGURE lines: the worst of text and
// image, as CPU seconds per hour of wall time and as a share of one core, and the X11 share.
// First, what one large copied text costs in memory: the peak the text path (read, checks, store,
// event, queue for embedding) adds to the process, over the bytes the other application copied.
// Three shapes near the cap: prose in UTF-8, bytes that are no UTF-8 (handed over repaired, three
// bytes each) and Latin-1 above ASCII (handed over as UTF-8, two bytes each); the worst is the figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "clipboard/clipboard.h"
#include "db/store.h"
#include "media/media.h"
#include "platform/linux/pasteboard.h"
#include "platform/memory/platform.h"
#include "servers.h"
#include "tests/support/temp_dir.h"
#include "util/utf8.h"

namespace {

namespace fs = std::filesystem;
using namespace talvine;

constexpr double polls_per_hour = 3600.0 * 1000.0 / static_cast<double>(clipboard::internal::poll_period.count());

enum class Content { Text, Image, ImageOnX11 };

double cpu_seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds of one idle poll, by content; the last run of each wins.
std::map<Content, double> g_cpu_per_poll;

// A store in a temp folder and a memory platform whose pasteboard holds the content.
class World {
public:
    World()
    {
        m_os = platform::memory::make_memory_platform({.data_dir = m_dir});
        auto store =
            db::Store::open(m_dir / "talvine.db", db::OpenDeps{*m_os.keychain, *m_os.random, util::system_clock()});
        if (!store) {
            std::fprintf(stderr, "clipboard_bench: %s\n", store.error().text().c_str());
            std::abort();
        }
        m_store = *store;
    }
    ~World() { m_store.reset(); }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    platform::memory::MemoryPlatform& os() { return m_os; }
    [[nodiscard]] const std::shared_ptr<db::Store>& store() const { return m_store; }

private:
    test::TempDir m_temp{"clipboard-bench"};
    fs::path m_dir = m_temp.path();
    platform::memory::MemoryPlatform m_os;
    std::shared_ptr<db::Store> m_store;
};

// A copied paragraph, about 1 KB.
std::string paragraph()
{
    std::string text;
    while (text.size() < 1000)
        text += "The quarterly report is attached; see the figures on page four before Tuesday. ";
    return text;
}

// A screenshot-sized image with varied pixels, so its PNG is not trivially small.
platform::Image screenshot()
{
    platform::Image image{1920, 1080, {}};
    image.rgba.resize(std::size_t{1920} * 1080 * 4);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < image.rgba.size(); ++i) {
        state = state * 1103515245u + 12345u;
        image.rgba[i] = static_cast<std::uint8_t>(i % 4 == 3 ? 0xff : (state >> 16) & 0x3f);
    }
    return image;
}

void idle_poll(benchmark::State& state, Content content)
{
    World world;
    if (content == Content::Text)
        world.os().pasteboard->copy_from_other_app(paragraph());
    else
        world.os().pasteboard->copy_from_other_app(screenshot());
    clipboard::internal::MonitorOptions options;
    options.queue_embedding = [](auto&&...) {};
    clipboard::internal::Monitor monitor(world.os().app, world.store(), *world.os().pasteboard, std::move(options));
    // The first poll stores the content; every later one finds it unchanged.
    monitor.poll();

    const double start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state)
        monitor.poll();
    const double spent = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - start;
    if (state.iterations() > 0)
        g_cpu_per_poll[content] = spent / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(idle_poll, text, Content::Text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(idle_poll, image_1920x1080, Content::Image)->Unit(benchmark::kMillisecond);

namespace e2e = platform::linux_desktop::e2e;

// On X11: xclip owns the clipboard with the image as image/png, and the monitor polls our real
// pasteboard, which learns from XFixes whether the owner changed.
void idle_poll_x11(benchmark::State& state)
{
    const auto server = e2e::XServer::start();
    if (!server) {
        state.SkipWithError(("Xvfb: " + server.error()).c_str());
        return;
    }
    const e2e::TempDir dir("clipboard-bench");
    const platform::Image image = screenshot();
    const auto png = media::rgba_to_png(image.width, image.height, image.rgba);
    if (!png) {
        state.SkipWithError("cannot encode the image");
        return;
    }
    const fs::path file = dir.path() / "screenshot.png";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    auto xclip = e2e::Child::start(e2e::Launch{
        .argv = {"xclip", "-selection", "clipboard", "-t", "image/png", "-i", file.string(), "-quiet"},
        .env = {{"DISPLAY", server->display()}},
        .log = dir.path() / "xclip.log",
    });
    auto pasteboard =
        platform::linux_desktop::X11Pasteboard::create(server->display(), util::system_clock(), media::png_codec());
    if (!xclip || !pasteboard) {
        state.SkipWithError("xclip or the X11 pasteboard did not start");
        return;
    }
    World world;
    clipboard::internal::MonitorOptions options;
    options.queue_embedding = [](auto&&...) {};
    clipboard::internal::Monitor monitor(world.os().app, world.store(), **pasteboard, std::move(options));
    // Polled until the image from xclip is in: from then on nothing changes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(*pasteboard)->read_image().value_or(std::nullopt) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    monitor.poll();

    const double start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (auto _ : state)
        monitor.poll();
    const double spent = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - start;
    if (state.iterations() > 0)
        g_cpu_per_poll[Content::ImageOnX11] = spent / static_cast<double>(state.iterations());
}

BENCHMARK(idle_poll_x11)->Unit(benchmark::kMicrosecond);

// A field of /proc/self/status in kB.
long status_kb(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    std::fprintf(stderr, "clipboard_bench: no %.*s in /proc/self/status\n", static_cast<int>(field.size()),
                 field.data());
    std::abort();
}

// A large copied text of about size bytes, line repeated.
std::string large_text(std::size_t size, std::string_view line)
{
    std::string text;
    text.reserve(size + line.size());
    while (text.size() < size)
        text += line;
    return text;
}

// A copied text as the other application copied it, and as the pasteboard hands it over.
struct Copied {
    std::size_t copied_bytes;
    std::string handed_over;
};

Copied prose(std::size_t size)
{
    std::string text = large_text(size, "The quarterly report is attached; see page four. Grüße, 東京 — ok.\n");
    return {text.size(), std::move(text)};
}

// Every byte no UTF-8: the X11 pasteboard hands each over as U+FFFD.
Copied invalid_bytes(std::size_t size)
{
    return {size, util::utf8::lossy(std::string(size, '\xff'))};
}

// STRING, ISO Latin-1, every byte above ASCII: the X11 pasteboard hands each over as two bytes.
Copied latin1(std::size_t size)
{
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i)
        util::utf8::append_utf8(text, U'\u00e9');
    return {size, std::move(text)};
}

// In a fresh child, so nothing run before has warmed the allocator: copies the text, sets the
// high-water mark back to the resident set, polls once (the text is stored, announced and queued,
// its queued copy kept as the embedding queue keeps it), and answers how far the mark rose over
// the bytes copied.
double text_peak_vs_size(Copied (*make)(std::size_t), std::size_t size)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        std::abort();
    const pid_t child = ::fork();
    if (child < 0)
        std::abort();
    if (child == 0) {
        ::close(pipe_fds[0]);
        double ratio = -1.0;
        {
            World world;
            std::vector<std::string> queued;
            clipboard::internal::MonitorOptions options;
            options.queue_embedding = [&](auto&&, db::RowKind, std::string, std::string text) {
                queued.push_back(std::move(text));
            };
            clipboard::internal::Monitor monitor(world.os().app, world.store(), *world.os().pasteboard,
                                                 std::move(options));
            Copied text = make(size);
            const double copied = static_cast<double>(text.copied_bytes);
            world.os().pasteboard->copy_from_other_app(std::move(text.handed_over));
            std::ofstream("/proc/self/clear_refs") << "5";
            const long idle = status_kb("VmRSS:");
            monitor.poll();
            if (queued.size() == 1)
                ratio = static_cast<double>(status_kb("VmHWM:") - idle) * 1024.0 / copied;
        }
        (void)!::write(pipe_fds[1], &ratio, sizeof ratio);
        ::_exit(ratio < 0 ? 1 : 0);
    }
    ::close(pipe_fds[1]);
    double ratio = -1.0;
    const bool got = ::read(pipe_fds[0], &ratio, sizeof ratio) == static_cast<ssize_t>(sizeof ratio);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || ratio < 0) {
        std::fprintf(stderr, "clipboard_bench: the measured poll stored no text\n");
        std::exit(1);
    }
    return ratio;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Each about 63 MiB as handed over, under the 64 MiB cap, where the copies weigh most.
    constexpr std::size_t mib = 1 << 20;
    const double utf8_peak = text_peak_vs_size(prose, 63 * mib);
    const double invalid_peak = text_peak_vs_size(invalid_bytes, 21 * mib);
    const double latin1_peak = text_peak_vs_size(latin1, 63 * mib / 2);
    const double text_peak = std::max({utf8_peak, invalid_peak, latin1_peak});
    std::printf("peak of the text path over the bytes copied: UTF-8 %.2f x, no UTF-8 %.2f x, Latin-1 %.2f x\n",
                utf8_peak, invalid_peak, latin1_peak);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The worst of the three shapes.
    std::printf("FIGURE clip_text_peak_vs_size %.2f x\n", text_peak);

    if (!g_cpu_per_poll.contains(Content::Text) || !g_cpu_per_poll.contains(Content::Image)) {
        std::fprintf(stderr, "clipboard_bench: a run is missing, no figures\n");
        return 1;
    }
    const double worst = std::max(g_cpu_per_poll[Content::Text], g_cpu_per_poll[Content::Image]);
    const double per_hour = worst * polls_per_hour;
    std::printf("text idle poll: %.3f us CPU, image idle poll: %.3f ms CPU\n", g_cpu_per_poll[Content::Text] * 1e6,
                g_cpu_per_poll[Content::Image] * 1e3);
    std::printf("FIGURE monitor_idle_cpu_s_per_hour %.3f s\n", per_hour);
    std::printf("FIGURE monitor_idle_cpu_pct %.4f %%\n", per_hour / 3600.0 * 100.0);
    if (!g_cpu_per_poll.contains(Content::ImageOnX11)) {
        std::fprintf(stderr, "clipboard_bench: the X11 run is missing, no X11 figure\n");
        return 1;
    }
    const double x11_per_hour = g_cpu_per_poll[Content::ImageOnX11] * polls_per_hour;
    std::printf("X11 idle poll with another client's image: %.3f us CPU\n", g_cpu_per_poll[Content::ImageOnX11] * 1e6);
    std::printf("FIGURE monitor_idle_cpu_pct_x11 %.4f %%\n", x11_per_hour / 3600.0 * 100.0);
    return 0;
}
