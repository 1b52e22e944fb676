// The model downloader against a real HTTP server on 127.0.0.1: clean runs, retries after faults,
// HTTP errors, redirects, the one-run-at-a-time lock and the folder claims, archives (hostile ones
// too), and the exact files, marker, console lines and events each leaves behind.
#include "extensions/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.h"
#include "extensions/registry.h"
#include "platform/events.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "support/skipping_clock.h"
#include "util/log.h"

namespace talvine::extensions::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using test::Reply;
using test::HttpServer;

// The step in which progress shows up here: a body of 4 chunks with a known length gives events at
// 25, 50, 75 and 100 percent. Bodies are sized in chunks so that the expected events can be
// written out exactly.
constexpr std::size_t chunk = 256 * 1024;

// Repeats a run of 23 values starting at the seed. A chunk of 262144 bytes leaves a remainder of
// 13 when divided by 23, so neighbouring chunks differ and one written in the wrong place shows up
// in the comparison.
std::string bytes(std::size_t size, char seed = 'a')
{
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return out;
}

// A file that is missing or cannot be opened reads as empty text, so a comparison with non-empty
// content also proves that the file exists.
std::string read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text)
{
    fs::create_directories(path.parent_path());
    // Replaces what the file held. The stream is a temporary, so it is flushed and closed by the
    // end of this statement and the code under test sees the whole text.
    std::ofstream(path, std::ios::binary) << text;
}

// Compares by name and whole payload, so an expected list fails on an extra, missing or reordered
// event as well as on a wrong field. The stream operator lets a failed match print readable JSON.
struct Event {
    std::string name;
    nlohmann::json payload;
    friend bool operator==(const Event&, const Event&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Event& e)
    {
        return out << e.name << " " << e.payload.dump();
    }
};

// The payload goes through the downloader's own to_json, so tests built on this check the values
// but not the key names; ProgressJson below pins those against literal JSON.
Event progress(std::string_view dir, std::string_view file, std::uint64_t downloaded,
               std::optional<std::uint64_t> total, double pct, std::size_t index, std::size_t count)
{
    return {std::string(platform::events::model_progress),
            to_json(Progress{std::string(dir), std::string(file), downloaded, total, pct, index, count})};
}

Event done(std::string_view dir)
{
    // The doubled braces matter: a list holding one pair whose first item is a string becomes a
    // JSON object, not an array.
    return {std::string(platform::events::model_done), {{"dir", dir}}};
}

Event failed(std::string_view dir, std::string_view error)
{
    return {std::string(platform::events::model_error), {{"dir", dir}, {"error", error}}};
}

// A tar.gz made with libarchive's writer, entries as given (hostile ones included).
struct TarEntry {
    std::string path = {};
    unsigned type = AE_IFREG;
    std::string data = {};
    std::string symlink = {};
    std::string hardlink = {};
};

