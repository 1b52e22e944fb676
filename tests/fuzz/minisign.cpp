// Minisign keys and signatures: the input is a public key, a NUL byte, a signature, a NUL byte
// and the package. The key is parsed; an empty or refused one is replaced by a key of these
// targets' own, so every signature meets the verifier, once over the package whole and once
// read in pieces.
#include "updates/updates.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "fuzz.h"

namespace {

using talvine::updates::MinisignKey;

// The Base64 of a minisign public key file whose key signed the corpus's signatures.
constexpr std::string_view own_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgZm9yIGZ1enppbmcKUldSVVlXeDJhVzVsSVlQbDQwMXExLzlYTENINnVHM3"
    "ZQQjk1MVN4REFwdFlyMVdmZ1FhWjNhSmgK";

std::string_view next_part(std::string_view& rest)
{
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    return part;
}

} // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest = talvine::fuzz::as_text(data, size);
    const std::string_view key_text = next_part(rest);
    const std::string_view signature = next_part(rest);
    const std::span<const std::uint8_t> package(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    auto key = MinisignKey::parse(key_text);
    if (!key)
        key = MinisignKey::parse(own_key);
    if (!key)
        return 0;
    (void)key->verify(package, signature);
    std::size_t offset = 0;
    const MinisignKey::PackageReader read =
        [&](std::span<std::uint8_t> into) -> std::expected<std::size_t, std::string> {
        const std::size_t count = std::min({into.size(), package.size() - offset, std::size_t{7}});
        std::memcpy(into.data(), package.data() + offset, count);
        offset += count;
        return count;
    };
    (void)key->verify(read, package.size(), signature);
    return 0;
}
