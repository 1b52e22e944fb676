// Sentence synthesis: the choice between device and cloud, the voice table and the on-device path.
#include "tts/synthesis/synth.h"

#include <array>
#include <mutex>
#include <utility>

#include "db/store.h"
#include "extensions/capability.h"
#include "state/state.h"
#include "tts/codec/wav.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine::tts {

namespace local {

namespace {

struct VoiceEntry {
    std::string_view id;
    OnDeviceVoice voice;
};

// The same voice as the "heart" entry, used for any id the table lacks.
constexpr OnDeviceVoice default_voice{"af_heart", 6};

// The number beside each engine voice name is the index that the engine adapter passes to the
// library. The array size must match the rows: an extra row does not compile, while a missing one
// leaves an entry with an empty id that an empty voice id would match.
constexpr std::array<VoiceEntry, 28> voices{{
    {"heart", {"af_heart", 6}},      {"bella", {"af_bella", 30}},       {"sarah", {"af_sarah", 19}},
    {"nicole", {"af_nicole", 33}},   {"alloy", {"af_alloy", 17}},       {"aoede", {"af_aoede", 42}},
    {"jessica", {"af_jessica", 2}},  {"kore", {"af_kore", 45}},         {"nova", {"af_nova", 12}},
    {"river", {"af_river", 52}},     {"sky", {"af_sky", 50}},           {"george", {"bm_george", 34}},
    {"daniel", {"bm_daniel", 21}},   {"fable", {"bm_fable", 29}},       {"adam", {"am_adam", 48}},
    {"michael", {"am_michael", 44}}, {"echo", {"am_echo", 43}},         {"eric", {"am_eric", 28}},
    {"fenrir", {"am_fenrir", 13}},   {"liam", {"am_liam", 26}},         {"onyx", {"am_onyx", 35}},
    {"puck", {"am_puck", 8}},        {"santa", {"am_santa", 27}},       {"emma", {"bf_emma", 7}},
    {"alice", {"bf_alice", 9}},      {"isabella", {"bf_isabella", 11}}, {"lily", {"bf_lily", 3}},
    {"lewis", {"bm_lewis", 31}},
}};

// The engine's model run is not safe to share, and one run already uses every core.
std::mutex g_local_synth_mutex;

} // namespace

// The match is exact and case-sensitive: "nova" gives af_nova with index 12, while "Nova" falls
// through to the default, af_heart with index 6.
OnDeviceVoice voice_from_id(std::string_view voice_id)
{
    for (const auto& entry : voices) {
        if (entry.id == voice_id)
            return entry.voice;
    }
    return default_voice;
}

// Asked again for every sentence, so no choice of engine is remembered here. Missing state,
// registry, store or active provider all answer false, which sends the sentence to the cloud.
bool is_active(const platform::AppHandle& app)
{
    if (!app)
        return false;
    const auto state = app->shell->state().get<AppState>();
    if (!state || !state->registry || !state->store)
        return false;
    const auto active = extensions::capability::Capability{"tts", *state->registry, *state->store}.active();
    return active && active->runtime == "tts-neural";
}

std::expected<Audio, std::string> synth_local(const OnDeviceEngineSource& on_device, std::string_view text,
                                              std::string_view voice_id)
{
    // The engine is fetched before the synthesis mutex is taken, so a slow first download does not
    // hold that mutex.
    const std::shared_ptr<OnDeviceEngine> loaded = TRY(on_device());
    std::lock_guard lock(g_local_synth_mutex);
    const auto samples = TRY_CONTEXT(loaded->synth(text, voice_from_id(voice_id)), "tts synth: ");
    return samples_to_wav(samples, sample_rate);
}

} // namespace local

std::expected<Audio, std::string> synth(const platform::AppHandle& app, const OnDeviceEngineSource& on_device,
                                        std::string_view text, std::string_view bearer, std::string_view voice_id)
{
    // The device path is final: its error is returned as it is, with no second attempt in the
    // cloud, and the bearer goes unused.
    if (local::is_active(app))
        return local::synth_local(on_device, text, voice_id);
    // A null handle makes is_active answer false and so arrives here; it has to be caught before
    // the dereference below.
    if (!app)
        return std::unexpected(std::string("network: no application handle"));
    return cloud::synth(*app, text, bearer, voice_id);
}

} // namespace talvine::tts
