// Base64 through OpenSSL's block encoder.
#include "util/base64.h"

#include <algorithm>

#include <openssl/evp.h>

namespace talvine::util {

std::string base64_encode(std::span<const std::uint8_t> bytes)
{
    // EVP_EncodeBlock takes an int length, so long inputs go in whole groups of three bytes.
    constexpr std::size_t chunk = 3 * (1u << 20);
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t length = std::min(chunk, bytes.size() - at);
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                                            bytes.data() + at, static_cast<int>(length)));
    }
    text.resize(written);
    return text;
}

} // namespace talvine::util
