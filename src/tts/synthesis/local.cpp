// The on-device engine of read-aloud: fendrel_tts loaded once per process from the download of the
// registry's "tts-multi" provider, behind the engine interface that sentence synthesis calls.
#include <mutex>
#include <utility>

#include "extensions/download.h"
#include "extensions/registry.h"
#include "fendrel_tts/fendrel_tts.h"
#include "tts/synthesis/synth.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine::tts::local {

// Filled by the first engine() call that succeeds. A failed download or load leaves it empty, so
// the next sentence tries again.
util::OnceCell<std::shared_ptr<OnDeviceEngine>> ENGINE;

namespace {

constexpr std::string_view no_provider = "no on-device tts provider in registry";

// One load at a time: a second sentence waits for the first one's download and load.
std::mutex g_load_mutex;

// Adapts the library to OnDeviceEngine and turns its errors into strings. It takes no lock itself;
// synth_local holds its own mutex around each call.
class FendrelEngine final : public OnDeviceEngine {
public:
    explicit FendrelEngine(fendrel_tts::FendrelTts engine)
        : m_engine(std::move(engine))
    {
    }

    std::expected<std::vector<float>, std::string> synth(std::string_view text, const OnDeviceVoice& voice) override
    {
        const auto engine_voice = fendrel_tts::voice::Voice::of(static_cast<std::uint32_t>(voice.index), voice.speed);
        if (!engine_voice)
            return std::unexpected(util::str_cat("no engine voice ", voice.index));
        auto out = m_engine.synth(text, *engine_voice);
        if (!out)
            return std::unexpected(out.error().text());
        return std::move(out->samples);
    }

private:
    const fendrel_tts::FendrelTts m_engine;
};

std::expected<std::filesystem::path, std::string> provider_dir()
{
    const auto registry = extensions::REGISTRY.get();
    // Two things can be absent: the cell may not be filled yet, or it may hold a null pointer.
    // Both give the same error as a registry without the provider or without its download.
    if (!registry || !*registry)
        return std::unexpected(std::string(no_provider));
    const extensions::manifest::ProviderDef* provider = (*registry)->provider("tts", provider_id);
    if (!provider || !provider->download)
        return std::unexpected(std::string(no_provider));
    const extensions::manifest::DownloadSpec download = *provider->download;
    return extensions::download::ensure_provider(download);
}

} // namespace

std::expected<std::shared_ptr<OnDeviceEngine>, std::string> engine()
{
    // Once the engine is loaded, callers return here without touching the load mutex.
    if (auto loaded = ENGINE.get())
        return *loaded;
    std::lock_guard lock(g_load_mutex);
    // The second look is needed because another thread may have finished loading during the wait.
    // If two look-ahead jobs arrive together, the first loads the model and the second finds it
    // here instead of loading it again.
    if (auto loaded = ENGINE.get())
        return *loaded;
    const std::filesystem::path dir = TRY(provider_dir());
    auto loaded =
        TRY_CONTEXT(fendrel_tts::FendrelTts::create(dir / "model.onnx", dir / "voices.bin"), "tts engine load: ");
    std::shared_ptr<OnDeviceEngine> made = std::make_shared<FendrelEngine>(std::move(loaded));
    // Published only after both the model and the voices have loaded, still under the mutex, so no
    // caller sees a half-built engine.
    ENGINE.set(made);
    return made;
}

} // namespace talvine::tts::local
