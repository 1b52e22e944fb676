// The read-aloud task's sender slot and the post to it.
#include "tts/reading/engine.h"

#include <utility>

namespace talvine {

util::MutexCell<std::optional<tts::Engine>>& TTS_ENGINE = util::leak<util::MutexCell<std::optional<tts::Engine>>>();

void tts_send(tts::Cmd cmd)
{
    TTS_ENGINE.with([&](std::optional<tts::Engine>& engine) {
        if (engine)
            (void)engine->tx.send(std::move(cmd));
    });
}

} // namespace talvine
