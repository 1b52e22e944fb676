// Latency of synchronous commands dispatched on the main thread, with the process idle and while
// semantic searches read 100,000 stored 384-dimension embeddings and the clipboard monitor
// records a copy every 50 ms, in one run. Each call is posted to the memory shell's loop, which
// hands it to the dispatcher as it would a page's; its latency runs from the post until the loop
// gives the answer. The round trip as the calling thread sees it, which adds that thread's own
// wake-up, is printed too. Ends with the FIGURE lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/startup.h"
#include "clipboard/clipboard.h"
#include "commands/commands.h"
#include "config/context.h"
#include "db/store.h"
#include "extensions/registry.h"
#include "hotkeys/hotkeys.h"
#include "platform/memory/platform.h"
#include "reporter.h"
#include "search/search.h"
#include "tests/support/temp_dir.h"
#include "util/log.h"
#include "util/oneshot.h"

namespace {

namespace fs = std::filesystem;
using namespace talvine;
using namespace std::chrono_literals;

// Compares command latency on a quiet and on a busy application. The main function fills a store,
// picks a query vector and only then starts the shell loop on a thread of its own. The benchmarks
// post commands to that loop one at a time, and the answer comes back over a one-shot channel
// together with the time it was given. The loaded variant keeps search and copy threads running
// for as long as it measures. A global pointer gives the benchmarks and load threads the shared
// application, and two global sample sets gather the latencies for the closing percentiles.
constexpr std::size_t row_count = 100'000;
constexpr std::size_t dim = 384;
constexpr int searchers = 2;
// Three repetitions of 400 calls give 1,200 samples per state, which leaves a dozen values at or
// beyond the 99th percentile instead of resting it on a single outlier.
constexpr int calls_per_run = 400;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "commands bench: %s\n", why.c_str());
    std::exit(1);
}

// Normally distributed components scaled to length 1 give directions spread evenly over the
// sphere. The squares are summed in double to limit rounding over the 384 terms.
std::vector<float> unit_vector(std::mt19937& random)
{
    std::normal_distribution<float> normal;
    std::vector<float> vector(dim);
    double sum = 0;
    for (float& value : vector) {
        value = normal(random);
        sum += static_cast<double>(value) * value;
    }
    for (float& value : vector)
        value /= static_cast<float>(std::sqrt(sum));
    return vector;
}

// The application as start-up leaves it, on the memory platform, with a full history.
class World {
public:
    World()
    {
        memory = platform::memory::make_memory_platform({.data_dir = m_dir});
        // Replaces the model sources with loopback URLs before start() loads the extension
        // registry, so that loading it does not depend on an outside model host.
        extensions::set_model_sources_for_testing({"http://127.0.0.1:1", "http://127.0.0.1:1"});
        auto opened = db::Store::open(m_dir / "talvine.db", db::OpenDeps{*memory.keychain, *memory.random, clock});
        if (!opened)
            fail(opened.error().text());
        store = *opened;
    }

    // The loop thread uses this object's members, so it is told to exit and joined before they are
    // destroyed. If start() never ran there is no thread to join.
    ~World()
    {
        memory.shell->exit(0);
        if (m_loop.joinable())
            m_loop.join();
    }

    // Runs before start(), so the inserts do not compete with the clipboard monitor. The embedding
    // is stored under the id that the insert returns, hence two steps per row; a failure in either
    // ends the program.
    void fill(std::mt19937& random)
    {
        for (std::size_t i = 0; i < row_count; ++i) {
            auto clip = store->insert_clip(util::str_cat("clip number ", i), std::nullopt, std::nullopt);
            if (!clip)
                fail(clip.error().text());
            if (auto stored = store->set_embedding(db::RowKind::Clip, clip->id, unit_vector(random)); !stored)
                fail(stored.error().text());
        }
    }