// Builds the archive in memory: libarchive hands its compressed output to the callback, which
// appends it to a string. Filter and format have to be chosen before the writer is opened, and
// each entry's header has to be written before its data.
std::string tar_gz(const std::vector<TarEntry>& entries)
{
    std::string out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
            // Reports the whole block as taken; a smaller number would make libarchive offer the
            // rest again.
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    for (const TarEntry& spec : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, spec.path.c_str());
        archive_entry_set_filetype(entry, spec.type);
        // Folders need the execute bits to be entered, so they get 0755 and everything else 0644.
        archive_entry_set_perm(entry, spec.type == AE_IFDIR ? 0755 : 0644);
        if (!spec.symlink.empty())
            archive_entry_set_symlink(entry, spec.symlink.c_str());
        if (!spec.hardlink.empty())
            archive_entry_set_hardlink(entry, spec.hardlink.c_str());
        if (spec.type == AE_IFCHR)
            archive_entry_set_rdev(entry, makedev(1, 3));
        // The header records this size and libarchive accepts no more data than it says, so it is
        // set before the header is written. Entries without data get zero.
        archive_entry_set_size(entry, static_cast<la_int64_t>(spec.data.size()));
        archive_write_header(writer, entry);
        if (!spec.data.empty())
            archive_write_data(writer, spec.data.data(), spec.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and the gzip trailer through the callback, so the string
    // is a complete archive only after this call.
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// A test sets replies on the local server, runs ensure_provider on a spec, and then checks the
// four things a run leaves: files below models(), events from the in-memory shell, captured
// console lines, and the pauses the clock recorded. The clock skips its pauses, so waits of
// seconds or hours cost no real time. Fixture state does not carry over between tests, but claims
// and failure waits are kept per folder, which is why cases within one test use separate folders
// or the user's environment.
class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name together keep tests that run at the same time apart. A
        // folder left under the same name by an earlier process is removed first, since an old
        // marker would make a run return at once.
        dir = fs::temp_directory_path() / ("talvine-download-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        memory = platform::memory::make_memory_platform({.data_dir = dir, .clock = &clock});
        env = Env{memory.app, &clock};
        // Copied once env is filled in, so the two differ in nothing but who starts the run.
        user = env;
        user.start = Start::User;
        server = HttpServer::start();
        ASSERT_NE(server, nullptr);
    }
    void TearDown() override
    {
        server.reset();
        fs::remove_all(dir);
    }

    fs::path models() const { return dir / "models"; }

    // The address is known only once the server runs, so specs are built inside the tests. By
    // default "a.bin" is requested at /m/a.bin and stored as models/d/a.bin. A size_mb of 3 gives
    // 4 × 3 = 12 MiB, below the least bound, so 64 MiB applies to these downloads.
    manifest::DownloadSpec files_spec(std::vector<std::string> files, std::string base = "/m") const
    {
        return manifest::DownloadSpec{.source = "r2",
                                      .dir = "d",
                                      .base_url = server->url(base),
                                      .files = std::move(files),
                                      .size_mb = 3};
    }

    // The archive is stored beside the provider's folder as models/d.tar.gz, with
    // models/d.tar.part while it arrives. With a size_mb of 1 the download may reach the least
    // bound of 64 MiB, but the unpacked content only 4 × 1 MB.
    manifest::DownloadSpec archive_spec() const
    {
        return manifest::DownloadSpec{.source = "archive",
                                      .dir = "d",
                                      .archive = server->url("/d.tar.gz"),
                                      .size_mb = 1};
    }

    // Copies what the shell has recorded so far, in the order of emission, so a second call after
    // another run returns the earlier events too.
    std::vector<Event> events() const
    {
        std::vector<Event> seen;
        for (const auto& event : memory.shell->emitted())
            seen.push_back({event.event, event.payload});
        return seen;
    }

    // Declared before the platform and the environments that keep its address, so it is destroyed
    // after them.
    test::SkippingClock clock;
    fs::path dir;
    platform::memory::MemoryPlatform memory;
    // The program's own runs, which wait after a failure, and the user's, which go at once: a
    // test of several runs of one folder makes those after a failure the user's.
    Env env;
    Env user;
    std::unique_ptr<HttpServer> server;
};

TEST_F(Download, CleanRunFetchesEveryFileMarksTheFolderAndReportsEachWholePercent)
{
    // Smaller than one chunk, so its only event is the one at the end, already at 100 percent.
    const std::string small = bytes(1000);
    const std::string large = bytes(4 * chunk, 'k');
    server->route("/m/a.bin", {{.body = small}});
    server->route("/m/sub/b.bin", {{.body = large}});
    util::LogCapture log;

    const auto ready = ensure_provider(files_spec({"a.bin", "sub/b.bin"}), env);

    ASSERT_OK(ready);
    EXPECT_EQ(*ready, models() / "d");
    EXPECT_EQ(read_file(models() / "d/a.bin"), small);
    EXPECT_EQ(read_file(models() / "d/sub/b.bin"), large);
    EXPECT_EQ(read_file(models() / "d/.complete"), "ok");
    // The part file takes the place of the last extension: a.bin arrives as a.part and gets its
    // real name when it is whole.
    EXPECT_FALSE(fs::exists(models() / "d/a.part"));
    EXPECT_FALSE(fs::exists(models() / "d/sub/b.part"));
    // With an empty file list only the marker can make the folder count as ready.
    EXPECT_TRUE(provider_ready(files_spec({}), env));
    EXPECT_THAT(events(), ElementsAre(progress("d", "a.bin", 1000, 1000, 100.0, 0, 2),
                                      progress("d", "sub/b.bin", chunk, 4 * chunk, 25.0, 1, 2),
                                      progress("d", "sub/b.bin", 2 * chunk, 4 * chunk, 50.0, 1, 2),
                                      progress("d", "sub/b.bin", 3 * chunk, 4 * chunk, 75.0, 1, 2),
                                      progress("d", "sub/b.bin", 4 * chunk, 4 * chunk, 100.0, 1, 2), done("d")));
    EXPECT_EQ(log.out(), "[stt] downloading d (r2, ~3 MB)\u2026\n[stt] d ready\n");
    EXPECT_EQ(log.err(), "");
    EXPECT_TRUE(clock.sleeps().empty());
}

// The marker alone settles it: a.bin is listed but not on the disk, and no request is made to find
// that out.
TEST_F(Download, AMarkedFolderReturnsAtOnceWithoutRequestsLinesOrEvents)
{
    write_file(models() / "d/.complete", "ok");
    util::LogCapture log;
    const auto ready = ensure_provider(files_spec({"a.bin"}), env);
    ASSERT_OK(ready);
    EXPECT_EQ(*ready, models() / "d");
    EXPECT_EQ(server->hits("/m/a.bin"), 0u);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(log.lines().empty());
}

// Being there is enough: neither size nor content is compared with the host's. The skipped file
// still counts, so b.bin reports index 1 of 2.
TEST_F(Download, AFilePresentIsNotFetchedAgainAndTheNextKeepsItsIndex)
{
    write_file(models() / "d/a.bin", "whatever was there");
    server->route("/m/b.bin", {{.body = "bee"}});
    const auto ready = ensure_provider(files_spec({"a.bin", "b.bin"}), env);
    ASSERT_OK(ready);
    EXPECT_EQ(server->hits("/m/a.bin"), 0u);
    EXPECT_EQ(read_file(models() / "d/a.bin"), "whatever was there");
    EXPECT_THAT(events(), ElementsAre(progress("d", "b.bin", 3, 3, 100.0, 1, 2), done("d")));
}

TEST_F(Download, ACutMidBodyIsRetriedAndTheSecondAttemptCompletes)
{
    const std::string full = bytes(2 * chunk);
    // Replies are used in order, one for each request, and the last one repeats. The first claims
    // 524288 bytes but ends after 263144, which is the cut; the second is whole.
    server->route("/m/a.bin", {{.body = full.substr(0, chunk + 1000), .claimed_length = full.size()}, {.body = full}});
    util::LogCapture log;

    const auto ready = ensure_provider(files_spec({"a.bin"}), env);

    ASSERT_OK(ready);
    EXPECT_EQ(read_file(models() / "d/a.bin"), full);
    EXPECT_EQ(log.err(), util::str_cat("[stt] download ", server->url("/m/a.bin"), " attempt 1/3: size mismatch: got ",
                                       chunk + 1000, " of ", 2 * chunk, "\n"));
    EXPECT_THAT(clock.sleeps(), ElementsAre(2s));
    // 50 percent appears twice because the second attempt starts again from the first byte and
    // from no reported percentage. The 1000 bytes past the first chunk fill no further chunk, so
    // they bring no event before the cut.
    EXPECT_THAT(events(), ElementsAre(progress("d", "a.bin", chunk, 2 * chunk, 50.0, 0, 1),
                                      progress("d", "a.bin", chunk, 2 * chunk, 50.0, 0, 1),
                                      progress("d", "a.bin", 2 * chunk, 2 * chunk, 100.0, 0, 1), done("d")));
}

TEST_F(Download, ThreeFailuresInARowEndTheRunWithPausesAndModelError)
{
    // One byte short on every attempt, as a single reply serves all the requests.
    server->route("/m/encoder.onnx.data", {{.body = bytes(999), .claimed_length = 1000}});
    util::LogCapture log;
    const std::string url = server->url("/m/encoder.onnx.data");

    const auto ready = ensure_provider(files_spec({"encoder.onnx.data"}), env);

    const std::string error = "download " + url + " failed after 3 attempts: size mismatch: got 999 of 1000";
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), error);
    EXPECT_EQ(log.err(), "[stt] download " + url + " attempt 1/3: size mismatch: got 999 of 1000\n" +
                             "[stt] download " + url + " attempt 2/3: size mismatch: got 999 of 1000\n" +
                             "[stt] download " + url + " attempt 3/3: size mismatch: got 999 of 1000\n");
    // The pause is 2 seconds times the number of the attempt that failed, and the third failure
    // has one too.
    EXPECT_THAT(clock.sleeps(), ElementsAre(2s, 4s, 6s));
    // No progress comes before the error, because 999 bytes neither fill a chunk nor complete the
    // body.
    EXPECT_THAT(events(), ElementsAre(failed("d", error)));
    EXPECT_EQ(server->hits("/m/encoder.onnx.data"), 3u);
    EXPECT_FALSE(fs::exists(models() / "d/encoder.onnx.data"));
    EXPECT_FALSE(fs::exists(models() / "d/.complete"));
    // Only the last extension is replaced, so encoder.onnx.data has its part file at
    // encoder.onnx.part.
    EXPECT_FALSE(fs::exists(models() / "d/encoder.onnx.part")) << "the last attempt's part file stays behind";

    // Nothing is retried within the run: the next run starts over and can succeed, here one the
    // user starts, which does not wait after the failure.
    server->route("/m/encoder.onnx.data", {{.body = "data"}});
    const auto again = ensure_provider(files_spec({"encoder.onnx.data"}), user);
    ASSERT_OK(again);
    EXPECT_EQ(read_file(models() / "d/encoder.onnx.data"), "data");
}

TEST_F(Download, HttpErrorsCarryTheStatusAndItsReasonPhrase)
{
    const std::vector<std::pair<int, std::string>> statuses = {{404, "HTTP 404 Not Found"},
                                                               {500, "HTTP 500 Internal Server Error"}};
    for (const auto& [status, text] : statuses) {
        SCOPED_TRACE(text);
        const std::string path = "/e" + std::to_string(status);
        server->route(path + "/f.bin", {{.status = status, .body = "error page"}});
        auto spec = files_spec({"f.bin"}, path);
        // Each status gets a folder of its own, "/e404" giving "e404". In a shared folder the
        // second automatic run would be answered with the wait after the first failure and never
        // reach the server.
        spec.dir = path.substr(1);
        const auto ready = ensure_provider(spec, env);
        ASSERT_FALSE(ready.has_value());
        EXPECT_EQ(ready.error(), "download " + server->url(path + "/f.bin") + " failed after 3 attempts: " + text);
        EXPECT_FALSE(fs::exists(models() / spec.dir / "f.part"));
    }
}

TEST_F(Download, RedirectsAreFollowedButNotToOtherSchemes)
{
    server->route("/m/old.bin", {{.status = 302, .headers = {{"Location", "/m/new.bin"}}}});
    server->route("/m/new.bin", {{.body = "moved"}});
    const auto ready = ensure_provider(files_spec({"old.bin"}), env);
    ASSERT_OK(ready);
    // The file keeps the name the manifest asked for, whatever the redirect's target is called.
    EXPECT_EQ(read_file(models() / "d/old.bin"), "moved");
    EXPECT_EQ(server->hits("/m/new.bin"), 1u);

    server->route("/x/f.bin", {{.status = 302, .headers = {{"Location", "file:///etc/hostname"}}}});
    auto spec = files_spec({"f.bin"}, "/x");
    // Folder d is marked complete by now, so a run on it would return without asking the server;
    // the refusal needs a folder without a marker.
    spec.dir = "x";
    const auto refused = ensure_provider(spec, env);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), HasSubstr("failed after 3 attempts: request: "));
    EXPECT_FALSE(fs::exists(models() / "x/f.bin"));
}

