// In-memory browser, environment, secure random source and connection owners.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/memory/journal.h"
#include "platform/system.h"

namespace talvine::platform::memory {

// Thread-safe. Calls are recorded as "browser.open" with the URL.
class MemoryBrowser final : public Browser {
public:
    explicit MemoryBrowser(std::shared_ptr<Journal> journal);
    // Waits for the visits still running.
    ~MemoryBrowser() override;

    // Each URL opened runs the on_open hook on a thread of its own, so a fake browser may block
    // (fetching a loopback page, say) without holding up the caller, which may be the main thread.
    [[nodiscard]] std::expected<void, std::string> open(const std::string& url) override;

    // Test-facing.
    void on_open(std::function<void(const std::string&)> hook);
    [[nodiscard]] std::vector<std::string> opened() const;

private:
    const std::shared_ptr<Journal> m_journal;
    mutable std::mutex m_mutex;
    std::function<void(const std::string&)> m_on_open;
    std::vector<std::string> m_opened;
    // The visits run detached and are counted, so a browser that lasts until the process ends
    // leaves no thread unjoined, and one destroyed earlier outlives them.
    struct Visits {
        std::mutex mutex;
        std::condition_variable done;
        std::size_t running = 0;
    };
    const std::shared_ptr<Visits> m_visits = std::make_shared<Visits>();
};

// Thread-safe. Reads are recorded as "environment.get" with the variable's name.
class MemoryEnvironment final : public Environment {
public:
    explicit MemoryEnvironment(std::shared_ptr<Journal> journal,
                               std::map<std::string, std::string, std::less<>> values = {});

    std::optional<std::string> get(std::string_view name) override;

    // Test-facing.
    void set(std::string name, std::string value);
    void unset(std::string_view name);

private:
    const std::shared_ptr<Journal> m_journal;
    std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_values;
};

// Real randomness from OpenSSL. Calls are recorded as "random.fill" with the byte count.
class MemorySecureRandom final : public SecureRandom {
public:
    explicit MemorySecureRandom(std::shared_ptr<Journal> journal);

    [[nodiscard]] std::expected<void, std::string> fill(std::span<std::byte> out) override;

private:
    const std::shared_ptr<Journal> m_journal;
};

// Thread-safe. Every connection is the own user's, unless its client port was marked as another
// user's.
class MemoryConnectionOwners final : public ConnectionOwners {
public:
    [[nodiscard]] bool is_own_user(const TcpEndpoint& client, const TcpEndpoint& server) override;

    // Test-facing.
    void mark_foreign(std::uint16_t client_port);

private:
    std::mutex m_mutex;
    std::set<std::uint16_t> m_foreign;
};

} // namespace talvine::platform::memory
