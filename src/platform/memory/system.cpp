// In-memory browser, environment, secure random source and connection owners.
#include "platform/memory/system.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <openssl/rand.h>

#include "util/log.h"
#include "util/spawn.h"
#include "util/try.h"

namespace talvine::platform::memory {

// Plays the browser, the environment variables, the random source and the lookup of a connection's
// owner, each with state of its own. The first three report to the journal, which can make opening
// a URL or filling a buffer fail, while environment reads are only recorded. The browser alone
// starts threads, and its destructor waits for them.
MemoryBrowser::MemoryBrowser(std::shared_ptr<Journal> journal)
    : m_journal(std::move(journal))
{
}

MemoryBrowser::~MemoryBrowser()
{
    std::unique_lock count(m_visits->mutex);
    // A hook must not destroy its own browser: its visit would still be counted and this wait
    // would not end.
    m_visits->done.wait(count, [&] { return m_visits->running == 0; });
}

std::expected<void, std::string> MemoryBrowser::open(const std::string& url)
{
    if (auto failure = m_journal->enter("browser.open", url))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    // Kept before the hook is looked at, so the URL is listed even without a hook or when the
    // thread cannot be started.
    m_opened.push_back(url);
    if (!m_on_open)
        return {};
    // Counted under the lock the visit ends on, and only once its thread exists.
    std::lock_guard count(m_visits->mutex);
    TRY(util::spawn_detached([visits = m_visits, hook = m_on_open, url]() mutable {
        hook(url);
        // Releases this copy's captures before the visit counts as ended, so they are gone when
        // the destructor returns.
        hook = nullptr;
        // Blocks until open() has counted this visit, so a hook that returns at once cannot take
        // the unsigned count below zero.
        std::lock_guard ended(visits->mutex);
        if (--visits->running == 0)
            visits->done.notify_all();
    }));
    ++m_visits->running;
    return {};
}

void MemoryBrowser::on_open(std::function<void(const std::string&)> hook)
{
    std::lock_guard lock(m_mutex);
    m_on_open = std::move(hook);
}

std::vector<std::string> MemoryBrowser::opened() const
{
    std::lock_guard lock(m_mutex);
    return m_opened;
}

MemoryEnvironment::MemoryEnvironment(std::shared_ptr<Journal> journal,
                                     std::map<std::string, std::string, std::less<>> values)
    : m_journal(std::move(journal))
    , m_values(std::move(values))
{
}

std::optional<std::string> MemoryEnvironment::get(std::string_view name)
{
    m_journal->record("environment.get", std::string(name));
    std::lock_guard lock(m_mutex);
    const auto found = m_values.find(name);
    if (found == m_values.end())
        return std::nullopt;
    // A variable set to an empty string is returned as such; only an absent one gives nullopt.
    return found->second;
}

void MemoryEnvironment::set(std::string name, std::string value)
{
    std::lock_guard lock(m_mutex);
    m_values.insert_or_assign(std::move(name), std::move(value));
}

void MemoryEnvironment::unset(std::string_view name)
{
    std::lock_guard lock(m_mutex);
    if (const auto found = m_values.find(name); found != m_values.end())
        m_values.erase(found);
}

MemorySecureRandom::MemorySecureRandom(std::shared_ptr<Journal> journal)
    : m_journal(std::move(journal))
{
}

std::expected<void, std::string> MemorySecureRandom::fill(std::span<std::byte> out)
{
    if (auto failure = m_journal->enter("random.fill", util::str_cat(out.size())))
        return std::unexpected(std::move(*failure));
    // RAND_bytes takes an int length, so a large span is filled in pieces.
    while (!out.empty()) {
        // With a 32-bit int, 3,000,000,000 bytes go as 2,147,483,647 and then 852,516,353. An
        // empty span skips the loop and succeeds.
        const std::size_t piece = std::min<std::size_t>(out.size(), INT_MAX);
        // On failure the pieces already filled stay written, so the caller must not use the
        // buffer.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(piece)) != 1)
            return std::unexpected(std::string("the secure random source failed"));
        out = out.subspan(piece);
    }
    return {};
}

bool MemoryConnectionOwners::is_own_user(const TcpEndpoint& client, const TcpEndpoint&)
{
    std::lock_guard lock(m_mutex);
    // Only the client's port decides; its address and the server endpoint are ignored.
    return !m_foreign.contains(client.port);
}

void MemoryConnectionOwners::mark_foreign(std::uint16_t client_port)
{
    std::lock_guard lock(m_mutex);
    m_foreign.insert(client_port);
}

} // namespace talvine::platform::memory
