// The contract suites of the OS layer, run against the memory backends. A desktop backend runs
// the same suites by instantiating them with a backend type of its own.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "keychain_contract.h"
#include "pasteboard_contract.h"
#include "platform/memory/platform.h"
#include "shell_contract.h"
#include "shortcuts_contract.h"

namespace talvine::platform::contract {

// The memory platform with its shell's loop running on a thread of its own for the life of the
// backend, as a desktop's would.
class MemoryBackend {
public:
    explicit MemoryBackend(std::vector<config::WindowSpec> windows)
    {
        AppSpec startup;
        startup.context.config.windows = std::move(windows);
        m_loop = std::jthread([this, startup = std::move(startup)]() mutable {
            const auto status = m_memory.shell->run(std::move(startup), m_memory.app);
            if (!status)
                ADD_FAILURE() << "the shell failed: " << status.error().message;
        });
        if (!m_memory.shell->wait_until_running(std::chrono::seconds(30)))
            ADD_FAILURE() << "the shell's loop did not start";
    }

    ~MemoryBackend() { m_memory.shell->exit(0); }

    MemoryBackend(const MemoryBackend&) = delete;
    MemoryBackend& operator=(const MemoryBackend&) = delete;

    Shell& shell() { return *m_memory.shell; }
    Keychain& keychain() { return *m_memory.keychain; }
    Pasteboard& pasteboard() { return *m_memory.pasteboard; }
    GlobalShortcuts& shortcuts() { return *m_memory.shortcuts; }
    void press(const Shortcut& shortcut) { (void)m_memory.shortcuts->press(shortcut); }
    void release(const Shortcut& shortcut) { (void)m_memory.shortcuts->release(shortcut); }

private:
    memory::MemoryPlatform m_memory = memory::make_memory_platform({});
    // Last, so the loop is joined before the platform goes.
    std::jthread m_loop;
};

// Each instantiation is named after its facility; the test names carry the backend's type
// ("platform.Keychain.AnAbsentItemReadsAsNone<...MemoryBackend>").
using MemoryBackends = ::testing::Types<MemoryBackend>;

INSTANTIATE_TYPED_TEST_SUITE_P(Keychain, KeychainContract, MemoryBackends);
INSTANTIATE_TYPED_TEST_SUITE_P(Pasteboard, PasteboardContract, MemoryBackends);
INSTANTIATE_TYPED_TEST_SUITE_P(Shortcuts, ShortcutsContract, MemoryBackends);
INSTANTIATE_TYPED_TEST_SUITE_P(Shell, ShellContract, MemoryBackends);

} // namespace talvine::platform::contract
