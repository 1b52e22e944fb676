// The read-aloud task's commands and the sending end of its channel, posted to with tts_send.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "util/cell.h"
#include "util/channel.h"

namespace talvine::tts {

namespace cmd {
struct ReadSelection {};
struct Speak {
    std::string text;
};
struct Toggle {};
struct Stop {};
struct SetSpeed {
    float speed = 1.0f;
};
struct SetVoice {
    std::string voice;
};
} // namespace cmd

using Cmd = std::variant<cmd::ReadSelection, cmd::Speak, cmd::Toggle, cmd::Stop, cmd::SetSpeed, cmd::SetVoice>;

// The read-aloud task's handle, which sends it commands and synthesises nothing (the synthesis
// engine on the device is OnDeviceEngine); the task ends when the last one is dropped.
struct Engine {
    util::Sender<Cmd> tx;
};

} // namespace talvine::tts

namespace talvine {

// The sending end of the running read-aloud task: empty until the setup step stores the engine.
// Never destroyed (util::leak): workers that are never joined reach it until the process ends.
extern util::MutexCell<std::optional<tts::Engine>>& TTS_ENGINE;

// Posts a command to the read-aloud task without waiting; dropped silently when no task is
// running or its channel is closed.
void tts_send(tts::Cmd cmd);

} // namespace talvine
