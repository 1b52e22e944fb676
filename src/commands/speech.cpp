// The read-aloud settings, the on-device state and the list of downloadable model assets.
#include <algorithm>

#include "commands/internal.h"
#include "extensions/capability.h"
#include "extensions/download.h"
#include "state/state.h"
#include "stt/stt.h"
#include "tts/reading/task.h"
#include "util/json.h"
#include "util/thread_pool.h"
#include "util/try.h"

namespace talvine::commands {

nlohmann::ordered_json to_json(const TtsSettings& settings)
{
    return {{"voice", settings.voice}, {"speed", util::float_json(settings.speed)}};
}

nlohmann::ordered_json to_json(const OnDeviceInfo& info)
{
    return {{"enabled", info.enabled}, {"language", info.language}, {"download_mb", info.download_mb}};
}

nlohmann::ordered_json to_json(const AssetInfo& asset)
{
    return {{"dir", asset.dir}, {"label", asset.label}, {"downloaded", asset.downloaded}, {"size_mb", asset.size_mb}};
}

namespace {

using extensions::capability::Capability;
using extensions::manifest::Privacy;
using extensions::manifest::ProviderDef;

std::uint32_t download_size(const std::optional<ProviderDef>& provider)
{
    return provider && provider->download ? provider->download->size_mb : 0;
}

bool is_local(const std::optional<ProviderDef>& provider)
{
    return provider && provider->privacy == Privacy::Local;
}

} // namespace

// Only the Settings sheet warms up, so its downloads are the user's and go at once, whatever
// the wait after an earlier failure.
void warm_on_device(db::Store& store, const extensions::Registry& registry)
{
    if (store.get_setting("privacy.on_device") != "true")
        return;
    const Capability dictation{"stt", registry, store};
    if (std::optional<ProviderDef> provider = dictation.active(); is_local(provider))
        stt::warm(std::move(*provider));
    const Capability reading{"tts", registry, store};
    if (const std::optional<ProviderDef> reader = reading.active(); is_local(reader) && reader->download)
        extensions::download::ensure_provider_bg(*reader->download, extensions::download::Start::User);
}

namespace internal {

namespace {

constexpr std::string_view default_voice = "heart";

Answer tts_set_speed(Call& call)
{
    const auto state = TRY(call.state());
    const float speed = std::min(std::max(TRY(call.number("speed")), tts::min_speed), tts::max_speed);
    TRY(stored(state->store->set_setting("tts_speed", util::float_text(speed))));
    tts_send(tts::cmd::SetSpeed{speed});
    return null_answer();
}

Answer tts_set_voice(Call& call)
{
    const auto state = TRY(call.state());
    std::string voice = TRY(call.text("voice"));
    TRY(stored(state->store->set_setting("tts_voice", voice)));
    tts_send(tts::cmd::SetVoice{std::move(voice)});
    return null_answer();
}

// Not clamped on reading: the task clamps what it is sent.
Answer get_tts_settings(Call& call)
{
    const auto state = TRY(call.state());
    TtsSettings settings{std::string(default_voice), 1.0f};
    if (auto voice = state->store->get_setting("tts_voice"))
        settings.voice = std::move(*voice);
    if (const auto speed = state->store->get_setting("tts_speed"))
        settings.speed = tts::parse_speed(*speed).value_or(1.0f);
    return to_json(settings);
}

// What on-device mode needs of the disk, whatever is downloaded already.
Answer get_on_device(Call& call)
{
    const auto state = TRY(call.state());
    const Capability stt{"stt", *state->registry, *state->store};
    const Capability tts{"tts", *state->registry, *state->store};
    const std::optional<ProviderDef> reader = tts.active();
    OnDeviceInfo info;
    info.language = stt.language();
    info.download_mb = download_size(stt.active()) + (is_local(reader) ? download_size(reader) : 0);
    info.enabled = state->store->get_setting("privacy.on_device") == "true";
    return to_json(info);
}

std::string asset_label(const ProviderDef& provider)
{
    if (provider.capability == "tts")
        return "Read-aloud";
    return provider.language == "multilingual" ? "Dictation \u00b7 Multilingual" : "Dictation \u00b7 English";
}

// The local dictation and read-aloud downloads; the embedding model is not the user's to manage.
Answer list_assets(Call& call)
{
    const auto state = TRY(call.state());
    const extensions::download::Env env{call.app(), &call.app()->clock_or_system()};
    nlohmann::ordered_json assets = nlohmann::ordered_json::array();
    for (const std::string_view capability : {"stt", "tts"}) {
        for (const ProviderDef* provider : state->registry->providers(capability)) {
            if (provider->privacy == Privacy::Cloud || !provider->download)
                continue;
            const auto& spec = *provider->download;
            assets.push_back(to_json(AssetInfo{spec.dir, asset_label(*provider),
                                               extensions::download::provider_ready(spec, env), spec.size_mb}));
        }
    }
    return assets;
}

Answer set_on_device(Call& call)
{
    const auto state = TRY(call.state());
    const bool enabled = TRY(call.flag("enabled"));
    TRY(stored(state->store->set_setting("privacy.on_device", enabled ? "true" : "false")));
    if (enabled)
        warm_on_device(*state->store, *state->registry);
    else
        stt::clear_cache();
    refresh_tray_menu(call.app());
    return null_answer();
}

// The first provider of any capability whose download is that folder, byte for byte.
const extensions::manifest::DownloadSpec* asset_download(const extensions::Registry& registry, std::string_view dir)
{
    for (const std::string_view capability : {"stt", "tts", "embeddings"}) {
        for (const ProviderDef* provider : registry.providers(capability)) {
            if (provider->download && provider->download->dir == dir)
                return &*provider->download;
        }
    }
    return nullptr;
}

// Only a registered provider's folder, whose name the manifest checks as one plain name. The
// removal runs on the blocking pool, as a large model takes a while to delete, and never while
// this provider's own download runs: it claims the provider's folder as a download does, and a
// claimed folder refuses at once rather than hold the page until a download of many minutes
// ends. Other providers' downloads are no obstacle.
Answer delete_asset(Call& call)
{
    const auto state = TRY(call.state());
    const std::string dir = TRY(call.text("dir"));
    const extensions::manifest::DownloadSpec* download = asset_download(*state->registry, dir);
    if (!download)
        return std::unexpected(util::str_cat("unknown asset '", dir, "'"));
    const extensions::download::Env env{call.app(), &call.app()->clock_or_system()};
    const std::filesystem::path folder = TRY(extensions::download::provider_dir(*download, env));
    util::blocking_pool().post([dir, folder, responder = call.defer()]() mutable {
        std::optional<extensions::download::FolderClaim> claim = extensions::download::FolderClaim::try_take(dir);
        if (!claim) {
            responder.reject(
                util::str_cat("delete ", dir, ": its model download is running; try again when it has finished"));
            return;
        }
        std::error_code error;
        if (std::filesystem::symlink_status(folder, error).type() != std::filesystem::file_type::not_found && !error) {
            std::filesystem::remove_all(folder, error);
            if (error) {
                responder.reject(util::str_cat("delete ", dir, ": ", error.message()));
                return;
            }
        }
        claim.reset();
        stt::clear_cache();
        responder.resolve(nullptr);
    });
    return null_answer();
}

constexpr Command commands[] = {
    {"tts_set_speed", Mode::Sync, tts_set_speed},       {"tts_set_voice", Mode::Sync, tts_set_voice},
    {"get_tts_settings", Mode::Sync, get_tts_settings}, {"get_on_device", Mode::Sync, get_on_device},
    {"set_on_device", Mode::Sync, set_on_device},       {"list_assets", Mode::Sync, list_assets},
    {"delete_asset", Mode::Sync, delete_asset},
};

} // namespace

std::span<const Command> speech_commands()
{
    return commands;
}

} // namespace internal

} // namespace talvine::commands