// A 302 whose body never ends is left at its headers: the file comes from where it points, the
// run ends, and a loop of such redirects fails with a clear error.
TEST_F(Download, ARedirectWithAnEndlessBodyIsFollowedWithoutReadingIt)
{
    constexpr std::uint64_t endless = std::uint64_t{256} << 20;
    server->route("/m/a.bin", {{.status = 302, .headers = {{"Location", "/m/real.bin"}}, .endless_chunked = endless}});
    server->route("/m/real.bin", {{.body = "model"}});
    ASSERT_OK(ensure_provider(files_spec({"a.bin"}), env));
    EXPECT_EQ(read_file(models() / "d/a.bin"), "model");
    // The server counts what it sent for each request, and the count is settled only when that
    // reply ends. A figure below the full 256 MiB shows that the downloader hung up instead of
    // reading the body to its end.
    ASSERT_TRUE(server->wait_for_streamed("/m/a.bin", 1, 60s));
    EXPECT_LT(server->streamed("/m/a.bin").front(), endless);

    server->route("/x/loop.bin",
                  {{.status = 302, .headers = {{"Location", "/x/loop.bin"}}, .endless_chunked = endless}});
    auto spec = files_spec({"loop.bin"}, "/x");
    spec.dir = "x";
    const auto looped = ensure_provider(spec, env);
    ASSERT_FALSE(looped.has_value());
    EXPECT_THAT(looped.error(), HasSubstr("failed after 3 attempts: request: more than 10 redirects"));
    // Each attempt makes its first request and follows 10 redirects before giving up, so three
    // attempts make 3 × 11 = 33 requests.
    EXPECT_EQ(server->hits("/x/loop.bin"), 33u);
}

// A model host on this machine (tests) may hand over to another one here, never to a name
// outside loopback, even one that leads back here.
TEST_F(Download, ALoopbackDownloadIsRedirectedOnlyWithinLoopback)
{
    auto other = HttpServer::start();
    ASSERT_NE(other, nullptr);
    other->route("/m/a.bin", {{.body = "moved"}});
    server->route("/m/a.bin", {{.status = 302, .headers = {{"Location", other->url("/m/a.bin")}}}});
    ASSERT_OK(ensure_provider(files_spec({"a.bin"}), env));
    EXPECT_EQ(read_file(models() / "d/a.bin"), "moved");

    // The port is what follows the last colon of the base address, as the one after the scheme
    // comes earlier.
    const std::string other_port = other->base().substr(other->base().rfind(':') + 1);
    // Another spelling of the loopback address, on the second server's port. Following it could
    // reach that server, so zero hits there shows that the redirect was refused by its address and
    // not merely unreachable.
    const std::string outside = "http://[::ffff:127.0.0.1]:" + other_port + "/m/b.bin";
    other->route("/m/b.bin", {{.body = "leaked"}});
    server->route("/x/b.bin", {{.status = 302, .headers = {{"Location", outside}}}});
    auto spec = files_spec({"b.bin"}, "/x");
    spec.dir = "x";
    const auto refused = ensure_provider(spec, env);
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), HasSubstr("failed after 3 attempts: request: refused redirect to " + outside));
    EXPECT_EQ(other->hits("/m/b.bin"), 0u);
    EXPECT_FALSE(fs::exists(models() / "x/b.bin"));
}

TEST_F(Download, PlainHttpIsRefusedBeyondLoopbackWithoutAnyAttempt)
{
    auto spec = files_spec({"a.bin"});
    spec.base_url = "http://192.0.2.1/m";
    const auto ready = ensure_provider(spec, env);
    ASSERT_FALSE(ready.has_value());
    // The address is checked before the first request, so the text lacks the "failed after 3
    // attempts" wording and no pause is recorded. The refusal still goes out as an error event.
    EXPECT_EQ(ready.error(), "refused url (https only): http://192.0.2.1/m/a.bin");
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_THAT(events(), ElementsAre(failed("d", ready.error())));
}

// A host cannot fill the disk: a file or an archive past 4 × size_mb MiB, and never less than
// 64 MiB, is refused once its declared length or its bytes pass that, without another attempt,
// and its part file goes, an old one left by an earlier run too.
TEST_F(Download, AFileOrArchivePastFourTimesItsSizeIsRefusedAndItsPartRemoved)
{
    constexpr std::size_t least = std::size_t{64} << 20;
    // Claims 1 TiB and sends four bytes, so only the declared length can cause the refusal.
    server->route("/m/declared.bin", {{.body = "tiny", .claimed_length = std::size_t{1} << 40}});
    // One byte past the bound and no declared length, so only counting the bytes as they arrive
    // can catch it.
    server->route("/m/streamed.bin", {{.body = std::string(least + 1, 'x'), .send_length = false}});
    server->route("/d.tar.gz", {{.body = "tiny", .claimed_length = std::size_t{81} << 20}});
    struct Case {
        std::string name;
        manifest::DownloadSpec spec;
        std::string part;
        std::string url;
        int max_mib;
    };
    auto declared = files_spec({"declared.bin"});
    auto streamed = files_spec({"streamed.bin"});
    // Four times zero is zero, which the least bound raises to 64 MiB.
    streamed.size_mb = 0;
    auto archive = archive_spec();
    // 4 × 20 gives 80 MiB, and the declared 81 MiB is just above it. This shows that the larger of
    // the two bounds applies, not always the least one.
    archive.size_mb = 20;
    const std::vector<Case> cases = {
        {"a declared length past the least bound", declared, "d/declared.part", "/m/declared.bin", 64},
        {"a body without a length past the least bound", streamed, "d/streamed.part", "/m/streamed.bin", 64},
        {"an archive declaring more than 4 × size_mb", archive, "d.tar.part", "/d.tar.gz", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts an old part file in place, so its absence afterwards proves a removal even where
        // the refusal comes before any byte is written.
        write_file(models() / c.part, "left by an earlier run");
        util::LogCapture log;
        const std::size_t hits = server->hits(c.url);

        // The first two cases and the archive share folder d, so the user's environment is needed:
        // an automatic run would be held back by the failure before it.
        const auto ready = ensure_provider(c.spec, user);

        ASSERT_FALSE(ready.has_value());
        EXPECT_EQ(ready.error(), util::str_cat("download ", server->url(c.url), " refused: the provider's files pass ",
                                               c.max_mib, " MiB (4 × size_mb, at least 64 MiB)"));
        EXPECT_EQ(server->hits(c.url), hits + 1) << "no further attempt";
        EXPECT_THAT(log.err(), Not(HasSubstr(" attempt ")));
        EXPECT_FALSE(fs::exists(models() / c.part));
        EXPECT_FALSE(fs::exists(models() / "d/.complete"));
        EXPECT_EQ(events().back(), failed("d", ready.error()));
    }
    // Checked at this point because the last case below does retry, and so does pause.
    EXPECT_TRUE(clock.sleeps().empty());

    // Four times size_mb may pass the least bound, and a length of exactly the bound is no excess
    // (this one then falls short of what it declared).
    streamed.size_mb = 17;
    // 4 × 17 gives 68 MiB, which holds the same body of 64 MiB and one byte that was refused
    // above.
    ASSERT_OK(ensure_provider(streamed, user));
    EXPECT_EQ(fs::file_size(models() / "d/streamed.bin"), least + 1);
    // Exactly 64 MiB is let through to the transfer, where the four bytes sent fail the size check
    // three times. A refusal by the bound would have ended it after one attempt.
    server->route("/m/exact.bin", {{.body = "tiny", .claimed_length = least}});
    auto exact_spec = files_spec({"exact.bin"});
    // The successful run just before marked d complete, so this case needs another folder to
    // download anything.
    exact_spec.dir = "exact";
    const auto exact = ensure_provider(exact_spec, user);
    ASSERT_FALSE(exact.has_value());
    EXPECT_THAT(exact.error(), HasSubstr("failed after 3 attempts: size mismatch: got 4 of 67108864"));
}

// The bound holds for a provider's whole run: files that each fit are refused together once
// they pass it, the one past it goes with its part file and without another attempt, and those
// before it stay.
TEST_F(Download, AProvidersFilesShareOneBound)
{
    // One such file fits in 64 MiB and two make 80 MiB, so the second passes the bound partway. It
    // has no declared length, which leaves the running count to stop it.
    constexpr std::size_t file = std::size_t{40} << 20;
    server->route("/m/a.bin", {{.body = std::string(file, 'a')}});
    server->route("/m/b.bin", {{.body = std::string(file, 'b'), .send_length = false}});
    server->route("/m/c.bin", {{.body = "c"}});
    auto spec = files_spec({"a.bin", "b.bin", "c.bin"});
    spec.size_mb = 0;

    const auto ready = ensure_provider(spec, env);

    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), "download " + server->url("/m/b.bin") +
                                 " refused: the provider's files pass 64 MiB (4 × size_mb, at least 64 MiB)");
    EXPECT_EQ(fs::file_size(models() / "d/a.bin"), file);
    EXPECT_FALSE(fs::exists(models() / "d/b.bin"));
    EXPECT_FALSE(fs::exists(models() / "d/b.part"));
    EXPECT_EQ(server->hits("/m/b.bin"), 1u);
    // The run ends at the file that passed the bound, so later files are not asked for.
    EXPECT_EQ(server->hits("/m/c.bin"), 0u);
    EXPECT_FALSE(fs::exists(models() / "d/.complete"));

    // Four times a larger size_mb holds them all.
    spec.size_mb = 21;
    // 4 × 21 gives 84 MiB, enough for 40 + 40 MiB and the single byte of c.bin. The user starts
    // this run, so the failure above does not delay it.
    ASSERT_OK(ensure_provider(spec, user));
    EXPECT_EQ(fs::file_size(models() / "d/b.bin"), file);
}

