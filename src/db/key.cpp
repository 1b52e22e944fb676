// The database key: 32 random bytes kept as standard Base64 in the keychain item, read back only
// from its canonical encoding. Key bytes and their text are wiped after use and never appear in
// an error text.
#include "db/internal.h"

#include <algorithm>
#include <cstddef>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "util/base64.h"
#include "util/log.h"

namespace talvine::db::internal {

namespace {

// Wipes a text that held key material when it goes.
class WipedText {
public:
    explicit WipedText(std::string text)
        : m_text(std::move(text))
    {
    }
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    // OPENSSL_cleanse rather than memset: a plain fill of memory about to be freed may be dropped
    // as a dead store.
    ~WipedText() { OPENSSL_cleanse(m_text.data(), m_text.size()); }

    [[nodiscard]] std::string_view view() const { return m_text; }

private:
    std::string m_text;
};

class WipedBytes {
public:
    // The vector is moved in, so its buffer changes owner and the move leaves no second copy of
    // the key to wipe.
    explicit WipedBytes(std::vector<std::uint8_t> bytes)
        : m_bytes(std::move(bytes))
    {
    }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

    [[nodiscard]] std::span<const std::uint8_t> view() const { return m_bytes; }

private:
    std::vector<std::uint8_t> m_bytes;
};

DbError keychain_error(std::string message)
{
    return DbError{DbError::Kind::Keychain, {}, std::move(message)};
}

// Bad Base64 and a wrong length are errors, never a reason to make a new key, which could not read
// a database keyed with the old one.
std::expected<std::unique_ptr<Key>, DbError> decode_key(std::string_view stored)
{
    auto decoded = util::base64_decode(stored);
    if (!decoded)
        return std::unexpected(keychain_error(util::str_cat("decode: ", decoded.error())));
    const WipedBytes bytes(std::move(*decoded));
    auto key = std::make_unique<Key>();
    // The copy below has no bound of its own: 33 decoded bytes would run past the array, and 16
    // would leave half the key zero.
    if (bytes.view().size() != key->bytes.size())
        return std::unexpected(keychain_error("stored key wrong length"));
    std::ranges::copy(bytes.view(), key->bytes.begin());
    return key;
}

std::expected<std::unique_ptr<Key>, DbError> create_key(platform::Keychain& keychain, platform::SecureRandom& random)
{
    auto key = std::make_unique<Key>();
    if (auto filled = random.fill(std::as_writable_bytes(std::span(key->bytes))); !filled)
        return std::unexpected(keychain_error(util::str_cat("secure random: ", filled.error())));
    const WipedText text(util::base64_encode(key->bytes));
    // Stored before it is returned, so no database is keyed with a key the keychain refused to
    // keep.
    if (auto stored = keychain.set(keychain_service, keychain_account, text.view()); !stored)
        return std::unexpected(keychain_error(std::move(stored.error().message)));
    return key;
}

} // namespace

Key::~Key()
{
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::expected<std::unique_ptr<Key>, DbError> load_or_create_key(platform::Keychain& keychain,
                                                                platform::SecureRandom& random)
{
    auto item = keychain.get(keychain_service, keychain_account);
    // A failed read must not pass for an absent item: create_key would then set a new key over the
    // one an existing database needs.
    if (!item)
        return std::unexpected(keychain_error(std::move(item.error().message)));
    if (!*item)
        return create_key(keychain, random);
    // Taken over at once, so the text is wiped on the error paths of decode_key too.
    const WipedText stored(std::move(**item));
    return decode_key(stored.view());
}

} // namespace talvine::db::internal
