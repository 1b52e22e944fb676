// Dictation sessions: the on-device session that records the microphone into a recognition engine,
// the engine interface those engines implement, and the one-slot cache that keeps a loaded engine
// between sessions.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "extensions/download.h"
#include "extensions/manifest.h"
#include "platform/platform.h"
#include "stt/session.h"
#include "util/cell.h"

namespace talvine::stt {

inline constexpr std::string_view tag = "stt";

// An on-device recognition engine. One owner at a time (the cache, a session or a warm-up thread);
// moved between threads, never shared.
class SttEngine {
public:
    virtual ~SttEngine() = default;
    // A block of mono samples at 16 kHz in [-1, 1]. The whole running transcript when at least one
    // model step ran during this call, otherwise none.
    virtual std::optional<std::string> push(const std::vector<float>& samples) = 0;
    // Processes what is still buffered; the final transcript with its closing punctuation.
    virtual std::string finish() = 0;
    // A new utterance on the same loaded model.
    virtual void reset() = 0;
};

// The loaded engine and the provider id it was loaded for.
struct CachedEngine {
    std::string provider_id;
    std::unique_ptr<SttEngine> engine;
};

// At most one engine. The lock is held only to look, take or put, never while an engine runs.
// Never destroyed: detached session and warm-up threads may still reach it at exit.
extern util::MutexCell<std::optional<CachedEngine>>& ENGINE_CACHE;

// The payload of dictation:interim: the whole running (or final) text.
struct InterimPayload {
    std::string text;
};

[[nodiscard]] nlohmann::ordered_json to_json(const InterimPayload& payload);

// Broadcasts dictation:interim to every window; a failed emission is ignored.
void emit_interim(const platform::AppHandle& app, std::string text);

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Starts an on-device dictation: a stop task that raises the flag when the stop signal arrives or
// its sender goes, and a session thread running run(). Never blocks; a thread that cannot start
// ends the process ("failed to spawn thread").
[[nodiscard]] Session start(const platform::AppHandle& app, extensions::manifest::ProviderDef provider);

// The session thread's body: opens the microphone, gets an engine (cached or loaded), streams
// until the flag rises, drains, finishes and returns the engine to the cache. The final text, or
// "" on failure. Blocks for the whole session.
[[nodiscard]] std::string run(const platform::AppHandle& app, StopFlag stop,
                              const extensions::manifest::ProviderDef& provider);

// Makes the provider's files present (possibly downloading them) and builds its engine. Blocks.
[[nodiscard]] std::expected<std::unique_ptr<SttEngine>, std::string> load_engine(
    const extensions::manifest::ProviderDef& provider,
    const extensions::download::Env& env = extensions::download::app_env());

// Puts the engine into the cache, dropping whatever it held.
void return_engine(std::string provider_id, std::unique_ptr<SttEngine> engine);
void clear_cache();

// Loads the provider's engine into the cache on a detached thread unless it is cached already.
// The user asked for it (Settings), so a missing model downloads at once.
void warm(extensions::manifest::ProviderDef provider);

} // namespace talvine::stt