// A download never takes the disk below its reserve, a file's or an archive's: it is refused
// before its bytes are written, without another attempt, and its part file goes.
TEST_F(Download, ADownloadKeepsTheDisksReserveFree)
{
    server->route("/m/a.bin", {{.body = "model"}});
    server->route("/d.tar.gz", {{.body = tar_gz({{.path = "d/model.onnx", .data = "small"}})}});
    Env reserved = user;
    // 2 to the power 62 bytes divided by 2 to the power 20 gives the 4398046511104 MiB in the
    // expected text.
    reserved.keep_free_bytes = std::uint64_t{1} << 62; // more than any disk here has
    const std::vector<std::pair<manifest::DownloadSpec, std::string>> cases = {
        {files_spec({"a.bin"}), "/m/a.bin"},
        {archive_spec(), "/d.tar.gz"},
    };
    for (const auto& [spec, url] : cases) {
        SCOPED_TRACE(url);
        // Clears what the previous case left, so the checks for absent files speak of this case
        // alone.
        fs::remove_all(models());
        const auto full = ensure_provider(spec, reserved);
        ASSERT_FALSE(full.has_value());
        EXPECT_EQ(full.error(),
                  "download " + server->url(url) + " refused: the disk would keep less than 4398046511104 MiB free");
        // The single request shows that the refusal comes once the host has been asked, and that
        // it is not retried.
        EXPECT_EQ(server->hits(url), 1u);
        EXPECT_FALSE(fs::exists(models() / "d/.complete"));
        EXPECT_FALSE(fs::exists(models() / "d/a.bin"));
        EXPECT_FALSE(fs::exists(models() / "d/a.part"));
        EXPECT_FALSE(fs::exists(models() / "d.tar.gz"));
        EXPECT_FALSE(fs::exists(models() / "d.tar.part"));
    }
}

TEST_F(Download, WithoutALengthOneProgressEventPerAttemptAndNoSizeCheck)
{
    // Two full chunks and ten bytes. Without a length the percentage stays at 0.0, so only the
    // first chunk brings an event: later ones show no new whole percent, and there is no final
    // 100.
    const std::string body = bytes(2 * chunk + 10);
    server->route("/m/a.bin", {{.body = body, .send_length = false}});
    const auto ready = ensure_provider(files_spec({"a.bin"}), env);
    ASSERT_OK(ready);
    EXPECT_EQ(read_file(models() / "d/a.bin"), body);
    EXPECT_THAT(events(), ElementsAre(progress("d", "a.bin", chunk, std::nullopt, 0.0, 0, 1), done("d")));
}

// Zero bytes received equals the declared zero, so the size check alone would accept this;
// emptiness is a failure of its own and is retried like the others.
TEST_F(Download, AnEmptyBodyFailsEvenWhenItsLengthIsZero)
{
    server->route("/m/a.bin", {{.body = ""}});
    const auto ready = ensure_provider(files_spec({"a.bin"}), env);
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), "download " + server->url("/m/a.bin") + " failed after 3 attempts: empty response");
}

// The folder is normally made on the way to its first file. With no files nothing makes it, so
// writing the marker is the step that fails, with the system's text for a missing path.
TEST_F(Download, AnEmptyFileListWithoutAFolderFailsAtTheMarker)
{
    const auto ready = ensure_provider(files_spec({}), env);
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), "mark complete: No such file or directory");
    EXPECT_THAT(events(), ElementsAre(failed("d", "mark complete: No such file or directory")));
}

TEST_F(Download, NoDataDirIsAnErrorEventToo)
{
    // Makes each request for the data directory fail from the first one on, so the three calls
    // below all meet the same failure. provider_ready has no error to return and answers false.
    memory.journal->fail("shell.app_data_dir", "none", 1, platform::memory::Journal::always);
    EXPECT_EQ(models_dir(env).error(), "no data dir");
    EXPECT_FALSE(provider_ready(files_spec({"a.bin"}), env));
    const auto ready = ensure_provider(files_spec({"a.bin"}), env);
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), "no data dir");
    EXPECT_THAT(events(), ElementsAre(failed("d", "no data dir")));
}

// A headless run removes its data directory at exit while a download may still be on its way:
// the download fails and the directory stays gone.
TEST_F(Download, ADataDirectoryRemovedUnderADownloadIsNotMadeAgain)
{
    server->route("/m/sub/a.bin", {{.body = "late"}});
    // Removed after the platform was made with it, so the program still names a directory that no
    // longer exists.
    fs::remove_all(dir);

    // Calls the single-file step directly, with a target two levels below models. Making the
    // missing parents of the target is normal, but here it would bring the data directory back, so
    // the step has to stop before that.
    const auto done = download_to(server->url("/m/sub/a.bin"), models() / "d" / "sub" / "a.bin",
                                  ProgressContext{"d", "sub/a.bin", 0, 1}, 1, user);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "the data directory is gone: " + dir.string());
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Download, WithoutAnApplicationHandleTheDownloadProceedsSilently)
{
    server->route("/solo", {{.body = "alone"}});
    // With no application there is no shell to emit through and no data directory to ask for.
    // download_to needs neither, as it is given the full target path, while models_dir reports its
    // usual error.
    const Env bare{nullptr, &clock};
    const auto done =
        download_to(server->url("/solo"), dir / "solo/file.bin", ProgressContext{"d", "file.bin", 0, 1}, 1, bare);
    ASSERT_OK(done);
    EXPECT_EQ(read_file(dir / "solo/file.bin"), "alone");
    EXPECT_EQ(models_dir(bare).error(), "no data dir");
    EXPECT_TRUE(events().empty());
}

struct UrlCase {
    std::string name;
    manifest::DownloadSpec spec;
    std::string path; // the request path expected on the server; empty when the download must fail
    std::string error = {};
};