    void start()
    {
        platform::AppSpec spec{
            .commands = commands::dispatch,
            .plugins = {},
            .setup = [this](const platform::AppHandle& app) -> std::expected<void, std::string> {
                APP_HANDLE.set(app);
                // The monitor starts before the application state is built, because the state
                // carries the pause flag returned here.
                paused = clipboard::spawn(app, store);
                app->shell->state().manage(std::make_shared<AppState>(AppState{
                    .store = store,
                    .clipboard_paused = paused,
                    .registry = extensions::load(app),
                    .pending_update = std::make_shared<updates::PendingUpdate>(),
                    .db_was_reset = false,
                }));
                hotkeys::register_at_startup(app, *store);
                return {};
            },
            .context = config::run_inner(config::builtin_assets()),
        };
        // The lambda is mutable so that it can move the spec on into run(). This thread, not the
        // process's first one, is the shell's main thread in the measurements.
        m_loop = std::jthread(
            [this, spec = std::move(spec)]() mutable { (void)memory.shell->run(std::move(spec), memory.app); });
        // Commands are timed from the moment they are posted, so posting before the loop runs
        // would count start-up as latency.
        if (!memory.shell->wait_until_running(10s))
            fail("the shell loop did not start");
    }

    struct Took {
        double answered_ms;   // posted until the loop gave the answer
        double round_trip_ms; // posted until the caller holds the answer
    };

    // Posts one command and blocks until its answer arrives, so at most one measured command is in
    // flight. A missing answer after 10 s, or an error answer, ends the program rather than
    // leaving a gap in the samples.
    Took call(const char* command)
    {
        using Clock = std::chrono::steady_clock;
        const auto posted = Clock::now();
        // The time travels with the answer because it has to be read where the answer is given;
        // read after receiving, it would include this thread's wake-up.
        auto [sender, receiver] = util::oneshot<std::pair<Clock::time_point, platform::Answer>>();
        // std::function needs a copyable callable; the sender is move-only.
        auto slot = std::make_shared<decltype(sender)>(std::move(sender));
        memory.shell->run_on_main([this, slot, command] {
            platform::Responder responder([slot](platform::Answer answer) {
                (void)std::move(*slot).send({Clock::now(), std::move(answer)});
            });
            (void)commands::dispatch(
                platform::Invocation{"main", command, platform::JsonPayload{}, std::move(responder), memory.app});
        });
        auto answer = receiver.recv_for(10s);
        const auto received = Clock::now();
        if (!answer || !answer->second.has_value())
            fail(util::str_cat(command, " failed"));
        // If the answer is given 0.30 ms after posting and this thread wakes at 0.35 ms, the
        // result is 0.30 and 0.35; the difference is the wake-up.
        const auto ms = [](auto duration) { return std::chrono::duration<double, std::milli>(duration).count(); };
        return {ms(answer->first - posted), ms(received - posted)};
    }

    util::ManualClock clock;
    platform::memory::MemoryPlatform memory;
    std::shared_ptr<db::Store> store;
    clipboard::PauseFlag paused;
    // Set once before the load threads exist and only read afterwards, so the searchers share it
    // without a lock.
    std::vector<float> query;

private:
    // Must stay declared before m_dir, whose initialiser reads the folder's path.
    test::TempDir m_temp{"commands-bench"};
    fs::path m_dir = m_temp.path();
    std::jthread m_loop;
};

// Does not own the World, which lives in main. It has to be set before the benchmarks run, since
// they and the load threads dereference it unchecked.
World* world = nullptr;

// Semantic searches over every stored vector, back to back, and a copy on the pasteboard every
// 50 ms for the clipboard monitor, until the load goes.
class Load {
public:
    Load()
    {
        for (int i = 0; i < searchers; ++i) {
            m_threads.emplace_back([](std::stop_token stop) {
                while (!stop.stop_requested())
                    (void)search::search_by_vector(*world->store, world->query, std::nullopt);
            });
        }
        // The counter makes each copy differ from the one before, so the pasteboard content keeps
        // changing. The pause comes after the copy, so the period is 50 ms plus the time the copy
        // takes.
        m_threads.emplace_back([](std::stop_token stop) {
            for (int copy = 0; !stop.stop_requested(); ++copy) {
                world->memory.pasteboard->copy_from_other_app(util::str_cat("copied text ", copy));
                std::this_thread::sleep_for(50ms);
            }
        });
        // Let the first searches get under way.
        std::this_thread::sleep_for(200ms);
    }

private:
    // Destroying a jthread requests stop and joins, so the load's end waits for a search already
    // under way.
    std::vector<std::jthread> m_threads;
};

