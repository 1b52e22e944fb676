// Sentence synthesis for read-aloud: one sentence to encoded audio, either on the device (when the
// active "tts" provider runs "tts-neural") or through the cloud speech endpoint, never both.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth.h"
#include "platform/shell.h"
#include "util/cell.h"

namespace talvine::tts {

// Encoded audio: MP3 from the cloud, WAV from the device.
using Audio = std::vector<std::uint8_t>;

// One voice of the on-device engine: its name keys the voices file.
struct OnDeviceVoice {
    std::string_view name;
    int index = 0;
    float speed = 1.0f;

    friend bool operator==(const OnDeviceVoice&, const OnDeviceVoice&) = default;
};

// The on-device synthesis engine: 24 kHz mono samples for one text, or the engine error's
// display text.
class OnDeviceEngine {
public:
    virtual ~OnDeviceEngine() = default;
    [[nodiscard]] virtual std::expected<std::vector<float>, std::string> synth(std::string_view text,
                                                                               const OnDeviceVoice& voice) = 0;
};

// Hands out the process's on-device engine, loading it when needed; its error text is the
// sentence's failure.
using OnDeviceEngineSource = std::function<std::expected<std::shared_ptr<OnDeviceEngine>, std::string>()>;

namespace local {

inline constexpr std::uint32_t sample_rate = 24'000;

// The provider whose download holds the engine's "model.onnx" and "voices.bin".
inline constexpr std::string_view provider_id = "tts-multi";

// The process's on-device engine: set by the first successful load, never replaced or emptied,
// also not when its files are deleted later.
extern util::OnceCell<std::shared_ptr<OnDeviceEngine>> ENGINE;

// The engine, loading it first when no load has succeeded yet: the registry's "tts" provider
// "tts-multi" and its download ("no on-device tts provider in registry"), its files made present
// by the downloader (which may download them, for minutes; its error text as it is), and the
// engine built from them ("tts engine load: …"). One load runs at a time; the others wait for it,
// and a failed one leaves nothing behind, so the next sentence tries again.
[[nodiscard]] std::expected<std::shared_ptr<OnDeviceEngine>, std::string> engine();

// The engine voice of a voice id, compared exactly; anything else is af_heart.
[[nodiscard]] OnDeviceVoice voice_from_id(std::string_view voice_id);

// True exactly when the app has its managed state and the active "tts" provider's runtime is
// "tts-neural"; a null handle answers false.
[[nodiscard]] bool is_active(const platform::AppHandle& app);

// WAV bytes of the sentence from the engine. One on-device synthesis runs at a time in the
// process.
[[nodiscard]] std::expected<Audio, std::string> synth_local(const OnDeviceEngineSource& on_device,
                                                            std::string_view text, std::string_view voice_id);

} // namespace local

namespace cloud {

// MP3 bytes from the cloud speech endpoint under auth::cloud_base(). A 401 forgets the token
// (auth::invalidate_token) before failing. The token is never logged.
[[nodiscard]] std::expected<Audio, std::string> synth(const platform::Platform& os, std::string_view text,
                                                      std::string_view bearer, std::string_view voice_id,
                                                      auth::BearerCache& cache = auth::BEARER_CACHE);

} // namespace cloud

// One sentence: on the device when local::is_active(app), else from the cloud; decided anew for
// each call, with no fallback between the two.
[[nodiscard]] std::expected<Audio, std::string> synth(const platform::AppHandle& app,
                                                      const OnDeviceEngineSource& on_device, std::string_view text,
                                                      std::string_view bearer, std::string_view voice_id);

} // namespace talvine::tts