TEST_F(Download, EachSourceBuildsItsUrlOrNamesWhatIsMissing)
{
    // The hosts are state of the whole process, so the test keeps what it found and puts it back
    // on its last line.
    const ModelSources saved = model_sources();
    // The hub address ends in a slash, and the expected paths such as /org/r/resolve/main/f still
    // have a single one at the join.
    set_model_sources_for_testing({.model_host = server->base(), .model_hub = server->base() + "/"});
    // The accepted rows show how paths are joined: "/b//" and "f" give /b/f, a missing revision
    // becomes main, and an empty subdir counts as none. The refused rows show that a model host
    // being set does not stand in for a missing base_url. Every row has its own folder, so no
    // marker or failure wait reaches the next one.
    const std::vector<UrlCase> cases = {
        {"base url with slashes",
         {.source = "url", .dir = "u1", .base_url = server->url("/b//"), .files = {"f"}},
         "/b/f",
         ""},
        {"hf main", {.source = "hf", .dir = "h1", .repo = "org/r", .files = {"f"}}, "/org/r/resolve/main/f", ""},
        // clang-format off
        {"hf empty subdir", {.source = "hf", .dir = "h2", .repo = "org/r", .revision = "v2", .subdir = "", .files = {"f"}},
         "/org/r/resolve/v2/f", ""},
        // clang-format on
        {"hf subdir",
         {.source = "hf", .dir = "h3", .repo = "org/r", .subdir = "onnx", .files = {"f"}},
         "/org/r/resolve/main/onnx/f",
         ""},
        {"r2 without base", {.source = "r2", .dir = "e1", .files = {"f"}}, "", "r2/url source missing 'base_url'"},
        {"hf without repo", {.source = "hf", .dir = "e2", .files = {"f"}}, "", "hf source missing 'repo'"},
        {"unknown source", {.source = "ftp", .dir = "e3", .files = {"f"}}, "", "unknown download source: ftp"},
        {"unsafe dir", {.source = "r2", .dir = "../e4", .files = {"f"}}, "", "unsafe download dir: ../e4"},
        {"unsafe file",
         {.source = "r2", .dir = "e5", .base_url = server->url("/b"), .files = {"../../f"}},
         "",
         "unsafe file name: ../../f"},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.path.empty())
            server->route(c.path, {{.body = "x"}});
        const auto ready = ensure_provider(c.spec, env);
        if (c.path.empty()) {
            ASSERT_FALSE(ready.has_value());
            EXPECT_EQ(ready.error(), c.error);
            continue;
        }
        ASSERT_OK(ready);
        EXPECT_EQ(server->hits(c.path), 1u);
        EXPECT_EQ(read_file(*ready / "f"), "x");
    }
    // Joined without a check, "../../f" below models/e5 would land exactly here.
    EXPECT_FALSE(fs::exists(dir / "f"));
    EXPECT_FALSE(provider_ready({.source = "r2", .dir = ".."}, env));
    set_model_sources_for_testing(saved);
}

// The source is looked at only when a file has to be fetched. All listed files are present, so an
// unknown source does no harm and the run goes straight to the marker and the done event.
TEST_F(Download, AnySourceSucceedsWhenNothingIsMissing)
{
    write_file(models() / "d/f", "here");
    const auto ready = ensure_provider({.source = "carrier-pigeon", .dir = "d", .files = {"f"}}, env);
    ASSERT_OK(ready);
    EXPECT_THAT(events(), ElementsAre(done("d")));
}

TEST_F(Download, TwoCallersForOneProviderDownloadItOnce)
{
    // The held reply keeps the first run inside its download until release(), so the second caller
    // starts while that run is under way.
    server->route("/m/a.bin", {{.body = "once", .hold = true}});
    std::expected<fs::path, std::string> first;
    std::expected<fs::path, std::string> second;
    std::thread a([&] { first = ensure_provider(files_spec({"a.bin"}), env); });
    ASSERT_TRUE(server->wait_for_hits("/m/a.bin", 1, 10s));
    std::thread b([&] { second = ensure_provider(files_spec({"a.bin"}), env); });
    // The second thread may not have reached the downloader yet. Either it waits for the first run
    // or it comes later and finds the marker, and both end in one request and the same path.
    server->release();
    a.join();
    b.join();
    ASSERT_OK(first);
    ASSERT_OK(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(server->hits("/m/a.bin"), 1u);
    EXPECT_THAT(events(), ElementsAre(progress("d", "a.bin", 4, 4, 100.0, 0, 1), done("d")));
}

// curl's refusal says how long the connect took ("after 0 ms"), which differs between attempts.
std::string without_connect_time(std::string text)
{
    const std::string before = "after ", after = " ms";
    // Searching on from one past the last match guarantees an end, whether or not that match was
    // replaced.
    for (std::size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
        const std::size_t digits = at + before.size();
        const std::size_t end = text.find_first_not_of("0123456789", digits);
        if (end != digits && end != std::string::npos && text.compare(end, after.size(), after) == 0)
            text.replace(digits, end - digits, "N");
    }
    return text;
}

// After a failed run an automatic run waits 10 minutes, then twice as long after each further
// failure, up to 6 hours, and answers the last failure at once meanwhile: no attempt, no event;
// whether the host answers 503 or refuses connections. A download the user starts goes at once,
// and a success starts the waits over.
TEST_F(Download, AfterAFailureAutomaticRunsWaitTenMinutesDoublingUpToSixHours)
{
    server->route("/m/a.bin", {{.status = 503}});
    // The server is a temporary that is gone once its address has been taken, so nothing listens
    // on that port and connections are refused.
    const std::string closed = [] { return HttpServer::start()->url("/m"); }();
    const std::vector<std::pair<std::string, std::string>> hosts = {{"busy", server->url("/m")}, {"closed", closed}};
    for (const auto& [name, base] : hosts) {
        SCOPED_TRACE(name);
        auto spec = files_spec({"a.bin"});
        spec.dir = name;
        spec.base_url = base;
        util::LogCapture log;
        // Counts attempts by their console lines, since the closed host has no server to count
        // hits. The spaces around the word keep "3 attempts:" out of the count.
        const auto attempts = [&] {
            std::size_t made = 0;
            for (const util::LogLine& line : log.lines())
                made += line.text.find(" attempt ") != std::string::npos;
            return made;
        };
        const auto first = ensure_provider(spec, env);
        ASSERT_FALSE(first.has_value());
        const std::string& error = first.error();
        EXPECT_THAT(error, StartsWith("download " + base + "/a.bin failed after 3 attempts: "));
        EXPECT_EQ(waiting_after_failure(spec, env), error + " (next automatic download in 10 min)");

        std::size_t runs = 1;
        // The waits after each failure in a row. Doubling 320 would give 640, so the wait stays at
        // 360 minutes from then on, which the repeated last value checks.
        for (const int minutes : {10, 20, 40, 80, 160, 320, 360, 360}) {
            SCOPED_TRACE(minutes);
            const std::size_t made = attempts();
            // One second before the wait ends the run is still refused, and the remaining second
            // is rounded up to a whole minute in the text.
            clock.advance(std::chrono::minutes(minutes) - 1s);
            const auto refused = ensure_provider(spec, env);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(without_connect_time(refused.error()),
                      without_connect_time(error + " (next automatic download in 1 min)"));
            EXPECT_EQ(attempts(), made);

            clock.advance(1s);
            // At exactly the end of the wait the folder is free again; the run that follows makes
            // three attempts, fails, and starts the next, longer wait.
            EXPECT_EQ(waiting_after_failure(spec, env), std::nullopt);
            const auto again = ensure_provider(spec, env);
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(without_connect_time(again.error()), without_connect_time(error));
            EXPECT_EQ(attempts(), made + 3);
            ++runs;
        }
        ASSERT_TRUE(waiting_after_failure(spec, env).has_value());
        const std::size_t made = attempts();
        // The assertion before shows that a wait is running, so these three attempts prove that
        // the user's run passes over it.
        EXPECT_EQ(without_connect_time(ensure_provider(spec, user).error()), without_connect_time(error));
        EXPECT_EQ(attempts(), made + 3);
        ++runs;
        std::size_t announced = 0;
        for (const Event& event : events())
            announced += event.name == platform::events::model_error && event.payload.value("dir", "") == name &&
                         without_connect_time(event.payload.value("error", "")) == without_connect_time(error);
        // The first run, eight in the loop and the user's make 10 events. The eight refusals in
        // between emitted none, or the number would be higher.
        EXPECT_EQ(announced, runs);
    }
    EXPECT_EQ(events().size(), 2 * 10u);

    // After a success the next failure's wait is the first one again.
    auto busy = files_spec({"a.bin"});
    busy.dir = "busy";
    server->route("/m/a.bin", {{.body = "here"}});
    // An automatic run may go here although this folder failed last: the closed host's turn moved
    // the clock on by 10 + 20 + 40 + 80 + 160 + 320 + 360 + 360 = 1350 minutes, well past the
    // longest wait.
    ASSERT_OK(ensure_provider(busy, env));
    EXPECT_EQ(read_file(models() / "busy/a.bin"), "here");
    // Takes the marker away with the folder, as otherwise the next run would return at once and
    // never meet the 503.
    fs::remove_all(models() / "busy");
    server->route("/m/a.bin", {{.status = 503}});
    const auto failed_again = ensure_provider(busy, env);
    ASSERT_FALSE(failed_again.has_value());
    EXPECT_EQ(waiting_after_failure(busy, env), failed_again.error() + " (next automatic download in 10 min)");
}

// Callers that come while a run stalls wait for it and answer its failure: the host sees that one
// run's three attempts only, and the pages one model:error.
TEST_F(Download, CallersDuringAStalledRunShareItsFailure)
{
    server->route("/m/a.bin", {{.status = 503, .hold = true}});
    const auto spec = files_spec({"a.bin"});
    std::expected<fs::path, std::string> first;
    std::thread run([&] { first = ensure_provider(spec, env); });
    ASSERT_TRUE(server->wait_for_hits("/m/a.bin", 1, 10s));
    EXPECT_TRUE(downloading(spec, env));

    // Given its full size before any thread starts, so the reference each caller writes through
    // stays valid, and each thread has an element to itself.
    std::vector<std::expected<fs::path, std::string>> shared(4);
    std::vector<std::thread> callers;
    for (auto& answer : shared)
        callers.emplace_back([&] { answer = ensure_provider(spec, env); });
    // Lets the held first reply go, and with it the two further attempts. Nothing guarantees that
    // all four callers are waiting by now, which is why their answers are compared by their
    // beginning only.
    server->release();
    run.join();
    for (std::thread& caller : callers)
        caller.join();

    ASSERT_FALSE(first.has_value());
    for (const auto& answer : shared) {
        ASSERT_FALSE(answer.has_value());
        // A caller that came late finds the wait after the failure instead.
        EXPECT_THAT(answer.error(), StartsWith(first.error()));
    }
    // Five callers with a run each would make 15 requests.
    EXPECT_EQ(server->hits("/m/a.bin"), 3u);
    EXPECT_EQ(events(), std::vector<Event>{failed("d", first.error())});
    EXPECT_FALSE(downloading(spec, env));
}

// A run holds its own provider's folder, so a deletion of it is refused, while another
// provider's folder stays free; a folder being deleted holds the run back until it is gone.
TEST_F(Download, ARunAndADeletionNeverShareAFolder)
{
    server->route("/m/a.bin", {{.body = "once", .hold = true}});
    std::expected<fs::path, std::string> ready;
    std::thread run([&] { ready = ensure_provider(files_spec({"a.bin"}), env); });
    ASSERT_TRUE(server->wait_for_hits("/m/a.bin", 1, 10s));
    // try_take does not wait: it returns nothing while the folder is held. The claim on the other
    // folder is a temporary and is given back at the end of its statement.
    EXPECT_FALSE(FolderClaim::try_take("d").has_value());
    EXPECT_TRUE(FolderClaim::try_take("other").has_value());
    server->release();
    run.join();
    ASSERT_OK(ready);

    // Without this the second run would find the marker and return before it needed the folder at
    // all.
    fs::remove_all(models() / "d");
    std::optional<FolderClaim> deletion = FolderClaim::try_take("d");
    ASSERT_TRUE(deletion.has_value());
    std::thread again([&] { ready = ensure_provider(files_spec({"a.bin"}), env); });
    // A real pause, not the skipping clock's: it gives the other thread time to send a request if
    // the claim failed to hold it back.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server->hits("/m/a.bin"), 1u) << "no download into a folder that is being deleted";
    // Destroying the claim frees the folder. Until then the run keeps waiting, so joining its
    // thread first would never return.
    deletion.reset();
    again.join();
    ASSERT_OK(ready);
    EXPECT_EQ(server->hits("/m/a.bin"), 2u);
    EXPECT_TRUE(FolderClaim::try_take("d").has_value()) << "a finished run lets its folder go";
}

TEST_F(Download, AnArchiveUnpacksIntoItsFolderAndIsDeleted)
{
    const std::string model = bytes(5000);
    // Names in the archive begin with the provider's folder, because unpacking starts from models
    // and not from models/d.
    server->route("/d.tar.gz", {{.body = tar_gz({{.path = "d/", .type = AE_IFDIR},
                                                 {.path = "d/model.onnx", .data = model},
                                                 {.path = "d/sub/voices.bin", .data = "voices"}})}});
    util::LogCapture log;

    const auto ready = ensure_provider(archive_spec(), env);

    ASSERT_OK(ready);
    EXPECT_EQ(read_file(models() / "d/model.onnx"), model);
    EXPECT_EQ(read_file(models() / "d/sub/voices.bin"), "voices");
    EXPECT_EQ(read_file(models() / "d/.complete"), "ok");
    EXPECT_FALSE(fs::exists(models() / "d.tar.gz"));
    EXPECT_FALSE(fs::exists(models() / "d.tar.part"));
    // The fields are checked one by one because the compressed size, which the downloaded and
    // total fields carry, depends on the compression library.
    const auto events_seen = events();
    ASSERT_EQ(events_seen.size(), 2u);
    EXPECT_EQ(events_seen[0].name, platform::events::model_progress);
    EXPECT_EQ(events_seen[0].payload["file"], "archive");
    EXPECT_EQ(events_seen[0].payload["file_index"], 0);
    EXPECT_EQ(events_seen[0].payload["file_count"], 1);
    EXPECT_EQ(events_seen[0].payload["pct"], 100.0);
    EXPECT_EQ(events_seen[1], done("d"));
    EXPECT_EQ(log.out(), "[stt] downloading d (archive, ~1 MB)\u2026\n[stt] d ready\n");
}

TEST_F(Download, AnArchiveWithoutItsUrlFails)
{
    const auto ready = ensure_provider({.source = "archive", .dir = "d"}, env);
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), "archive source missing 'archive' url");
}

