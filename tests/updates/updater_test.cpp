// The updater against an update server on 127.0.0.1: the endpoint's placeholders, the manifest,
// semantic-version order, every way a manifest can be wrong, and the package download into a
// file that nothing is left of once it fails or goes.
#include "platform/linux/updater.h"

#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "minisign_signer.h"
#include "support/deep_json.h"
#include "support/descriptors.h"
#include "support/expected.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "updates/updates.h"
#include "util/log.h"

namespace talvine::updates {
namespace {

using platform::linux_desktop::HttpUpdater;
using test::error_of;
using test::MinisignSigner;
using test::SignatureForm;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Drives HttpUpdater through creation, check, download, verification and install, with the
// server's reply scripted by each test. The Updater fixture ties the pieces together: its settings
// point at its own server and carry its signer's public key, and packages are stored in its
// temporary folder. Version order and malformed manifests run as parameterized tests on fixtures
// derived from it. Failures are compared by their error text, and the download tests also look at
// what remains in the folder.
constexpr std::string_view endpoint_path = "/api/updates/{{target}}/{{arch}}/{{current_version}}";

// The machine name as uname reports it, for example "x86_64". The tests expect the same text in
// place of {{arch}} and in the manifest's platform key.
std::string machine()
{
    utsname host{};
    ::uname(&host);
    return host.machine;
}

// The key of this machine's package in a manifest, for example "linux-x86_64".
std::string platform_key()
{
    return "linux-" + machine();
}

class Updater : public ::testing::Test {
protected:
    // The endpoint is plain http, which the updater accepts for this local server; the tests below
    // expect it to refuse http to other hosts.
    [[nodiscard]] config::UpdaterSettings settings() const
    {
        return config::UpdaterSettings{{server->url(endpoint_path)}, signer.public_key_base64()};
    }

    // Makes a new updater on each call, so a test that needs one object across several checks has
    // to keep the result. A failed creation is recorded as a test failure and gives null.
    [[nodiscard]] std::shared_ptr<HttpUpdater> updater(std::string current = "0.0.1") const
    {
        auto made = HttpUpdater::create(settings(), minisign_check, std::move(current), downloads.path());
        EXPECT_OK(made);
        return made.value_or(nullptr);
    }

    [[nodiscard]] json package_entry() const
    {
        return {{"url", server->url("/packages/talvine.AppImage")}, {"signature", "c2ln"}};
    }

    // The JSON library reads a braced list as an object when each element is a pair starting with
    // a string, so the nested braces after "platforms" give an object with one key. Notes left out
    // become an explicit JSON null, not a missing key.
    [[nodiscard]] std::string manifest(std::string version, json notes = nullptr) const
    {
        return json{{"version", version}, {"notes", notes}, {"platforms", {{platform_key(), package_entry()}}}}.dump();
    }

    // What the download folder holds: names in it, and files this process keeps open there.
    [[nodiscard]] std::vector<std::filesystem::path> left_in_downloads() const
    {
        // The open files are needed as well as the names: a file without a name does not show in a
        // directory listing, yet takes up space as long as a descriptor holds it.
        std::vector<std::filesystem::path> left = test::open_files_in(::getpid(), downloads.path());
        for (const auto& entry : std::filesystem::directory_iterator(downloads.path()))
            left.push_back(entry.path());
        return left;
    }

