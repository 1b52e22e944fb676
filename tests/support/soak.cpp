// The soak's driver: the application's modules on the memory platform, moved through simulated
// days by a hand-driven clock, with the loopback servers in a child process.
#include "support/soak.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "app/dictation.h"
#include "auth/auth.h"
#include "clipboard/clipboard.h"
#include "db/store.h"
#include "embed/embed.h"
#include "embed/embed_fixture.h"
#include "extensions/registry.h"
#include "platform/linux/updater.h"
#include "platform/memory/platform.h"
#include "search/search.h"
#include "state/state.h"
#include "support/http_server.h"
#include "support/lasting_clock.h"
#include "support/temp_dir.h"
#include "support/tone.h"
#include "tts/reading/task.h"
#include "updates/minisign_signer.h"
#include "updates/updates.h"
#include "util/log.h"
#include "util/oneshot.h"
#include "util/try.h"

namespace talvine::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Time is counted in copies, one every 5 s: a dictation and a reading every 10 minutes, a search
// and an update check every hour.
constexpr auto clip_period = 5s;
// 120 copies of 5 s are 600 s, the 10 minutes between dictations.
constexpr std::size_t clips_per_dictation = 120;
// 720 copies of 5 s are 3,600 s. It is a multiple of clips_per_dictation, so an hourly search
// comes right after a dictation and a reading.
constexpr std::size_t clips_per_hour = 720;
// 24 hours of 720 copies, which also makes 144 dictations, 144 readings and 24 searches a day.
constexpr std::size_t clips_per_day = 17'280;
// The monitor and the purge thread always sleep on the clock between their rounds.
constexpr std::size_t resident_sleepers = 2;
// Real time any one step may take on a loaded machine, under a sanitizer too.
constexpr auto patience = 60s;
// One broken rule could fail for every stored row; the first 50 messages are kept and later ones
// dropped.
constexpr std::size_t kept_failures = 50;

// Lowercase letters for n, so texts differ without digits the clipboard's secret filter weighs.
std::string letters(std::size_t n)
{
    // Base 26 with 'a' as zero, built from the last letter to the first: 0 gives "a", 25 "z", 26
    // "ba". The loop body runs before its test so that 0 still gets a letter, and no two numbers
    // share a text.
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>('a' + n % 26));
        n /= 26;
    } while (n > 0);
    return out;
}

// Depends on n alone, so check_texts() can build the same text again at the end. The words after
// the number are the ones search_once() looks for.
std::string clip_text(std::size_t n)
{
    return "note " + letters(n) + " the quick brown fox jumps over the lazy dog";
}

std::string dictation_text(std::size_t n)
{
    return "dictated " + letters(n) + " hello world the cafe";
}

std::string reading_text(std::size_t n)
{
    return "The quick brown fox reads " + letters(n) + " aloud.";
}