// The reason is the text the refusal shows in brackets after the entry's name.
struct HostileEntry {
    std::string name = {};
    TarEntry entry = {};
    std::string reason = {};
};

TEST_F(Download, HostileArchiveEntriesFailTheRunAndNothingLandsOutsideTheModels)
{
    // Lies inside the test's folder, so an entry that did get through would be found by the check
    // below and cleared away afterwards.
    const std::string absolute = (dir / "abs-target").string();
    // From models, "d/../../climbed" leads to the test's own folder, where its absence is checked.
    // The hard link points at a file within the provider's folder and is refused as well, so it is
    // the kind of entry that counts, not only its target.
    const std::vector<HostileEntry> cases = {
        {"absolute path", {.path = absolute, .data = "x"}, "unsafe path"},
        {"parent components", {.path = "d/../../climbed", .data = "x"}, "unsafe path"},
        {"another folder", {.path = "other/file", .data = "x"}, "outside the provider folder"},
        {"the folder as a file", {.path = "d", .data = "x"}, "outside the provider folder"},
        {"symbolic link", {.path = "d/link", .type = AE_IFLNK, .symlink = "/etc"}, "symbolic link"},
        {"hard link", {.path = "d/hard", .hardlink = "d/model.onnx"}, "hard link"},
        {"character device", {.path = "d/null", .type = AE_IFCHR}, "device"},
        {"fifo", {.path = "d/pipe", .type = AE_IFIFO}, "FIFO"},
    };
    for (const HostileEntry& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models());
        // A harmless entry comes first, so the refusal happens partway, with something already
        // unpacked.
        server->route("/d.tar.gz", {{.body = tar_gz({{.path = "d/model.onnx", .data = "fine"}, c.entry})}});
        const std::size_t events_before = events().size();

        const auto ready = ensure_provider(archive_spec(), user);

        ASSERT_FALSE(ready.has_value());
        EXPECT_EQ(ready.error(), "untar: refused entry '" + c.entry.path + "' (" + c.reason + ")");
        const auto seen = events();
        ASSERT_GT(seen.size(), events_before);
        EXPECT_EQ(seen.back(), failed("d", ready.error()));
        EXPECT_FALSE(fs::exists(models() / "d/.complete"));
        // After a refused entry the archive stays on the disk, unlike after a passed bound or a
        // missing listed file.
        EXPECT_TRUE(fs::exists(models() / "d.tar.gz"));
        if (c.entry.path.starts_with("d/")) {
            // symlink_status looks at the link itself; a plain exists would follow it and report
            // on its target.
            EXPECT_FALSE(fs::exists(fs::symlink_status(models() / c.entry.path)));
        }
        EXPECT_FALSE(fs::exists(absolute));
        EXPECT_FALSE(fs::exists(dir / "climbed"));
        EXPECT_FALSE(fs::exists(models() / "other"));
    }
}

