// Standard Base64 through OpenSSL's block coder, with the strict checks it lacks.
#include "util/base64.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "util/log.h"

namespace talvine::util {

namespace {

bool is_base64_symbol(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Where the text breaks the form: a length that is a multiple of 4, symbols of the alphabet, and
// at most two "=" that end it.
std::optional<std::string> base64_form_fault(std::string_view text)
{
    if (text.size() % 4 != 0)
        return str_cat("invalid length ", text.size(), ", not a multiple of 4");
    const std::size_t unpadded = text.find_last_not_of('=') + 1;
    const std::size_t padding = text.size() - unpadded;
    if (padding > 2)
        return str_cat("invalid padding at offset ", unpadded);
    for (std::size_t i = 0; i < unpadded; ++i) {
        if (text[i] == '=')
            return str_cat("invalid padding at offset ", i);
        if (!is_base64_symbol(text[i]))
            return str_cat("invalid symbol at offset ", i);
    }
    return std::nullopt;
}

} // namespace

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

// EVP_DecodeBlock alone is lenient (it skips surrounding white space, ignores padding and
// non-zero trailing bits), so the form is checked first and the result must encode back to
// exactly the input.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text)
{
    if (auto fault = base64_form_fault(text))
        return std::unexpected(std::move(*fault));
    if (text.size() > static_cast<std::size_t>(INT32_MAX))
        return std::unexpected("input too long");
    std::vector<std::uint8_t> bytes(3 * (text.size() / 4));
    const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0)
        return std::unexpected("invalid input");
    const std::size_t padding = text.size() - (text.find_last_not_of('=') + 1);
    bytes.resize(static_cast<std::size_t>(written) - std::min<std::size_t>(padding, written));
    std::string again = base64_encode(bytes);
    const bool canonical = again == text;
    OPENSSL_cleanse(again.data(), again.size());
    if (!canonical) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return std::unexpected("non-canonical trailing bits");
    }
    return bytes;
}

} // namespace talvine::util
