// The update manifest: the input is the endpoint's answer, served from 127.0.0.1 to the
// program's updater, whose check reads it.
#include "platform/linux/updater.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "updates/updates.h"

namespace {

// The Base64 of a minisign public key file; the check never verifies a signature.
constexpr std::string_view public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgZm9yIGZ1enppbmcKUldSVVlXeDJhVzVsSVlQbDQwMXExLzlYTENINnVHM3"
    "ZQQjk1MVN4REFwdFlyMVdmZ1FhWjNhSmgK";

// One server and updater for the process, made at its first input (under afl-fuzz, in the
// forked child, so the server's threads are the child's).
struct Harness {
    talvine::test::TempDir downloads{"fuzz-updates"};
    std::unique_ptr<talvine::test::HttpServer> server = talvine::test::HttpServer::start();
    std::string manifest;
    std::shared_ptr<talvine::platform::linux_desktop::HttpUpdater> updater;

    Harness()
    {
        server->handle([this](const talvine::test::Received&) { return talvine::test::Reply{.body = manifest}; });
        auto made = talvine::platform::linux_desktop::HttpUpdater::create(
            {{server->url("/updates/{{target}}/{{arch}}/{{current_version}}")}, std::string(public_key)},
            talvine::updates::minisign_check, "0.0.1", downloads.path());
        if (!made)
            std::abort();
        updater = std::move(*made);
    }
};

} // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    static Harness harness;
    harness.manifest.assign(reinterpret_cast<const char*>(data), size);
    (void)harness.updater->check();
    return 0;
}