// What "tar -C models ." writes: every name begins with "./", and the first entry is "./" itself.
TEST_F(Download, AnArchiveOfDotSlashNamesUnpacksAndDotDotIsStillRefused)
{
    // Leading "./" parts are dropped however many there are, so "././d/sub/voices.bin" counts as a
    // path below d. A dot part further in, as in "./d/./x" below, is refused.
    server->route("/d.tar.gz", {{.body = tar_gz({{.path = "./", .type = AE_IFDIR},
                                                 {.path = "./d/", .type = AE_IFDIR},
                                                 {.path = "./d/model.onnx", .data = "model"},
                                                 {.path = "././d/sub/voices.bin", .data = "voices"}})}});
    auto spec = archive_spec();
    spec.files = {"model.onnx", "sub/voices.bin"};
    const auto ready = ensure_provider(spec, env);
    ASSERT_OK(ready);
    EXPECT_EQ(read_file(models() / "d/model.onnx"), "model");
    EXPECT_EQ(read_file(models() / "d/sub/voices.bin"), "voices");
    EXPECT_TRUE(fs::exists(models() / "d/.complete"));

    for (const std::string climb : {"./../climbed", "./d/../../climbed", "./d/./x"}) {
        SCOPED_TRACE(climb);
        fs::remove_all(models());
        server->route("/d.tar.gz",
                      {{.body = tar_gz({{.path = "./d/model.onnx", .data = "fine"}, {.path = climb, .data = "x"}})}});
        const auto refused = ensure_provider(archive_spec(), user);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "untar: refused entry '" + climb + "' (unsafe path)");
        EXPECT_FALSE(fs::exists(dir / "climbed"));
    }
}

// An archive is complete only with every file its manifest lists; one that lacks any is an error,
// the folder stays unmarked, and the archive goes, as it would unpack the same way again.
TEST_F(Download, AnArchiveWithoutAListedFileIsNotMarkedComplete)
{
    server->route(
        "/d.tar.gz",
        {{.body = tar_gz({{.path = "d/model.onnx", .data = "model"}, {.path = "d/voices.bin", .type = AE_IFDIR}})}});
    auto spec = archive_spec();
    spec.files = {"model.onnx", "voices.bin", "tokenizer.json"};
    const auto ready = ensure_provider(spec, env);
    ASSERT_FALSE(ready.has_value());
    EXPECT_EQ(ready.error(), "untar: the archive holds no voices.bin");
    EXPECT_FALSE(fs::exists(models() / "d/.complete"));
    EXPECT_FALSE(fs::exists(models() / "d.tar.gz"));
    EXPECT_EQ(events().back(), failed("d", ready.error()));
}

// A small download must not fill the disk: the unpacked bytes stay within 4 × size_mb, and
// unpacking stops before the disk would keep less than its reserve free.
TEST_F(Download, AnArchiveUnpacksNoMoreThanItsBoundAllows)
{
    // 5 MiB of zeros, a few kilobytes compressed, for a manifest that says 1 MB.
    server->route("/d.tar.gz", {{.body = tar_gz({{.path = "d/model.onnx", .data = "small"},
                                                 {.path = "d/huge.bin", .data = std::string(5 << 20, '\0')}})}});
    const auto over = ensure_provider(archive_spec(), env);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "untar: unpacked size passes 4 × size_mb (1 MB)");
    EXPECT_FALSE(fs::exists(models() / "d.tar.gz"));
    // The small first entry fitted and was already unpacked, so the missing folder shows that it
    // was removed again.
    EXPECT_FALSE(fs::exists(models() / "d")) << "what was unpacked before the bound stays on the disk";
}

