// The read-aloud task's commands and the sending end of its channel, posted to with tts_send.
#pragma once

#include <string>
#include <variant>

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

// The read-aloud task ends when the last Engine (sender) is dropped.
struct Engine {
    util::Sender<Cmd> tx;
};

} // namespace talvine::tts

namespace talvine {

// Posts a command to the read-aloud task without waiting; dropped silently when no task is
// running or its channel is closed.
void tts_send(tts::Cmd cmd);

} // namespace talvine
