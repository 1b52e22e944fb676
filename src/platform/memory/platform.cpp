// Assembly of the memory platform.
#include "platform/memory/platform.h"

namespace talvine::platform::memory {

// Builds the backends in dependency order and returns them twice: by concrete type, and bundled in
// the Platform that the application gets. Both refer to the same objects, so what a test does to
// one is what the application sees. The journal comes first because nearly everything takes it,
// and the shell comes before the panels and shortcuts that need it.
MemoryPlatform make_memory_platform(MemoryOptions options)
{
    util::Clock& clock = options.clock ? *options.clock : util::system_clock();
    MemoryPlatform memory;
    memory.clock = &clock;
    memory.journal = std::make_shared<Journal>(clock);
    // data_dir is copied here, since the shell takes it by move further down.
    memory.updater = std::make_shared<MemoryUpdater>(memory.journal, options.data_dir);
    // When options.updater is set, memory.updater still exists but is not the one handed to the
    // shell.
    std::shared_ptr<Updater> updater = options.updater ? options.updater : memory.updater;
    // Only one branch is evaluated, so data_dir and updater are moved from once.
    memory.shell = options.make_shell
                       ? options.make_shell(memory.journal, std::move(options.data_dir), std::move(updater))
                       : std::make_shared<MemoryShell>(memory.journal, std::move(options.data_dir), std::move(updater));
    memory.panels = std::make_shared<MemoryPanels>(memory.journal, memory.shell);
    memory.shortcuts = std::make_shared<MemoryShortcuts>(memory.journal, memory.shell);
    memory.keychain = std::make_shared<MemoryKeychain>(memory.journal);
    memory.pasteboard = std::make_shared<MemoryPasteboard>(memory.journal);
    memory.keys = std::make_shared<MemoryKeyChords>(memory.journal);
    memory.accessibility = std::make_shared<MemoryAccessibility>(memory.journal);
    memory.audio_output = std::make_shared<MemoryAudioOutput>(memory.journal, clock);
    memory.audio_input = std::make_shared<MemoryAudioInput>(memory.journal);
    memory.browser = std::make_shared<MemoryBrowser>(memory.journal);
    memory.environment = std::make_shared<MemoryEnvironment>(memory.journal);
    memory.random = std::make_shared<MemorySecureRandom>(memory.journal);
    memory.connection_owners = std::make_shared<MemoryConnectionOwners>();

    memory.app = std::make_shared<const Platform>(Platform{
        .shell = memory.shell,
        .panels = memory.panels,
        .shortcuts = memory.shortcuts,
        .keychain = memory.keychain,
        .pasteboard = memory.pasteboard,
        .keys = memory.keys,
        .accessibility = memory.accessibility,
        .audio_output = memory.audio_output,
        .audio_input = memory.audio_input,
        .browser = memory.browser,
        .environment = memory.environment,
        .random = memory.random,
        .connection_owners = memory.connection_owners,
        .clock = &clock,
    });
    return memory;
}

} // namespace talvine::platform::memory
