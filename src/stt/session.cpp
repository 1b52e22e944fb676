// The on-device dictation session and the engine cache it shares with warm-up.
#include "stt/stt.h"

#include <chrono>
#include <utility>

#include "platform/events.h"
#include "stt/capture.h"
#include "stt/local.h"
#include "util/channel.h"
#include "util/log.h"
#include "util/oneshot.h"
#include "util/spawn.h"
#include "util/thread_pool.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::stt {

util::MutexCell<std::optional<CachedEngine>>& ENGINE_CACHE = *new util::MutexCell<std::optional<CachedEngine>>();

namespace {

using namespace std::chrono_literals;

// How long one wait for audio lasts, so a raised stop flag is seen soon.
constexpr auto audio_poll = 50ms;

// Takes the provider's engine out of the cache; another provider's engine stays there.
std::unique_ptr<SttEngine> take_cached(std::string_view provider_id)
{
    std::optional<CachedEngine> taken = ENGINE_CACHE.with([&](std::optional<CachedEngine>& slot) {
        std::optional<CachedEngine> out;
        if (slot && slot->provider_id == provider_id)
            out = std::exchange(slot, std::nullopt);
        return out;
    });
    if (!taken)
        return nullptr;
    return std::move(taken->engine);
}

bool cached_for(std::string_view provider_id)
{
    return ENGINE_CACHE.with(
        [&](std::optional<CachedEngine>& slot) { return slot && slot->provider_id == provider_id; });
}

// What a text looks like in a console line: its length only, never the words (dictated text is
// the user's own).
std::string text_summary(std::string_view text)
{
    return util::str_cat(util::utf8::scalar_count(util::utf8::lossy(text)), " chars");
}

// The debug form of what the wait for the microphone gave.
std::string init_failure(const std::expected<capture::InitResult, util::OneShotError>& init)
{
    if (!init)
        return "RecvError";
    return util::str_cat('"', init->error(), '"');
}

} // namespace

nlohmann::ordered_json to_json(const InterimPayload& payload)
{
    return nlohmann::ordered_json{{"text", payload.text}};
}

void emit_interim(const platform::AppHandle& app, std::string text)
{
    (void)app->shell->emit(platform::events::dictation_interim, to_json(InterimPayload{std::move(text)}));
}

Session start(const platform::AppHandle& app, extensions::manifest::ProviderDef provider)
{
    auto [stop_tx, stop_rx] = util::oneshot<>();
    auto [result_tx, result_rx] = util::oneshot<std::string>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // A sent stop and a dropped session both end the wait.
    util::blocking_pool().post([stop_rx = std::move(stop_rx), stop]() mutable {
        (void)stop_rx.recv();
        stop->store(true);
    });
    std::string model = provider.id;
    util::spawn_detached_or_abort(
        tag, "failed to spawn thread",
        [app, stop, provider = std::move(provider), result_tx = std::move(result_tx)]() mutable {
            std::string text = run(app, stop, provider);
            // The shell may have stopped waiting; the text then has nowhere to go.
            (void)std::move(result_tx).send(std::move(text));
        });
    return Session{std::move(model), std::move(stop_tx), std::move(result_rx)};
}

std::string run(const platform::AppHandle& app, StopFlag stop, const extensions::manifest::ProviderDef& provider)
{
    util::Clock& clock = app->clock_or_system();
    auto audio = util::polled_channel<capture::Block>(capture::hand_off_poll);
    auto [capture_stop_tx, capture_stop_rx] = util::oneshot<>();
    auto [init_tx, init_rx] = util::oneshot<capture::InitResult>();
    // The capture holds the only sender, so the audio channel closes when it releases the device.
    std::vector<util::Sender<capture::Block>> fan_out;
    fan_out.push_back(std::move(audio.sender));
    util::spawn_detached_or_abort(tag, "failed to spawn thread",
                                  [app, fan_out = std::move(fan_out), init_tx = std::move(init_tx),
                                   capture_stop_rx = std::move(capture_stop_rx)]() mutable {
                                      capture::run_mic(app, std::move(fan_out), std::move(init_tx),
                                                       std::move(capture_stop_rx));
                                  });

    // The microphone opens before any engine work, so audio queues up while the engine loads.
    const auto init = init_rx.recv();
    if (!init || !*init) {
        util::log_err(tag, util::str_cat("mic init failed: ", init_failure(init)));
        return "";
    }

    std::unique_ptr<SttEngine> engine = take_cached(provider.id);
    if (engine) {
        engine->reset();
    } else {
        auto loaded = load_engine(provider, extensions::download::Env{app, &clock});
        if (!loaded) {
            util::log_err(tag, util::str_cat(provider.id, ": ", loaded.error()));
            (void)std::move(capture_stop_tx).send();
            return "";
        }
        engine = std::move(*loaded);
    }

    while (!stop->load()) {
        auto block = audio.receiver.recv_for(audio_poll, clock);
        if (block) {
            if (auto text = engine->push(*block))
                emit_interim(app, std::move(*text));
            continue;
        }
        if (block.error() == util::RecvTimeoutError::Closed)
            break;
    }
    (void)std::move(capture_stop_tx).send();
    // What was captured before the stop still counts; its running texts are not shown.
    while (auto block = audio.receiver.try_recv())
        (void)engine->push(*block);
    std::string final_text = engine->finish();
    emit_interim(app, final_text);
    return_engine(provider.id, std::move(engine));
    util::log_out(tag, util::str_cat("final transcript: ", text_summary(final_text)));
    return final_text;
}

std::expected<std::unique_ptr<SttEngine>, std::string> load_engine(const extensions::manifest::ProviderDef& provider,
                                                                   const extensions::download::Env& env)
{
    if (!provider.download)
        return std::unexpected(std::string("provider has no download spec"));
    const auto dir = TRY(extensions::download::ensure_provider(*provider.download, env));
    // The files are present; an engine is built only for a runtime this program has.
    if (provider.runtime == "asr-transducer")
        return local::factory(dir);
    return std::unexpected(util::str_cat("unknown runtime '", provider.runtime, "'"));
}

void return_engine(std::string provider_id, std::unique_ptr<SttEngine> engine)
{
    // The engine replaced is dropped under the lock, so no one can take it meanwhile.
    ENGINE_CACHE.with([&](std::optional<CachedEngine>& slot) {
        slot = CachedEngine{std::move(provider_id), std::move(engine)};
    });
}

void clear_cache()
{
    ENGINE_CACHE.with([](std::optional<CachedEngine>& slot) { slot.reset(); });
}

void warm(extensions::manifest::ProviderDef provider)
{
    util::spawn_detached_or_abort(tag, "failed to spawn thread", [provider = std::move(provider)] {
        if (cached_for(provider.id))
            return;
        extensions::download::Env env = extensions::download::app_env();
        env.start = extensions::download::Start::User;
        auto loaded = load_engine(provider, env);
        if (!loaded) {
            util::log_err(tag, util::str_cat("warm ", provider.id, ": ", loaded.error()));
            return;
        }
        return_engine(provider.id, std::move(*loaded));
        util::log_out(tag, util::str_cat("warmed on-device engine: ", provider.id));
    });
}

} // namespace talvine::stt
