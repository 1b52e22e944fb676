// Every OS facility the application uses, as one bundle. The application handle is a shared,
// read-only reference to it.
#pragma once

#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/input.h"
#include "platform/keychain.h"
#include "platform/panel.h"
#include "platform/pasteboard.h"
#include "platform/shell.h"
#include "platform/shortcuts.h"
#include "platform/system.h"
#include "util/clock.h"

namespace talvine::platform {

struct Platform {
    std::shared_ptr<Shell> shell;
    std::shared_ptr<Panels> panels;
    std::shared_ptr<GlobalShortcuts> shortcuts;
    std::shared_ptr<Keychain> keychain;
    // None when the pasteboard could not be opened; pasteboard_error then says why.
    std::shared_ptr<Pasteboard> pasteboard;
    std::string pasteboard_error{};
    std::shared_ptr<KeyChords> keys;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<AudioOutput> audio_output;
    std::shared_ptr<AudioInput> audio_input;
    std::shared_ptr<Browser> browser;
    std::shared_ptr<Environment> environment;
    std::shared_ptr<SecureRandom> random;
    std::shared_ptr<ConnectionOwners> connection_owners;
    util::Clock* clock = nullptr;

    // The clock every sleep and timeout goes through: the one given, else the system's.
    [[nodiscard]] util::Clock& clock_or_system() const { return clock ? *clock : util::system_clock(); }
};

} // namespace talvine::platform