struct Samples {
    std::vector<double> answered_ms;
    std::vector<double> round_trip_ms;
};

// Both sets grow across repetitions and are not cleared, so the percentiles cover the repetitions
// together.
Samples idle;
Samples loaded;

void measure(benchmark::State& state, Samples& into)
{
    for (auto _ : state) {
        for (int i = 0; i < calls_per_run; ++i) {
            // Alternates the two commands, 200 calls of each per run, so both are spread over the
            // same stretch of load.
            const auto took = world->call(i % 2 == 0 ? "list_clips" : "get_hotkeys");
            into.answered_ms.push_back(took.answered_ms);
            into.round_trip_ms.push_back(took.round_trip_ms);
        }
        // Manual timing needs a value for each iteration. Zero is enough, as the results come from
        // the samples and not from the library's own times.
        state.SetIterationTime(0);
    }
}

void BM_commands_idle(benchmark::State& state)
{
    measure(state, idle);
}

void BM_commands_under_load(benchmark::State& state)
{
    // Lives only for this function, so a later idle repetition runs without the load and each
    // loaded one starts it afresh.
    const Load load;
    measure(state, loaded);
}

// A fixed single iteration keeps the library from adding trial runs, whose calls would also land
// in the samples.
BENCHMARK(BM_commands_idle)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_commands_under_load)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Nearest-rank percentile on a sorted copy: for 1,200 values the rank is 1,188, so index 1,187.
// The list must not be empty, since the subtraction would wrap around; main checks this before
// calling.
double p99(std::vector<double> values)
{
    std::ranges::sort(values);
    const auto at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

using talvine::bench::print_figure;

} // namespace

int main(int argc, char** argv)
{
    talvine::bench::initialize_interleaved(argc, argv);
    const util::LogCapture quiet;
    // The fixed seed repeats the same sequence of vectors from run to run with the same standard
    // library.
    std::mt19937 random(11);
    World setup;
    world = &setup;
    std::fprintf(stderr, "filling a store with %zu embedded clips...\n", row_count);
    setup.fill(random);
    setup.query = unit_vector(random);
    setup.start();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The ratios need both states, so if a command-line filter leaves one out, no figures are
    // printed.
    if (!idle.answered_ms.empty() && !loaded.answered_ms.empty()) {
        const auto report = [](const char* what, const std::vector<double>& at_idle,
                               const std::vector<double>& under_load) {
            std::printf("%s: p99 idle %.3f ms, under load %.3f ms; slowest idle %.3f ms, under load %.3f ms (%zu and "
                        "%zu calls)\n",
                        what, p99(at_idle), p99(under_load), std::ranges::max(at_idle), std::ranges::max(under_load),
                        at_idle.size(), under_load.size());
        };
        report("answered on the main thread", idle.answered_ms, loaded.answered_ms);
        report("round trip", idle.round_trip_ms, loaded.round_trip_ms);
        // Above 1 means slower under load: 0.6 ms against 0.4 ms idle prints as 1.5.
        print_figure("command_p99_under_load_vs_idle", p99(loaded.answered_ms) / p99(idle.answered_ms), "x");
        print_figure("command_p99_ms_under_load", p99(loaded.answered_ms), "ms");
        print_figure("command_round_trip_p99_under_load_vs_idle", p99(loaded.round_trip_ms) / p99(idle.round_trip_ms),
                     "x");
    }
    // Cleared before setup is destroyed at the end of main, so the pointer never refers to a dead
    // World.
    world = nullptr;
    return 0;
}
