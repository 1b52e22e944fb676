// The clipboard monitor's idle cost: polls of a pasteboard that does not change, holding a text or
// a 1920 × 1080 image. Each run measures the CPU time of the monitor's poll on its own thread and
// scales it to 7,200 polls, one hour at one poll per 500 ms (the sleep between polls costs no
// CPU). Ends with the FIGURE lines: the worst of text and image, as CPU seconds per hour of wall
// time and as a share of one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "clipboard/clipboard.h"
#include "db/store.h"
#include "platform/memory/platform.h"

namespace {

namespace fs = std::filesystem;
using namespace talvine;

constexpr double polls_per_hour = 3600.0 * 1000.0 / static_cast<double>(clipboard::internal::poll_period.count());

enum class Content { Text, Image };

double thread_cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds of one idle poll, by content; the last run of each wins.
std::map<Content, double> g_cpu_per_poll;

// A store in a temp folder and a memory platform whose pasteboard holds the content.
class World {
public:
    World()
    {
        std::string pattern = (fs::temp_directory_path() / "talvine-clipboard-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_dir = pattern;
        m_os = platform::memory::make_memory_platform({.data_dir = m_dir});
        auto store = db::Store::open(m_dir / "talvine.db", db::OpenDeps{*m_os.keychain, *m_os.random, util::system_clock()});
        if (!store) {
            std::fprintf(stderr, "clipboard_bench: %s\n", store.error().text().c_str());
            std::abort();
        }
        m_store = *store;
    }
    ~World()
    {
        m_store.reset();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    platform::memory::MemoryPlatform& os() { return m_os; }
    const std::shared_ptr<db::Store>& store() const { return m_store; }

private:
    fs::path m_dir;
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

    const double start = thread_cpu_seconds();
    for (auto _ : state)
        monitor.poll();
    const double spent = thread_cpu_seconds() - start;
    if (state.iterations() > 0)
        g_cpu_per_poll[content] = spent / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(idle_poll, text, Content::Text)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(idle_poll, image_1920x1080, Content::Image)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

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
    return 0;
}
