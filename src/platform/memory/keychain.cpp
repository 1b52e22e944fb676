// The in-memory keychain.
#include "platform/memory/keychain.h"

#include "util/log.h"

namespace talvine::platform::memory {

namespace {

// Keeps secrets in a map in this process, looked up by service and account. Each operation first
// passes the journal, which notes the call and may answer a scripted failure; only after that is
// the mutex taken and the map touched, so a failed call leaves the items as they were.
std::string item_name(std::string_view service, std::string_view account)
{
    return util::str_cat(service, "/", account);
}

} // namespace

MemoryKeychain::MemoryKeychain(std::shared_ptr<Journal> journal)
    : m_journal(std::move(journal))
{
}

std::expected<std::optional<std::string>, KeychainError> MemoryKeychain::get(std::string_view service,
                                                                             std::string_view account)
{
    if (auto failure = m_journal->enter_keychain("keychain.get", item_name(service, account)))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    // The pair is the key, not the joined name: ("a/b", "c") and ("a", "b/c") both show in the
    // journal as "a/b/c" but are separate items.
    const auto found = m_items.find(Key(service, account));
    if (found == m_items.end())
        return std::nullopt;
    return found->second;
}

std::expected<void, KeychainError> MemoryKeychain::set(std::string_view service, std::string_view account,
                                                       std::string_view secret)
{
    if (auto failure = m_journal->enter_keychain("keychain.set", item_name(service, account)))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    m_items.insert_or_assign(Key(service, account), std::string(secret));
    return {};
}

std::expected<void, KeychainError> MemoryKeychain::remove(std::string_view service, std::string_view account)
{
    if (auto failure = m_journal->enter_keychain("keychain.remove", item_name(service, account)))
        return std::unexpected(std::move(*failure));
    std::lock_guard lock(m_mutex);
    // Removing an item that is absent succeeds too.
    m_items.erase(Key(service, account));
    return {};
}

} // namespace talvine::platform::memory
