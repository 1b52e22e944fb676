// The updater facility on Linux: the update manifest fetched from the configured endpoint, its
// version compared with ours by semantic-version order, the package downloaded and checked
// against its signature, and handed to the installer.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/context.h"
#include "platform/shell.h"
#include "platform/update_package.h"

namespace talvine::platform::linux_desktop {

// The updater facility on Linux. It fetches the update manifest from the configured endpoint
// (placeholders {{target}}, {{arch}} and {{current_version}} filled in) over HTTPS, plain HTTP
// only to loopback hosts. An answer of 204 means no update; otherwise the manifest is
//   {"version": "1.2.0", "notes": "..." or null or absent,
//    "platforms": {"linux-x86_64": {"url": "https://.../talvine-1.2.0-linux-x86_64.tar.gz",
//                                   "signature": "<Base64 .minisig of the .tar.gz>"}}}
// and an update is a version newer, by semantic-version order, than the running one that has a
// package for this machine (a newer version without one is no update, said once). The Linux
// package is a tar.gz holding the new `talvine` program, streamed into a file of the download
// folder (refused past max_update_package_bytes); installing it is the installer's work.
class HttpUpdater final : public platform::Updater {
public:
    // Puts a verified package in place of the running program.
    using Installer = std::function<std::expected<void, std::string>(const platform::UpdatePackage& package)>;

    // Signatures are checked with read_key's check for the settings' public key. Packages are
    // downloaded into download_dir. Without an installer every install fails.
    [[nodiscard]] static std::expected<std::shared_ptr<HttpUpdater>, std::string> create(
        const config::UpdaterSettings& settings, const platform::SignatureKeyReader& read_key,
        std::string current_version, std::filesystem::path download_dir, Installer installer = {});

    [[nodiscard]] std::expected<std::optional<platform::Release>, std::string> check() override;
    [[nodiscard]] std::expected<platform::UpdatePackage, std::string> download(
        const platform::Release& release) override;
    [[nodiscard]] std::expected<void, std::string> verify(const platform::UpdatePackage& package,
                                                          const std::string& signature) override;
    [[nodiscard]] std::expected<void, std::string> install(const platform::UpdatePackage& package) override;

private:
    HttpUpdater(std::vector<std::string> endpoints, platform::SignatureCheck check_signature,
                std::string current_version, config::SemVer current, std::filesystem::path download_dir,
                Installer installer);

    [[nodiscard]] std::expected<std::optional<platform::Release>, std::string> check_endpoint(const std::string& url);
    // One console line per version that has no package for this machine, however often it is offered.
    void tell_once_without_package(const std::string& version, const std::string& key);

    const std::vector<std::string> m_endpoints;
    const platform::SignatureCheck m_check_signature;
    const std::string m_current_text;
    const config::SemVer m_current;
    const std::string m_target;
    const std::string m_arch;
    const std::filesystem::path m_download_dir;
    const Installer m_installer;

    std::mutex m_mutex;
    std::set<std::string> m_told_without_package;
};

} // namespace talvine::platform::linux_desktop
