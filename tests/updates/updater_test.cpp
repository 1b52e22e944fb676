// The updater against an update server on 127.0.0.1: the endpoint's placeholders, the manifest,
// semantic-version order, every way a manifest can be wrong, and the package download.
#include "platform/linux/updater.h"

#include <string>
#include <sys/utsname.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "minisign_signer.h"
#include "support/deep_json.h"
#include "support/expected.h"
#include "support/http_server.h"

namespace talvine::updates {
namespace {


using platform::linux_desktop::HttpUpdater;
using testing::error_of;
using testing::MinisignSigner;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

constexpr std::string_view endpoint_path = "/api/updates/{{target}}/{{arch}}/{{current_version}}";

std::string machine()
{
    utsname host{};
    ::uname(&host);
    return host.machine;
}

std::string platform_key()
{
    return "linux-" + machine();
}

class Updater : public ::testing::Test {
protected:
    config::UpdaterSettings settings() const
    {
        return config::UpdaterSettings{{server->url(endpoint_path)}, signer.public_key_base64()};
    }

    std::shared_ptr<HttpUpdater> updater(std::string current = "0.0.1") const
    {
        auto made = HttpUpdater::create(settings(), std::move(current));
        EXPECT_OK(made);
        return made.value_or(nullptr);
    }

    json package_entry() const { return {{"url", server->url("/packages/talvine.AppImage")}, {"signature", "c2ln"}}; }

    std::string manifest(std::string version, json notes = nullptr) const
    {
        return json{{"version", version}, {"notes", notes}, {"platforms", {{platform_key(), package_entry()}}}}.dump();
    }

    MinisignSigner signer;
    std::unique_ptr<test::HttpServer> server = test::HttpServer::start();
};

TEST_F(Updater, FillsTheEndpointAndReadsANewerRelease)
{
    server->handle(test::always({200, manifest("0.2.0", "Faster start")}));
    const auto found = updater()->check();
    ASSERT_OK(found);
    ASSERT_TRUE(found->has_value());
    const platform::Release& release = **found;
    EXPECT_EQ(release.version, "0.2.0");
    EXPECT_EQ(release.notes, "Faster start");
    EXPECT_EQ(release.download_url, server->url("/packages/talvine.AppImage"));
    EXPECT_EQ(release.signature, "c2ln");
    EXPECT_EQ(server->targets(), (std::vector<std::string>{"/api/updates/linux/" + machine() + "/0.0.1"}));
}

TEST_F(Updater, NotesMayBeNullOrAbsent)
{
    server->handle(test::always({200, manifest("0.2.0")}));
    EXPECT_EQ(updater()->check().value()->notes, std::nullopt);

    server->handle(test::always({200, json{{"version", "0.2.0"}, {"platforms", {{platform_key(), package_entry()}}}}.dump()}));
    EXPECT_EQ(updater()->check().value()->notes, std::nullopt);
}

TEST_F(Updater, NoContentMeansNoUpdate)
{
    server->handle(test::always({204, ""}));
    const auto found = updater()->check();
    ASSERT_OK(found);
    EXPECT_FALSE(found->has_value());
}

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
    ASSERT_OK(found);
    EXPECT_EQ(found->has_value(), c.newer) << c.current << " -> " << c.offered;
}

INSTANTIATE_TEST_SUITE_P(SemVer, VersionOrder,
                         ::testing::Values(OrderCase{"0.0.1", "0.0.2", true}, OrderCase{"0.0.1", "0.0.1", false},
                                           OrderCase{"0.0.2", "0.0.1", false}, OrderCase{"0.0.1", "0.1.0", true},
                                           OrderCase{"0.9.9", "1.0.0", true}, OrderCase{"1.9.0", "1.10.0", true},
                                           OrderCase{"1.10.0", "1.9.0", false},
                                           OrderCase{"1.0.0-rc.1", "1.0.0", true},
                                           OrderCase{"1.0.0", "1.0.0-rc.1", false},
                                           OrderCase{"1.0.0-alpha", "1.0.0-alpha.1", true},
                                           OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
                                           OrderCase{"1.0.0-beta.2", "1.0.0-beta.11", true},
                                           OrderCase{"1.0.0-rc.1", "1.0.0-beta.11", false},
                                           OrderCase{"1.0.0", "1.0.0+build.7", false},
                                           OrderCase{"0.0.1", "18446744073709551615.0.0", true}));

struct BadCase {
    std::string name;
    // Turns a good manifest (offering 0.2.0) into the body served.
    std::function<std::string(json good)> spoil;
    std::string error;
};

class BadManifest : public Updater, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadManifest, IsACheckErrorNotAnUpdate)
{
    const BadCase& c = GetParam();
    server->handle(test::always({200, c.spoil(json::parse(manifest("0.2.0")))}));
    const auto found = updater()->check();
    ASSERT_FALSE(found) << "answered " << (found->has_value() ? "an update" : "no update");
    EXPECT_THAT(error_of(found), HasSubstr(c.error));
}