    MinisignSigner signer;
    std::unique_ptr<test::HttpServer> server = test::HttpServer::start();
    test::TempDir downloads{"downloads"};
};

// Reads the whole package back. The buffer is one byte longer than the reported size, so data past
// that size would show up as an extra byte: for 200,000 bytes it asks for 200,001 and shrinks to
// what was read. A failed read gives an empty vector.
std::vector<std::uint8_t> bytes_of(const platform::UpdatePackage& package)
{
    std::vector<std::uint8_t> bytes(package.size() + 1);
    bytes.resize(package.read_at(0, bytes).value_or(0));
    return bytes;
}

TEST_F(Updater, FillsTheEndpointAndReadsANewerRelease)
{
    server->handle(test::always({200, manifest("0.2.0", "Faster start")}));
    const auto found = updater()->check();
    ASSERT_OK(found);
    ASSERT_TRUE(found->has_value());
    // Two steps: the first star opens the expected, the second the optional release inside it.
    const platform::Release& release = **found;
    EXPECT_EQ(release.version, "0.2.0");
    EXPECT_EQ(release.notes, "Faster start");
    EXPECT_EQ(release.download_url, server->url("/packages/talvine.AppImage"));
    EXPECT_EQ(release.signature, "c2ln");
    // Comparing the whole list also shows that the check made exactly one request and did not
    // fetch the package.
    EXPECT_EQ(server->targets(), (std::vector<std::string>{"/api/updates/linux/" + machine() + "/0.0.1"}));
}

TEST_F(Updater, NotesMayBeNullOrAbsent)
{
    server->handle(test::always({200, manifest("0.2.0")}));
    EXPECT_EQ(updater()->check().value()->notes, std::nullopt);

    // This manifest has no "notes" key at all, where the one above had it set to null.
    server->handle(
        test::always({200, json{{"version", "0.2.0"}, {"platforms", {{platform_key(), package_entry()}}}}.dump()}));
    EXPECT_EQ(updater()->check().value()->notes, std::nullopt);
}

TEST_F(Updater, NoContentMeansNoUpdate)
{
    // An empty success, told apart from the errors below: the expected holds a value, and the
    // optional in it is empty.
    server->handle(test::always({204, ""}));
    const auto found = updater()->check();
    ASSERT_OK(found);
    EXPECT_FALSE(found->has_value());
}

// One pair of versions; newer says whether the offered one ranks above the current one.
struct OrderCase {
    std::string current;
    std::string offered;
    bool newer;
};

class VersionOrder : public Updater, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(VersionOrder, OnlyANewerVersionIsAnUpdate)
{
    const OrderCase& c = GetParam();
    server->handle(test::always({200, manifest(c.offered)}));
    const auto found = updater(c.current)->check();
    // An older or equal offer is still a successful check, so success is asserted before the
    // answer is compared.
    ASSERT_OK(found);
    EXPECT_EQ(found->has_value(), c.newer) << c.current << " -> " << c.offered;
}

INSTANTIATE_TEST_SUITE_P(SemVer, VersionOrder,
                         ::testing::Values(OrderCase{"0.0.1", "0.0.2", true}, OrderCase{"0.0.1", "0.0.1", false},
                                           OrderCase{"0.0.2", "0.0.1", false}, OrderCase{"0.0.1", "0.1.0", true},
                                           OrderCase{"0.9.9", "1.0.0", true}, OrderCase{"1.9.0", "1.10.0", true},
                                           OrderCase{"1.10.0", "1.9.0", false}, OrderCase{"1.0.0-rc.1", "1.0.0", true},
                                           OrderCase{"1.0.0", "1.0.0-rc.1", false},
                                           OrderCase{"1.0.0-alpha", "1.0.0-alpha.1", true},
                                           OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
                                           OrderCase{"1.0.0-beta.2", "1.0.0-beta.11", true},
                                           OrderCase{"1.0.0-rc.1", "1.0.0-beta.11", false},
                                           OrderCase{"1.0.0", "1.0.0+build.7", false},
                                           OrderCase{"0.0.1", "18446744073709551615.0.0", true}));

struct BadCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    // Turns a good manifest (offering 0.2.0) into the body served.
    std::function<std::string(json good)> spoil;
    // A part of the expected error text, not the whole of it.
    std::string error;
};

class BadManifest : public Updater, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadManifest, IsACheckErrorNotAnUpdate)
{
    const BadCase& c = GetParam();
    server->handle(test::always({200, c.spoil(json::parse(manifest("0.2.0")))}));
    const auto found = updater()->check();
    // The streamed message is evaluated only when the assertion fails, that is when found holds a
    // value, so reading through it there is valid.
    ASSERT_FALSE(found) << "answered " << (found->has_value() ? "an update" : "no update");
    EXPECT_THAT(error_of(found), HasSubstr(c.error));
}