// Entries cost what they make, data or not: 4 KiB for the entry and for each folder above it,
// plus its name, against the same bound; and an archive of more than 10,000 entries is refused
// whatever its bound. What was unpacked goes with the archive, and nothing is marked complete.
TEST_F(Download, ArchiveEntriesCountAgainstTheBoundAndTheirNumberIsCapped)
{
    // Puts two entries before the numbered ones, so n = 9999 makes 10001 entries and n = 9998
    // makes exactly 10000.
    const auto numbered = [](std::size_t n, std::string_view prefix, unsigned type, std::string_view suffix = "") {
        std::vector<TarEntry> entries = {{.path = "d/", .type = AE_IFDIR}, {.path = "d/model.onnx", .data = "model"}};
        for (std::size_t i = 0; i < n; ++i)
            entries.push_back({.path = util::str_cat(prefix, i, suffix), .type = type});
        return entries;
    };
    // A thousand nested folders in one name. A file below them costs 4 KiB for itself and for
    // about 1002 folders above it, some 4.1 million bytes, so two such files already pass 4 × 1 MB
    // without holding any data.
    std::string deep;
    for (int level = 0; level < 1000; ++level)
        deep += "a/";
    struct Case {
        std::string name;
        std::vector<TarEntry> entries;
        std::uint32_t size_mb;
        std::optional<std::string> error;
    };
    // A thousand empty entries in d cost 8 KiB each, about 8 MB against 4; a hundred cost about
    // 0.8 MB and fit. The rows with 10000 entries or more have a size_mb of 100, so their roughly
    // 82 MB stay within the bound and only the number of entries decides.
    const std::vector<Case> cases = {
        {"a thousand empty folders", numbered(1000, "d/e", AE_IFDIR, "/"), 1,
         "untar: unpacked size passes 4 × size_mb (1 MB)"},
        {"a thousand empty files", numbered(1000, "d/f", AE_IFREG), 1,
         "untar: unpacked size passes 4 × size_mb (1 MB)"},
        {"folders made on the way to a few deep files", numbered(20, "d/", AE_IFREG, "/" + deep + "f"), 1,
         "untar: unpacked size passes 4 × size_mb (1 MB)"},
        {"10,001 entries", numbered(9999, "d/f", AE_IFREG), 100, "untar: the archive holds more than 10000 entries"},
        {"10,000 entries", numbered(9998, "d/f", AE_IFREG), 100, std::nullopt},
        {"a few small entries", numbered(100, "d/f", AE_IFREG), 1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(models());
        server->route("/d.tar.gz", {{.body = tar_gz(c.entries)}});
        auto spec = archive_spec();
        spec.size_mb = c.size_mb;

        const auto ready = ensure_provider(spec, user);

        if (!c.error) {
            ASSERT_OK(ready);
            EXPECT_TRUE(fs::exists(models() / "d/.complete"));
            continue;
        }
        ASSERT_FALSE(ready.has_value());
        EXPECT_EQ(ready.error(), *c.error);
        EXPECT_FALSE(fs::exists(models() / "d")) << "the part-unpacked folder stays";
        EXPECT_FALSE(fs::exists(models() / "d.tar.gz"));
        EXPECT_EQ(events().back(), failed("d", ready.error()));
    }
}

// A symbolic link already in the models folder never takes a download or an archive elsewhere.
TEST_F(Download, ALinkInTheModelsFolderIsNeverFollowed)
{
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    // This is where the part file of model.onnx would be written if the linked folder or the
    // linked part file were followed.
    write_file(outside / "model.part", "outside, untouched");
    server->route("/d.tar.gz", {{.body = tar_gz({{.path = "d/model.onnx", .data = "model"}})}});
    server->route("/m/model.onnx", {{.body = "model"}});

    fs::create_directories(models());
    fs::create_directory_symlink(outside, models() / "d");
    const auto through_folder = ensure_provider(archive_spec(), env);
    ASSERT_FALSE(through_folder.has_value());
    EXPECT_EQ(through_folder.error(), "untar: refused: " + (models() / "d").string() + " is a symbolic link");
    const auto files_through_folder = ensure_provider(files_spec({"model.onnx"}), user);
    ASSERT_FALSE(files_through_folder.has_value());
    EXPECT_EQ(files_through_folder.error(), "refused: " + (models() / "d").string() + " is a symbolic link");

    // Removes the link itself and leaves the folder it points to alone, so a real folder can take
    // its place.
    fs::remove(models() / "d");
    fs::create_directories(models() / "d");
    fs::create_symlink(outside / "model.part", models() / "d" / "model.part");
    const auto through_part = ensure_provider(files_spec({"model.onnx"}), user);
    ASSERT_FALSE(through_part.has_value());
    EXPECT_EQ(through_part.error(), "refused: " + (models() / "d" / "model.part").string() + " is a symbolic link");
    fs::remove(models() / "d" / "model.part");
    // The target does not exist, so this link dangles. Writing through it would create the file
    // outside, which the last checks look for; a test for existence that follows links would miss
    // such a link.
    fs::create_symlink(outside / "model.onnx", models() / "d" / "model.onnx");
    const auto into_link = ensure_provider(archive_spec(), user);
    ASSERT_FALSE(into_link.has_value());
    EXPECT_EQ(into_link.error(), "untar: refused: " + (models() / "d" / "model.onnx").string() + " is a symbolic link");

    EXPECT_EQ(read_file(outside / "model.part"), "outside, untouched");
    EXPECT_FALSE(fs::exists(outside / "model.onnx"));
    EXPECT_FALSE(fs::exists(outside / ".complete"));
}

// URLs in the downloader's lines and texts lose their query strings, where signatures live.
TEST_F(Download, UrlsInLinesAndErrorsCarryNoQueryString)
{
    util::LogCapture log;
    auto spec = archive_spec();
    // Carries both a query and a fragment. The path has no reply set and answers 404, so the
    // address appears in the attempt lines as well as in the final error.
    spec.archive = server->url("/missing.tar.gz") + "?X-Signature=secret#part";
    const auto ready = ensure_provider(spec, env);
    ASSERT_FALSE(ready.has_value());
    const std::string shown = server->url("/missing.tar.gz");
    EXPECT_THAT(log.err(), HasSubstr("[stt] download " + shown + " attempt 3/3: HTTP 404"));
    EXPECT_EQ(log.err().find("secret"), std::string::npos) << log.err();
    EXPECT_THAT(ready.error(), StartsWith("download " + shown + " failed after 3 attempts: HTTP 404"));
}

TEST_F(Download, ACorruptArchiveFailsWithTheUnpackerText)
{
    // The transfer itself succeeds, with a complete body of the right length, so the failure comes
    // from unpacking. Only the prefix is compared, as the rest is the unpacking library's wording.
    server->route("/d.tar.gz", {{.body = "this is not gzip"}});
    const auto ready = ensure_provider(archive_spec(), env);
    ASSERT_FALSE(ready.has_value());
    EXPECT_THAT(ready.error(), StartsWith("untar: "));
    EXPECT_TRUE(fs::exists(models() / "d.tar.gz"));
}

TEST(ProgressJson, HasTheKeysOfTheEvent)
{
    // An unknown total has to appear as null and not be left out, so the key is there for every
    // progress event.
    const nlohmann::json json = to_json(Progress{"d", "f", 5, std::nullopt, 0.0, 1, 2});
    EXPECT_EQ(json, nlohmann::json::parse(R"({"dir":"d","file":"f","downloaded":5,"total":null,"pct":0.0,)"
                                          R"("file_index":1,"file_count":2})"));
}

// A detached run may still wait on the downloader's locks when the process ends: the exit must
// neither destroy them under it nor wait for it. The child forks from this test before any thread
// of its own exists; its run waits for a folder held as by a deletion, inside DOWNLOAD_LOCK.
TEST(DownloadAtExit, TheProcessEndsWhileADetachedRunWaitsForItsFolder)
{
    const fs::path data = fs::temp_directory_path() / ("talvine-download-exit-" + std::to_string(::getpid()));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        test::SkippingClock clock;
        const platform::memory::MemoryPlatform memory =
            platform::memory::make_memory_platform({.data_dir = data, .clock = &clock});
        const Env env{memory.app, &clock};
        const manifest::DownloadSpec spec{.source = "r2",
                                          .dir = "d",
                                          .base_url = "http://127.0.0.1:9/m",
                                          .files = {"a.bin"}};
        const std::optional<FolderClaim> held = FolderClaim::try_take("d");
        // The thread refers to variables on this stack. That holds because std::exit ends the
        // process without leaving this block, so they are not destroyed while the run still waits.
        std::thread([&] { (void)ensure_provider(spec, env); }).detach();
        // Waits until the run is registered; the pause after it leaves time to reach the wait for
        // the folder, so the exit meets a lock in use.
        while (!downloading(spec, env))
            std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(200ms);
        // std::exit destroys objects of static duration, which is the step under test. Code 3
        // tells the parent that the folder was not held and the run therefore had nothing to wait
        // for.
        std::exit(held ? 0 : 3);
    }
    int wstatus = 0;
    pid_t ended = 0;
    // Looks every 10 ms, up to 1000 times, so a child that hangs costs about 10 seconds and is
    // then killed instead of blocking the test program. waitpid gives 0 while the child is still
    // running.
    for (int i = 0; i < 1000 && ended == 0; ++i) {
        ended = ::waitpid(child, &wstatus, WNOHANG);
        if (ended == 0)
            std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &wstatus, 0);
    }
    // Done by the parent, because the child leaves through std::exit and cleans up nothing itself.
    fs::remove_all(data);
    ASSERT_EQ(ended, child) << "the exit hung";
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus;
}

// The forms without an environment use APP_HANDLE, which a process sets once: every test here
// shares one platform over one data folder, with a clock that does not really sleep.
struct SharedApp {
    // Members are made in the order they are declared: the platform is built from the clock and
    // the folder, so both have to stand before it.
    test::SkippingClock clock;
    fs::path dir = fs::temp_directory_path() / ("talvine-download-app-" + std::to_string(::getpid()));
    platform::memory::MemoryPlatform memory =
        platform::memory::make_memory_platform({.data_dir = dir, .clock = &clock});

    // Made first, as start-up makes the data directory before anything downloads into it.
    SharedApp()
    {
        fs::create_directories(dir);
        (void)APP_HANDLE.set(memory.app);
    }
    ~SharedApp() { fs::remove_all(dir); }
};

SharedApp& shared_app()
{
    // Made at the first call and kept until the process exits, so the application handle stays
    // usable for later tests and for background runs.
    static SharedApp app;
    return app;
}

TEST(DownloadInBackground, ReportsAFailureOnTheConsoleAndASuccessThroughTheMarker)
{
    SharedApp& app = shared_app();
    // Setting the handle has no effect if the process already has one, so this confirms that the
    // handle in use belongs to the shared platform before anything relies on it.
    ASSERT_EQ(APP_HANDLE.get().value(), app.memory.app);
    auto server = HttpServer::start();
    ASSERT_NE(server, nullptr);
    server->route("/bg/ok.bin", {{.body = "ok"}});
    util::LogCapture log;

    // gone.bin has no reply set, so the server answers 404. The call returns no result, which
    // leaves the console line as the way to see the failure.
    ensure_provider_bg({.source = "r2", .dir = "bg-missing", .base_url = server->url("/bg"), .files = {"gone.bin"}});
    ASSERT_TRUE(log.wait_for_line("[stt] background download bg-missing: download ", 10s));
    EXPECT_THAT(log.err(), HasSubstr("failed after 3 attempts: HTTP 404 Not Found\n"));

    const manifest::DownloadSpec spec{.source = "r2",
                                      .dir = "bg-ok",
                                      .base_url = server->url("/bg"),
                                      .files = {"ok.bin"}};
    ensure_provider_bg(spec);
    // model:done goes out after the last console line of a run, so wait for the event itself.
    const auto emitted_done = [&] {
        for (const auto& event : app.memory.shell->emitted()) {
            if (event.event == platform::events::model_done && event.payload == nlohmann::json{{"dir", "bg-ok"}})
                return true;
        }
        return false;
    };
    // The background run works in real time on another thread, so the limit comes from the steady
    // clock; the skipping clock would not measure that wait.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!emitted_done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(emitted_done());
    EXPECT_TRUE(provider_ready(spec));
    EXPECT_EQ(models_dir().value(), app.dir / "models");
}

} // namespace
} // namespace talvine::extensions::download