// Polls often: it runs between every two steps of the soak.
bool eventually(const std::function<bool()>& done)
{
    // Real time, not the soak's clock: that one moves only when the thread waiting here advances
    // it.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // A day has 17,280 copies, each followed by a wait; a single 10 ms sleep in each would add
        // about 173 s per simulated day.
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Sums the bytes in use in ordinary blocks and in blocks mapped on their own, since mallinfo2
// reports large allocations only in the second figure. Freed memory the allocator still holds is
// not counted.
std::uint64_t heap_in_use()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The iterator's own descriptor is in the count too. It is there at each measurement, so it
// cancels out in descriptor_growth().
std::size_t open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Plays at once: the readings are paced by the speech endpoint, not by the sound card.
class InstantSink final : public platform::AudioSink {
public:
    void append(std::vector<float>, std::uint16_t, std::uint32_t) override {}
    void pause() override {}
    void play() override {}
    void stop() override {}
    // The samples are dropped in append(), so nothing is ever queued and a caller that waits for
    // the queue to drain is done at once.
    bool empty() override { return true; }
    util::Nanos played() override { return util::Nanos{0}; }
};

class InstantOutput final : public platform::AudioOutput {
public:
    std::expected<std::unique_ptr<platform::AudioSink>, std::string> open_default() override
    {
        return std::make_unique<InstantSink>();
    }
};

// The speech endpoint and the update server, in a child process of their own: what they record
// and the connection threads they keep do not count in this process's heap and descriptors.
class ServerProcess {
public:
    // `speech` is a plain base address, while `updates` is a whole URL whose {{...}} placeholders
    // are passed on as they stand.
    struct Bases {
        std::string speech;
        std::string updates;
    };

    static std::expected<std::unique_ptr<ServerProcess>, std::string> start(const std::string& speech_body,
                                                                            const std::string& update_manifest)
    {
        int bases[2];
        int lifeline[2];
        if (::pipe2(bases, O_CLOEXEC) != 0 || ::pipe2(lifeline, O_CLOEXEC) != 0)
            return std::unexpected(std::string("pipe failed"));
        const pid_t child = ::fork();
        if (child < 0)
            return std::unexpected(std::string("fork failed"));
        if (child == 0)
            serve(bases[1], lifeline[0], speech_body, update_manifest);
        ::close(bases[1]);
        ::close(lifeline[0]);
        // Owns the child before anything is read from it, so a return with an error below still
        // ends and collects it.
        auto process = std::unique_ptr<ServerProcess>(new ServerProcess(child, lifeline[1]));
        std::string text;
        char buffer[256];
        // Reads until end of file, which comes once no write end is open. The parent closed its
        // own copy above; with that one open this loop would not end. A child that dies early also
        // ends it, with less text than expected.
        for (ssize_t got; (got = ::read(bases[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        ::close(bases[0]);
        const auto newline = text.find('\n');
        if (newline == std::string::npos || text.back() != '\n')
            return std::unexpected("the server process did not start: " + text);
        // Two lines, each ended by a newline. For "A\nBC\n" the newline is at 1 and the size is 5,
        // so the second part starts at 2 and is 5 - 1 - 2 = 2 characters long: "BC".
        process->m_bases = {text.substr(0, newline), text.substr(newline + 1, text.size() - newline - 2)};
        return process;
    }

    ~ServerProcess()
    {
        ::close(m_lifeline);
        int status = 0;
        // 500 rounds of 10 ms give the child about 5 s to leave by itself. After SIGKILL a
        // blocking waitpid collects it, so no zombie stays behind.
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                return;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }

    [[nodiscard]] const Bases& bases() const { return m_bases; }

private:
    ServerProcess(pid_t pid, int lifeline)
        : m_pid(pid)
        , m_lifeline(lifeline)
    {
    }

    // The child: both servers, their addresses on one line each, then a wait until the parent
    // closes its end of the lifeline (or dies).
    [[noreturn]] static void serve(int bases, int lifeline, const std::string& speech_body,
                                   const std::string& update_manifest)
    {
        // Started after the fork, so the servers' threads and sockets belong to the child alone.
        auto speech = HttpServer::start();
        auto updates = HttpServer::start();
        // If either server fails to start, nothing is written, and the parent finds no newline and
        // reports the failure.
        if (speech && updates) {
            speech->handle(always(Reply{.body = speech_body}));
            updates->handle(always(Reply{.body = update_manifest}));
            const std::string lines =
                speech->base() + "\n" + updates->url("/api/updates/{{target}}/{{arch}}/{{current_version}}") + "\n";
            (void)!::write(bases, lines.data(), lines.size());
        }
        ::close(bases);
        char ignored;
        while (::read(lifeline, &ignored, 1) > 0) {}
        // Leaves without running destructors or exit handlers and without flushing output buffers,
        // all of which the fork copied from the parent.
        std::_Exit(0);
    }

    pid_t m_pid;
    int m_lifeline;
    Bases m_bases;
};

std::string tone_wav()
{
    const auto samples = test::sine(440, 24000, 1, 0.005);
    const auto wav = test::wav_file(test::WavShape{}, samples);
    return std::string(wav.begin(), wav.end());
}

std::string update_manifest()
{
    // The platform key carries this machine's name, such as "linux-x86_64", so the manifest has a
    // package for the host it runs on. Its version, 0.2.0, is above the 0.0.1 that run_soak()
    // gives the updater, so there is a newer one to find.
    utsname host{};
    ::uname(&host);
    const nlohmann::json package = {{"url", "https://downloads.example/talvine.tar.gz"}, {"signature", "c2ln"}};
    const nlohmann::json manifest = {{"version", "0.2.0"},
                                     {"notes", "Faster start"},
                                     {"platforms", {{std::string("linux-") + host.machine, package}}}};
    return manifest.dump();
}

// These overloads let check_texts() treat both kinds of row alike. A clip without text reads as
// empty, which matches no expected text and is reported.
std::string row_text(const db::Clip& clip)
{
    return clip.text.value_or("");
}

std::string row_text(const db::Dictation& dictation)
{
    return dictation.text;
}

// One thread drives everything: it causes an event, advances the simulated clock, and waits until
// the other threads have reacted and sleep again before the next step. A step that gets stuck ends
// the soak with an error; a wrong result is noted by fail() and the soak goes on. run() is for one
// call, as it moves the result out.
class Soak {
public:
    Soak(const SoakOptions& options, std::unique_ptr<ServerProcess> servers, platform::memory::MemoryPlatform memory,
         util::ManualClock& clock, const AppState& state)
        : m_options(options)
        , m_servers(std::move(servers))
        , m_memory(std::move(memory))
        , m_clock(clock)
        , m_store(state.store)
        , m_paused(state.clipboard_paused)
        , m_pending(state.pending_update)
    {
    }

    std::expected<SoakResult, std::string> run()
    {
        auto soaked = soak_days();
        // Runs after a failed soak as well, so the monitor is joined and the engine gone before
        // anything is returned. The rows are read back only after this, when the monitor can no
        // longer add one.
        stop();
        if (!soaked)
            return std::unexpected(soaked.error());
        read_everything_back();
        return std::move(m_result);
    }

    // The paste hook counts each paste chord.
    void count_pastes()
    {
        // The hook keeps this object's address, so the Soak must stay where it is once this has
        // been called.
        m_memory.keys->on_paste([this] { ++m_pastes; });
    }

private:
    using Step = std::expected<void, std::string>;

    Step soak_days()
    {
        TRY(start());
        for (int day = 1; day <= m_options.days; ++day) {
            for (std::size_t tick = 0; tick < clips_per_day; ++tick) {
                TRY(copy_one());
                // m_copied runs on across the days and is raised by copy_one(), so the first
                // dictation follows copy 120 and not copy 0.
                if (m_copied % clips_per_dictation == 0) {
                    TRY(dictate_one());
                    TRY(read_one());
                }
                if (m_copied % clips_per_hour == 0) {
                    search_once();
                    check_for_update();
                }
            }
            TRY(end_day(day));
        }
        return {};
    }

    Step start()
    {
        m_tts_app = tts_platform();
        // Set before the engine starts, so its speech requests go to the child process from the
        // first one on.
        auth::override_cloud_base(m_servers->bases().speech);
        auto engine = tts::start(m_tts_app, [] { return std::optional<std::string>("soak-bearer"); });
        if (!engine)
            return std::unexpected("read-aloud: " + engine.error());
        m_tts.emplace(std::move(*engine));
        m_monitor = std::jthread([this](std::stop_token stop) {
            clipboard::internal::run_until(
                m_memory.app, m_store, m_paused, std::move(stop),
                {.queue_embedding = [this](auto store, db::RowKind kind, std::string id, std::string text) {
                    // Counted before the embedding is queued: a clip can be handled while its
                    // vector is still to come. end_day() waits for the vectors.
                    ++m_clips_handled;
                    embed::embed_row_async(std::move(store), kind, std::move(id), std::move(text));
                }});
        });
        std::thread(db::purge_old_clips_loop, m_memory.app).detach();
        // Both threads must be asleep before the first advance. One that began its sleep
        // afterwards would count from the later time and miss that step.
        if (!m_clock.wait_for_sleepers(resident_sleepers, patience))
            return std::unexpected(std::string("the monitor and the purge thread did not start"));
        return {};
    }

    // The read-aloud task on the real clock, into an output that plays at once.
    [[nodiscard]] platform::AppHandle tts_platform() const
    {
        // Works on a copy, so the other modules keep the memory platform's output and the
        // simulated clock. With the real clock here, the engine's sleeps do not disturb the number
        // of sleepers that settle() compares.
        platform::Platform os = *m_memory.app;
        os.audio_output = std::make_shared<InstantOutput>();
        os.clock = &util::system_clock();
        return std::make_shared<const platform::Platform>(std::move(os));
    }

    // Blocks until reached() holds and every thread that sleeps on the clock, `extra` more than
    // the resident ones, is asleep again, so the next advance reaches them all.
    Step settle(const std::function<bool()>& reached, std::size_t extra, std::string_view what)
    {
        // Both halves are needed. The count alone can still be right just after an advance, before
        // the woken threads have run; reached() alone can hold while a thread is still on its way
        // back to sleep.
        if (eventually([&] { return reached() && m_clock.sleepers() == resident_sleepers + extra; }))
            return {};
        return std::unexpected(
            util::str_cat("stuck ", what, " at clip ", m_copied, " with ", m_clock.sleepers(), " threads asleep"));
    }

    Step copy_one()
    {
        // The text is made from the count before it is raised, so the copies are numbered from 0,
        // as check_texts() expects.
        m_memory.pasteboard->copy_from_other_app(clip_text(m_copied));
        ++m_copied;
        m_clock.advance(clip_period);
        // Waiting after each copy gives the monitor the chance to see it before the next one
        // replaces it on the pasteboard.
        return settle([&] { return m_clips_handled.load() == m_copied; }, 0, "storing a copied text");
    }

    // The finishing task of a dictation whose text is ready at the release: stored, embedded,
    // pasted, and the monitor paused around the paste, through the 100 ms before the paste, the
    // 400 ms the application has to read it and the monitor's 600 ms pause after it.
    Step dictate_one()
    {
        // The counters run over the whole soak, so this dictation is recognised by their rise of
        // one from here.
        const std::size_t pasted_before = m_pastes.load();
        const std::size_t stored_before = m_dictations_handled.load();
        auto [sender, receiver] = util::oneshot<std::string>();
        // Declared before the thread that sets it: locals go in reverse order, so the jthread
        // joins while this flag still exists.
        std::atomic<bool> ended = false;
        std::jthread task([this, &ended, receiver = std::move(receiver),
                           place = dictation::PastePlace::take()]() mutable {
            // Needs a thread of its own, because it sleeps on the clock that this thread advances.
            dictation::finish(m_memory.app, "stt-local-en", std::move(receiver), 30s,
                              {.queue_embedding =
                                   [this](auto store, db::RowKind kind, std::string id, std::string text) {
                                       ++m_dictations_handled;
                                       embed::embed_row_async(std::move(store), kind, std::move(id), std::move(text));
                                   }},
                              std::move(place));
            ended = true;
        });
        if (!std::move(sender).send(dictation_text(m_dictated++)))
            return std::unexpected(std::string("the finishing task did not take the text"));
        // The extra sleeper is the finishing task, now in its 100 ms before the paste: three
        // threads asleep in all.
        TRY(settle([&] { return m_dictations_handled.load() == stored_before + 1; }, 1, "storing a dictation"));
        m_clock.advance(100ms);
        TRY(settle([&] { return m_pastes.load() == pasted_before + 1; }, 1, "pasting a dictation"));
        m_clock.advance(400ms);
        // The task has ended by now, so the extra sleeper is the pause that still holds the
        // monitor back. The 600 ms below end it, and the count falls back to two.
        TRY(settle([&] { return ended.load(); }, 1, "restoring the clipboard"));
        m_clock.advance(600ms);
        TRY(settle([&] { return !m_paused->load(); }, 0, "resuming the monitor"));
        return {};
    }

    Step read_one()
    {
        // A new capture for each reading, opened before the command is sent, so the "done" line
        // found below cannot be an earlier reading's and cannot be missed.
        util::LogCapture log;
        if (!m_tts->tx.send(tts::cmd::Speak{reading_text(m_result.readings)}))
            return std::unexpected(std::string("the read-aloud task is gone"));
        if (!log.wait_for_line("\u23F9 done", patience))
            return std::unexpected("a reading did not end: " + log.err());
        ++m_result.readings;
        // Errors logged by a reading that did finish are noted as a failure without ending the
        // soak.
        if (!log.err().empty())
            fail("reading: " + log.err());
        return {};
    }

    void search_once()
    {
        auto found = search::semantic_search(*m_store, "the quick brown fox", 10);
        ++m_result.searches;
        if (!found)
            fail("search: " + found.error());
        else if (found->empty())
            fail("search found nothing");
    }

    void check_for_update()
    {
        util::LogCapture log;
        updates::run_check(m_memory.app, *m_store, *m_pending);
        ++m_result.update_checks;
        // The simulated clock stands still during the check, so a check that was recorded carries
        // exactly the current time. An older value means this one was not recorded.
        if (updates::last_check_ms(*m_store) != static_cast<std::uint64_t>(m_clock.now_ms()))
            fail("update check: " + log.err());
    }

    // The day's work settles (every row embedded), the backends forget what they recorded, and
    // the heap and the descriptors are measured.
    Step end_day(int day)
    {
        const auto embedded = [&] {
            for (const db::RowKind kind : {db::RowKind::Clip, db::RowKind::Dictation}) {
                // A store error counts as not finished yet and is asked again, until the patience
                // runs out.
                auto missing = m_store->rows_missing_embedding(kind);
                if (!missing || !missing->empty())
                    return false;
            }
            return true;
        };
        if (!eventually(embedded))
            return std::unexpected(util::str_cat("day ", day, ": the embedding worker did not catch up"));
        // Cleared before the measurement: these records grow with each step and would show up as
        // growth of the heap.
        m_memory.journal->clear();
        m_memory.shell->clear_emitted();
        m_memory.pasteboard->clear_writes();
        // The two row counts are totals since the start, not the day's own: 17,280 clips after the
        // first day, 34,560 after the second.
        const DayMeasure measure{day, heap_in_use(), open_descriptors(), m_clips_handled.load(),
                                 m_dictations_handled.load()};
        m_result.days.push_back(measure);
        if (m_options.on_day)
            m_options.on_day(measure);
        return {};
    }

    void stop()
    {
        // The monitor sees the request when its sleep ends.
        m_monitor.request_stop();
        // The monitor sleeps on the simulated clock, so the join below would wait forever without
        // this advance. The request comes first, so that the woken monitor finds it.
        m_clock.advance(clip_period);
        m_monitor = {};
        // The engine goes before the address override, so it does not outlive the local speech
        // address. If start() failed early, the engine and the thread are empty and these steps do
        // nothing.
        m_tts.reset();
        auth::override_cloud_base(std::nullopt);
    }

    // Every row the soak stored, read back with its text and its vector.
    void read_everything_back()
    {
        m_result.clips_stored = m_clips_handled.load();
        m_result.dictations_stored = m_dictations_handled.load();
        auto clips = m_store->list_clips(-1);
        auto dictations = m_store->list_dictations(-1);
        if (!clips || !dictations) {
            fail("listing the rows failed");
            return;
        }
        check_texts("clip", *clips, m_copied, clip_text);
        check_texts("dictation", *dictations, m_dictated, dictation_text);
        for (const db::RowKind kind : {db::RowKind::Clip, db::RowKind::Dictation}) {
            auto vectors = m_store->all_embeddings(kind);
            const std::size_t rows = kind == db::RowKind::Clip ? clips->size() : dictations->size();
            // Each row must have one vector; a failed query is reported as 0 vectors.
            if (!vectors || vectors->size() != rows)
                fail(util::str_cat(db::debug_name(kind), ": ", vectors ? vectors->size() : 0, " vectors for ", rows,
                                   " rows"));
        }
    }

    template <class Row>
    void check_texts(std::string_view kind, const std::vector<Row>& rows, std::size_t made,
                     std::string (*text_of)(std::size_t))
    {
        // Expected texts are struck off as rows claim them. With "a" and "b" expected and the rows
        // "a" and "a", the second "a" is reported as unexpected and "b" as missing, though the
        // number of rows is right.
        std::set<std::string> expected;
        for (std::size_t n = 0; n < made; ++n)
            expected.insert(text_of(n));
        if (rows.size() != made)
            fail(util::str_cat(made, " ", kind, "s stored, ", rows.size(), " read back"));
        for (const Row& row : rows) {
            const std::string text = row_text(row);
            if (expected.erase(text) != 1)
                fail(util::str_cat(kind, " ", row.id, " reads back as \"", text, "\""));
        }
        for (const std::string& missing : expected)
            fail(util::str_cat(kind, " missing: \"", missing, "\""));
    }

    void fail(std::string what)
    {
        if (m_result.failures.size() < kept_failures)
            m_result.failures.push_back(std::move(what));
    }

    // Held by reference, so the caller's options, with the on_day callback, must live until run()
    // returns.
    const SoakOptions& m_options;
    // Declared before the platform, the engine and the monitor, so the server process is ended
    // after they are gone.
    std::unique_ptr<ServerProcess> m_servers;
    platform::memory::MemoryPlatform m_memory;
    util::ManualClock& m_clock;
    std::shared_ptr<db::Store> m_store;
    clipboard::PauseFlag m_paused;
    std::shared_ptr<updates::PendingUpdate> m_pending;
    platform::AppHandle m_tts_app;
    std::optional<tts::Engine> m_tts;
    // stop() joins it rather than leaving that to the destructor: the counters its callback raises
    // are declared below and would be destroyed first.
    std::jthread m_monitor;
    // Raised on the monitor's thread and read by the driving one, hence atomic; the dictation
    // counter is shared in the same way. The plain counters further down belong to the driving
    // thread.
    std::atomic<std::size_t> m_clips_handled = 0;
    std::atomic<std::size_t> m_dictations_handled = 0;
    std::atomic<std::size_t> m_pastes = 0;
    std::size_t m_copied = 0;
    std::size_t m_dictated = 0;
    SoakResult m_result;
};

} // namespace

std::expected<SoakResult, std::string> run_soak(const SoakOptions& options)
{
    // Before any thread of this process starts: the servers' process is forked from it.
    auto servers = ServerProcess::start(tone_wav(), update_manifest());
    if (!servers)
        return std::unexpected(servers.error());

    // Declared before the store, the platform and the Soak, so it is destroyed after them.
    const TempDir dir("soak");
    const fs::path data = dir.path() / "data";
    test::install_model(data / "models" / std::string(test::provider_dir_name));
    const test::MinisignSigner signer;
    // Takes the update address while `servers` still owns the process; further down that pointer
    // is moved into the Soak.
    auto updater = platform::linux_desktop::HttpUpdater::create(
        config::UpdaterSettings{{(*servers)->bases().updates}, signer.public_key_base64()}, updates::minisign_check,
        "0.0.1", dir.path() / "updates");
    if (!updater)
        return std::unexpected("updater: " + updater.error());
    // The purge thread sleeps on the clock for the rest of the process.
    util::ManualClock& clock = lasting_clock();
    auto memory = platform::memory::make_memory_platform({.data_dir = data, .clock = &clock, .updater = *updater});
    auto store = db::Store::open(data / "talvine.db", db::OpenDeps{*memory.keychain, *memory.random, clock});
    if (!store)
        return std::unexpected("store: " + store.error().text());

    using test::Globals;
    auto registry = std::make_shared<const extensions::Registry>(extensions::Registry{
        {Globals::manifest("embed-test", {Globals::provider("embed-test", true, Globals::download())})}});
    // Both globals refuse a second value, and the modules would go on using the first run's
    // platform, so another run is turned down here.
    if (!APP_HANDLE.set(memory.app) || !extensions::REGISTRY.set(registry))
        return std::unexpected(std::string("the soak runs once per process"));
    const auto state =
        std::make_shared<AppState>(AppState{.store = *store,
                                            .clipboard_paused = std::make_shared<std::atomic<bool>>(false),
                                            .registry = registry,
                                            .pending_update = std::make_shared<updates::PendingUpdate>(),
                                            .db_was_reset = false});
    memory.shell->state().manage(state);
    Soak soak(options, std::move(*servers), std::move(memory), clock, *state);
    soak.count_pastes();
    return soak.run();
}

double heap_growth_mb(const SoakResult& result)
{
    if (result.days.empty())
        return 0;
    // The first day is the baseline, so what the modules allocate once on starting is not counted
    // as growth, and a soak of one day gives 0. The conversion comes before the subtraction
    // because the heap may shrink: 50 MiB then 48 MiB gives -2.
    const double first = static_cast<double>(result.days.front().heap_bytes);
    const double last = static_cast<double>(result.days.back().heap_bytes);
    return (last - first) / (1024.0 * 1024.0);
}

long descriptor_growth(const SoakResult& result)
{
    if (result.days.empty())
        return 0;
    // Signed for the same reason: 40 descriptors on the first day and 38 on the last give -2,
    // where an unsigned difference would wrap.
    return static_cast<long>(result.days.back().descriptors) - static_cast<long>(result.days.front().descriptors);
}

} // namespace talvine::test