// Builds a case whose only change is the version. The error must quote it unchanged: "1.2" expects
// "invalid version '1.2'", and an empty version expects two quotes with nothing between them.
BadCase with_version(std::string name, std::string version)
{
    return BadCase{std::move(name),
                   [version](json m) {
                       m["version"] = version;
                       return m.dump();
                   },
                   "invalid version '" + version + "'"};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, BadManifest,
    ::testing::Values(
        BadCase{"NotJson", [](json) { return std::string("<html>oops</html>"); }, "malformed update manifest"},
        BadCase{"NotAnObject", [](json) { return std::string("[1,2]"); }, "malformed update manifest"},
        BadCase{"NoVersion", [](json m) { m.erase("version"); return m.dump(); }, "\"version\""},
        BadCase{"VersionNotText", [](json m) { m["version"] = 2; return m.dump(); }, "\"version\""},
        with_version("TwoPartVersion", "1.2"), with_version("LeadingZero", "01.0.0"),
        with_version("EmptyPreRelease", "1.0.0-"), with_version("LeadingZeroInPreRelease", "1.0.0-rc.01"),
        with_version("VersionWithPrefix", "v1.0.0"), with_version("Overflow", "18446744073709551616.0.0"),
        with_version("Empty", ""),
        BadCase{"NotesNotText", [](json m) { m["notes"] = 5; return m.dump(); }, "\"notes\""},
        BadCase{"NoPlatforms", [](json m) { m.erase("platforms"); return m.dump(); }, "\"platforms\""},
        BadCase{"PackageWithoutUrl",
                [](json m) { m["platforms"].begin().value().erase("url"); return m.dump(); }, "\"url\""},
        BadCase{"PackageWithEmptySignature",
                [](json m) { m["platforms"].begin().value()["signature"] = ""; return m.dump(); }, "\"signature\""},
        // Nested far past the reader's bound, as a whole document or inside the platforms: refused
        // while it is read, before anything copies or walks it.
        BadCase{"DeepArrays", [](json) { return test::deep_json(test::Nesting::Arrays, 100'000); },
                "malformed update manifest: JSON nested deeper than 128 levels"},
        BadCase{"DeepObjectsInPlatforms",
                [](json) {
                    // Put together as text, so the test itself never holds the 100,000 levels as a
                    // JSON value.
                    return R"({"version":"1.0.0","platforms":)" + test::deep_json(test::Nesting::Objects, 100'000) + "}";
                },
                "malformed update manifest: JSON nested deeper than 128 levels"},
        BadCase{"DeepArraysInAPackage",
                [](json m) {
                    // Inserts a "deep" member just before "url" in the package. The search works
                    // because dump() without an indent writes no space after the colon, and
                    // because this manifest has only one "url" key.
                    const std::string dump = m.dump();
                    const std::string url = R"("url":)";
                    return dump.substr(0, dump.find(url)) + R"("deep":)" +
                           test::deep_json(test::Nesting::Arrays, 100'000) + "," + dump.substr(dump.find(url));
                },
                "malformed update manifest: JSON nested deeper than 128 levels"},
        BadCase{"PackageOverPlainHttp",
                [](json m) {
                    // begin() reaches the manifest's only platform entry without needing its key,
                    // which depends on the machine.
                    m["platforms"].begin().value()["url"] = "http://downloads.example/talvine.AppImage";
                    return m.dump();
                },
                "must use https"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });
// clang-format on

// A newer version built for other machines only is nothing to install here: no update, and one
// line per version saying so, however often it is offered.
TEST_F(Updater, ANewerVersionWithoutAPackageForThisMachineIsNoUpdate)
{
    const auto offer = [&](const std::string& version) {
        json m = json::parse(manifest(version));
        // Neither key equals this machine's. The second shares the "linux-" prefix and the first
        // may share the architecture, so a match on just one half of the key would wrongly find a
        // package.
        m["platforms"] = {{"windows-x86_64", package_entry()}, {"linux-not-" + machine(), package_entry()}};
        server->handle(test::always({200, m.dump()}));
    };
    // One updater for all four checks, since the single line per version has to hold across
    // repeated checks.
    const auto checker = updater();
    util::LogCapture log;
    // The last 0.2.0 comes after 0.3.0 on purpose: an updater that remembered only the latest
    // version it had reported would log a third line here.
    for (const std::string version : {"0.2.0", "0.2.0", "0.3.0", "0.2.0"}) {
        offer(version);
        const auto found = checker->check();
        ASSERT_OK(found);
        EXPECT_FALSE(found->has_value()) << version;
    }
    const std::string nothing_here = " has no package for " + platform_key() + "; there is nothing to install\n";
    EXPECT_EQ(log.out(), "[updates] version 0.2.0" + nothing_here + "[updates] version 0.3.0" + nothing_here);
    EXPECT_EQ(log.err(), "");
}

TEST_F(Updater, ServerAndNetworkFailuresAreErrors)
{
    server->handle(test::always({500, "{}"}));
    EXPECT_EQ(error_of(updater()->check()), "update endpoint answered HTTP 500");

    // One byte over 1 MiB, all spaces. That is no valid JSON either, so getting the size error
    // shows that the limit is applied before parsing.
    server->handle(test::always({200, std::string(1024 * 1024 + 1, ' ')}));
    EXPECT_EQ(error_of(updater()->check()), "update manifest is too large");

    std::string closed_endpoint;
    {
        // Started only to get an address: the server goes at the end of this scope, leaving a
        // well-formed URL on a port where it no longer listens.
        const auto gone = test::HttpServer::start();
        closed_endpoint = gone->url("/api/updates");
    }
    auto unreachable =
        HttpUpdater::create({{closed_endpoint}, signer.public_key_base64()}, minisign_check, "0.0.1", downloads.path());
    // Creation still succeeds, so an unreachable endpoint shows up in check(), not before.
    ASSERT_OK(unreachable);
    EXPECT_THAT(error_of((*unreachable)->check()), StartsWith("update request failed: "));
}

TEST_F(Updater, MisconfiguredUpdaterIsRefusedAtCreation)
{
    const std::string key = signer.public_key_base64();
    const std::filesystem::path& folder = downloads.path();
    // The inner empty braces are the list of endpoints, here with none in it.
    EXPECT_EQ(error_of(HttpUpdater::create({{}, key}, minisign_check, "0.0.1", folder)),
              "no update endpoint configured");
    EXPECT_THAT(error_of(HttpUpdater::create({{"http://updates.example/api/{{target}}"}, key}, minisign_check, "0.0.1",
                                             folder)),
                HasSubstr("must use https"));
    EXPECT_THAT(error_of(HttpUpdater::create({{"not a url"}, key}, minisign_check, "0.0.1", folder)),
                HasSubstr("invalid update endpoint"));
    // A bad key is reported at creation, not when the first package is verified.
    EXPECT_THAT(error_of(HttpUpdater::create({settings().endpoints, "bm90IGEga2V5"}, minisign_check, "0.0.1", folder)),
                HasSubstr("invalid update public key"));
    EXPECT_EQ(error_of(HttpUpdater::create(settings(), minisign_check, "0.1", folder)),
              "invalid current version '0.1'");
    // The address refused above passes with https, so the scheme alone was the reason for that
    // refusal.
    EXPECT_OK(HttpUpdater::create({{"https://updates.example/api/{{target}}"}, key}, minisign_check, "0.0.1", folder));
}

TEST_F(Updater, DownloadsAndVerifiesThePackageInEitherSignatureForm)
{
    // More than one read of the verifier, so a hash carried across reads is checked too.
    std::string bytes(200'000, '\x5a');
    // A single odd byte well inside the package, so a reader that mixed up or repeated blocks of
    // equal bytes would not get the same content.
    bytes[150'000] = '\x01';
    const std::vector<std::uint8_t> package(bytes.begin(), bytes.end());
    server->handle(test::always({200, bytes}));
    const auto u = updater();
    for (const SignatureForm form : {SignatureForm::Legacy, SignatureForm::Prehashed}) {
        platform::Release release{"0.2.0",
                                  std::nullopt,
                                  server->url("/packages/talvine.AppImage"),
                                  signer.sign(package, form),
                                  {}};
        {
            // Held in a scope of its own: the package must be gone before left_in_downloads() is
            // asked below, as its open file would be counted there.
            const auto downloaded = u->download(release);
            ASSERT_OK(downloaded);
            EXPECT_EQ(bytes_of(*downloaded), package);
            EXPECT_OK(u->verify(*downloaded, release.signature));

            auto other = package;
            // Turns the odd byte from 1 to 0. The signature made from this copy is well formed and
            // by the right key, but for content that differs in one byte, so only a check of the
            // content can refuse it.
            other[150'000] ^= 0x01;
            EXPECT_EQ(error_of(u->verify(*downloaded, signer.sign(other, form))),
                      "update signature does not match the package");
            // The file has no name: nothing of it can be left behind.
            EXPECT_EQ(std::filesystem::directory_iterator(downloads.path()), std::filesystem::directory_iterator());
        }
        EXPECT_EQ(left_in_downloads(), std::vector<std::filesystem::path>{});
    }
}

TEST_F(Updater, AFailedDownloadLeavesNothing)
{
    const std::string bytes(100'000, '\x5a');
    struct Case {
        std::string name;
        test::Reply reply;
        std::string error;
    };
    // CutShort announces 200,000 bytes and sends 100,000, so the transfer ends early.
    // AnnouncedPastTheLimit sends the same 100,000 but claims one byte more than the limit, so its
    // refusal can only come from the announced length.
    const std::vector<Case> cases = {
        {"NotFound", {404, "{}"}, "update download answered HTTP 404"},
        {"CutShort", {.status = 200, .body = bytes, .claimed_length = bytes.size() * 2}, "update download failed: "},
        {"AnnouncedPastTheLimit",
         {.status = 200, .body = bytes, .claimed_length = platform::max_update_package_bytes + 1},
         "the update package is larger than 256 MiB"},
    };
    const auto u = updater();
    const platform::Release release{"0.2.0", std::nullopt, server->url("/packages/talvine.AppImage"), "c2ln", {}};
    for (const Case& c : cases) {
        server->handle(test::always(c.reply));
        EXPECT_THAT(error_of(u->download(release)), StartsWith(c.error)) << c.name;
        // Checked after each case, so a leftover is blamed on the case that made it.
        EXPECT_EQ(left_in_downloads(), std::vector<std::filesystem::path>{}) << c.name;
    }

    platform::Release elsewhere = release;
    // download() has to judge the address itself, as a Release can be filled in by hand, as here,
    // without going through check().
    elsewhere.download_url = "http://downloads.example/talvine.AppImage";
    EXPECT_THAT(error_of(u->download(elsewhere)), HasSubstr("must use https"));
    // The folder does not exist, which creation does not report. The server still gives the last
    // case's oversized reply, yet the storage error is expected, so the file has to be made before
    // that length is judged.
    const auto nowhere = HttpUpdater::create(settings(), minisign_check, "0.0.1", downloads.path() / "gone");
    ASSERT_OK(nowhere);
    EXPECT_THAT(error_of((*nowhere)->download(release)), StartsWith("cannot store the update package in "));
}

// A server that sends no length: the download stops at the first byte past the limit.
TEST_F(Updater, APackagePastTheLimitIsRefusedAsItArrives)
{
    // With no announced length the updater has to count the bytes as they come. The body is really
    // built, so this test needs more than 256 MiB of memory.
    server->handle(test::always(
        {.status = 200, .body = std::string(platform::max_update_package_bytes + 1, '\x5a'), .send_length = false}));
    const platform::Release release{"0.2.0", std::nullopt, server->url("/packages/talvine.AppImage"), "c2ln", {}};
    EXPECT_EQ(error_of(updater()->download(release)), "the update package is larger than 256 MiB");
    EXPECT_EQ(left_in_downloads(), std::vector<std::filesystem::path>{});
}

TEST_F(Updater, InstallingIsNotSupportedOnLinux)
{
    // An empty package made directly is enough, since install() is expected to refuse whatever it
    // is given.
    auto package = platform::UpdatePackage::create(downloads.path());
    ASSERT_OK(package);
    EXPECT_EQ(error_of(updater()->install(*package)), "installing updates is not supported on this platform");
}

} // namespace
} // namespace talvine::updates
