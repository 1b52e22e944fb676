// Model downloads: the models directory, the ".complete" marker, files fetched through ".part"
// names with retries, archives unpacked safely, one download at a time, no automatic retry for a
// while after a failed one, and the model:progress, model:done and model:error events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "extensions/manifest.h"
#include "platform/platform.h"
#include "util/clock.h"

namespace talvine::extensions::download {

// Held for a whole check-and-download run, so one provider downloads at a time in the process.
// Never destroyed (util::leak).
extern std::mutex& DOWNLOAD_LOCK;

// One provider's folder, held by its download run or by the deletion of its files, so the two
// never overlap. Other providers' folders stay free.
class FolderClaim {
public:
    // Waits while another run holds dir.
    [[nodiscard]] static FolderClaim wait(std::string dir);
    // None while another run holds dir.
    [[nodiscard]] static std::optional<FolderClaim> try_take(std::string dir);

    FolderClaim(FolderClaim&& other) noexcept;
    FolderClaim& operator=(FolderClaim&&) = delete;
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    ~FolderClaim();

private:
    explicit FolderClaim(std::string dir);

    // Empty once moved from.
    std::optional<std::string> m_dir;
};

// The payload of model:progress.
struct Progress {
    std::string dir;
    std::string file; // as listed in "files", or "archive"
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    double pct = 0;
    std::size_t file_index = 0;
    std::size_t file_count = 0;

    friend bool operator==(const Progress&, const Progress&) = default;
};

[[nodiscard]] nlohmann::json to_json(const Progress& progress);

// What download_to reports its events under.
struct ProgressContext {
    std::string dir;
    std::string file;
    std::size_t file_index = 0;
    std::size_t file_count = 1;
};

// Who asked for a download. After a failed run a provider's automatic downloads wait 10 minutes,
// twice as long after each further failure up to 6 hours; a download the user starts goes at once.
enum class Start { Automatic, User };

// Where a run finds the data directory and sends its events (the application handle, when there
// is one), the clock its pauses sleep on and its waits are measured by, and who asked for it.
struct Env {
    platform::AppHandle app;
    util::Clock* clock = nullptr;
    // What a download, and the unpacking of an archive, must leave free on the disk of the models
    // directory.
    std::uint64_t keep_free_bytes = std::uint64_t{1} << 30;
    Start start = Start::Automatic;
};

// APP_HANDLE with its platform's clock; without a handle, no data directory, no events and the
// system clock.
[[nodiscard]] Env app_env();

// "<data dir>/models", or "no data dir".
[[nodiscard]] std::expected<std::filesystem::path, std::string> models_dir(const Env& env = app_env());

// The provider's folder under the models directory: its `dir` checked as one plain name, or the
// models directory's error ("no data dir").
[[nodiscard]] std::expected<std::filesystem::path, std::string> provider_dir(const manifest::DownloadSpec& spec,
                                                                             const Env& env = app_env());

// True when the provider folder holds ".complete". Never downloads and never waits for the lock.
[[nodiscard]] bool provider_ready(const manifest::DownloadSpec& spec, const Env& env = app_env());

// Makes the provider's files present and answers its folder. Blocking, possibly for many
// minutes: never call it on the main thread. One run at a time per provider: a caller that waited
// through another caller's failed run answers that run's error without trying again, and an
// automatic caller answers the last failure at once while its wait runs. A failure of the
// caller's own run is also announced with model:error.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_provider(const manifest::DownloadSpec& spec,
                                                                                const Env& env = app_env());
// The same without the model:error event.
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_provider_inner(
    const manifest::DownloadSpec& spec, const Env& env = app_env());

// Runs ensure_provider on a detached thread of its own; a failure is printed, never returned.
void ensure_provider_bg(manifest::DownloadSpec spec, Start start = Start::Automatic);

// What an automatic download of the provider answers now without trying: the last failure and
// when the next automatic run may go. None when one may go now.
[[nodiscard]] std::optional<std::string> waiting_after_failure(const manifest::DownloadSpec& spec,
                                                               const Env& env = app_env());

// True while a caller of ensure_provider runs or waits for a download of the provider.
[[nodiscard]] bool downloading(const manifest::DownloadSpec& spec, const Env& env = app_env());

// Fetches one URL into dest through "<dest with extension part>", with up to three attempts. A
// body declared or grown past 4 × size_mb MiB (at least 64 MiB), or one that would leave the disk
// less free than the reserve, is refused at once, its part file removed; so is the part file of a
// third failed attempt. Within a provider's run, that bound holds for all its files together.
[[nodiscard]] std::expected<void, std::string> download_to(std::string_view url, const std::filesystem::path& dest,
                                                           const ProgressContext& context, std::uint32_t size_mb,
                                                           const Env& env = app_env());

// Broadcasts an event through the environment's application handle; dropped when there is none.
void emit(std::string_view event, const nlohmann::json& payload, const Env& env = app_env());

} // namespace talvine::extensions::download