BadCase with_version(std::string name, std::string version)
{
    return BadCase{std::move(name), [version](json m) {
                       m["version"] = version;
                       return m.dump();
                   },
                   "invalid version '" + version + "'"};
}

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
        BadCase{"NoPackageForThisMachine",
                [](json m) {
                    m["platforms"] = {{"windows-x86_64", m["platforms"].begin().value()}};
                    return m.dump();
                },
                "no package for linux-"},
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
                    return R"({"version":"1.0.0","platforms":)" + test::deep_json(test::Nesting::Objects, 100'000) + "}";
                },
                "malformed update manifest: JSON nested deeper than 128 levels"},
        BadCase{"DeepArraysInAPackage",
                [](json m) {
                    const std::string dump = m.dump();
                    const std::string url = R"("url":)";
                    return dump.substr(0, dump.find(url)) + R"("deep":)" +
                           test::deep_json(test::Nesting::Arrays, 100'000) + "," + dump.substr(dump.find(url));
                },
                "malformed update manifest: JSON nested deeper than 128 levels"},
        BadCase{"PackageOverPlainHttp",
                [](json m) {
                    m["platforms"].begin().value()["url"] = "http://downloads.example/talvine.AppImage";
                    return m.dump();
                },
                "must use https"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST_F(Updater, ServerAndNetworkFailuresAreErrors)
{
    server->handle(test::always({500, "{}"}));
    EXPECT_EQ(error_of(updater()->check()), "update endpoint answered HTTP 500");

    server->handle(test::always({200, std::string(1024 * 1024 + 1, ' ')}));
    EXPECT_EQ(error_of(updater()->check()), "update manifest is too large");

    std::string closed_endpoint;
    {
        const auto gone = test::HttpServer::start();
        closed_endpoint = gone->url("/api/updates");
    }
    auto unreachable = HttpUpdater::create({{closed_endpoint}, signer.public_key_base64()}, "0.0.1");
    ASSERT_TRUE(unreachable);
    EXPECT_THAT(error_of((*unreachable)->check()), StartsWith("update request failed: "));
}

TEST_F(Updater, MisconfiguredUpdaterIsRefusedAtCreation)
{
    const std::string key = signer.public_key_base64();
    EXPECT_EQ(error_of(HttpUpdater::create({{}, key}, "0.0.1")), "no update endpoint configured");
    EXPECT_THAT(error_of(HttpUpdater::create({{"http://updates.example/api/{{target}}"}, key}, "0.0.1")),
                HasSubstr("must use https"));
    EXPECT_THAT(error_of(HttpUpdater::create({{"not a url"}, key}, "0.0.1")), HasSubstr("invalid update endpoint"));
    EXPECT_THAT(error_of(HttpUpdater::create({settings().endpoints, "bm90IGEga2V5"}, "0.0.1")),
                HasSubstr("invalid update public key"));
    EXPECT_EQ(error_of(HttpUpdater::create(settings(), "0.1")), "invalid current version '0.1'");
    EXPECT_TRUE(HttpUpdater::create({{"https://updates.example/api/{{target}}"}, key}, "0.0.1"));
}

TEST_F(Updater, DownloadsAndVerifiesThePackage)
{
    const std::string bytes(100'000, '\x5a');
    const std::vector<std::uint8_t> package(bytes.begin(), bytes.end());
    server->handle([&](const test::Received& request) -> test::Reply {
        if (request.target == "/packages/talvine.AppImage")
            return {200, bytes};
        return {404, "{}"};
    });
    const auto u = updater();
    platform::Release release{"0.2.0", std::nullopt, server->url("/packages/talvine.AppImage"), signer.sign(package), {}};
    const auto downloaded = u->download(release);
    ASSERT_OK(downloaded);
    EXPECT_EQ(*downloaded, package);
    EXPECT_TRUE(u->verify(*downloaded, release.signature));

    auto corrupted = *downloaded;
    corrupted[500] ^= 0x01;
    EXPECT_FALSE(u->verify(corrupted, release.signature));

    release.download_url = server->url("/packages/missing");
    EXPECT_EQ(error_of(u->download(release)), "update download answered HTTP 404");
    release.download_url = "http://downloads.example/talvine.AppImage";
    EXPECT_THAT(error_of(u->download(release)), HasSubstr("must use https"));
}

TEST_F(Updater, InstallingIsNotSupportedOnLinux)
{
    EXPECT_EQ(error_of(updater()->install({1, 2, 3})), "installing updates is not supported on this platform");
}

} // namespace
} // namespace talvine::updates
