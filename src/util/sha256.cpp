#include "util/sha256.h"

#include <openssl/evp.h>

#include "util/hex.h"

namespace talvine::util {

std::string bytes_hash(std::span<const std::uint8_t> bytes)
{
    // Fetched once: an implicit fetch on every digest would cost a lookup per insert.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD* const sha256 = fetched ? fetched : EVP_sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, sha256, nullptr) != 1 || size < 16)
        return {};
    return hex(std::span<const std::uint8_t>(digest, 16));
}

std::string bytes_hash(std::string_view text)
{
    return bytes_hash(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace talvine::util
