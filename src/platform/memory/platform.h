// The memory platform: every memory backend, sharing one journal and one clock, bundled as the
// application's platform handle and, for tests, by concrete type.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/memory/audio.h"
#include "platform/memory/input.h"
#include "platform/memory/journal.h"
#include "platform/memory/keychain.h"
#include "platform/memory/panel.h"
#include "platform/memory/pasteboard.h"
#include "platform/memory/shell.h"
#include "platform/memory/shortcuts.h"
#include "platform/memory/system.h"
#include "platform/memory/updater.h"
#include "platform/platform.h"
#include "util/clock.h"

namespace talvine::platform::memory {

struct MemoryOptions {
    // What the shell answers as app_data_dir().
    std::filesystem::path data_dir;
    // Defaults to util::system_clock(); must outlive the platform.
    util::Clock* clock = nullptr;
    // Makes the shell; a plain MemoryShell when empty.
    std::function<std::shared_ptr<MemoryShell>(std::shared_ptr<Journal>, std::filesystem::path,
                                               std::shared_ptr<Updater>)>
        make_shell{};
    // The shell's updater in place of the memory one (a real updater against a test server).
    std::shared_ptr<Updater> updater = nullptr;
};

struct MemoryPlatform {
    // The members of *app are these same objects.
    platform::AppHandle app;
    std::shared_ptr<Journal> journal;
    std::shared_ptr<MemoryShell> shell;
    std::shared_ptr<MemoryPanels> panels;
    std::shared_ptr<MemoryShortcuts> shortcuts;
    std::shared_ptr<MemoryKeychain> keychain;
    std::shared_ptr<MemoryPasteboard> pasteboard;
    std::shared_ptr<MemoryKeyChords> keys;
    std::shared_ptr<MemoryAccessibility> accessibility;
    std::shared_ptr<MemoryAudioOutput> audio_output;
    std::shared_ptr<MemoryAudioInput> audio_input;
    std::shared_ptr<MemoryBrowser> browser;
    std::shared_ptr<MemoryEnvironment> environment;
    std::shared_ptr<MemorySecureRandom> random;
    std::shared_ptr<MemoryConnectionOwners> connection_owners;
    std::shared_ptr<MemoryUpdater> updater;
    util::Clock* clock = nullptr;
};

[[nodiscard]] MemoryPlatform make_memory_platform(MemoryOptions options);

} // namespace talvine::platform::memory
