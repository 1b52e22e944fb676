// minisign public keys and signatures: parsing both file formats, and checking the Ed25519
// signature over the package (or over its BLAKE2b-512 hash) and the global signature over the
// signature and its trusted comment, all with OpenSSL.
#include "updates/updates.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "util/base64.h"
#include "util/try.h"

namespace talvine::updates {

namespace {

// Turns minisign text into fixed-size fields and decides whether a package may be accepted.
// Parsing peels two layers of Base64: the outer one wraps a whole minisign file, and the binary
// lines inside it are Base64 again. A MinisignKey then parses the signature, compares key ids,
// pulls the package through a reader callback and runs two Ed25519 checks, and the first failure
// ends the work with its own error text. Package bytes are read only after the signature has
// parsed and its key id and algorithm are accepted. The reader is consumed once from its current
// position and never rewound.
constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::size_t key_id_size = 8;
constexpr std::size_t public_key_size = 32;
constexpr std::size_t ed25519_signature_size = 64;
constexpr std::size_t blake2b512_size = 64;

using Bytes = std::vector<std::uint8_t>;

// Needed because the strict decoder refuses white space, so a line feed after the outer Base64
// would otherwise fail the whole text. Only the outer layer is trimmed; the Base64 lines inside
// must be exact.
std::string_view trim_ascii_space(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

// Strict Base64 with padding: anything else is refused rather than skipped.
std::optional<Bytes> base64_decode(std::string_view text)
{
    auto bytes = util::base64_decode(text);
    // Empty text is a valid encoding of zero bytes for a strict decoder, so it is refused
    // separately here.
    if (text.empty() || !bytes)
        return std::nullopt;
    return std::move(*bytes);
}

// The lines of a minisign file; a final line feed ends the last line, and "\r\n" counts as "\n".
std::vector<std::string_view> file_lines(std::string_view text)
{
    // The lines are views into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        // "a\nb\n" gives two lines, while "a\n\n" gives "a" and an empty line. Extra blank lines
        // at the end therefore count, and they break the exact line counts the parsers demand.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

std::optional<std::string> decoded_text(std::string_view base64)
{
    auto bytes = base64_decode(trim_ascii_space(base64));
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One-shot check that answers false for a mismatch and equally for an OpenSSL failure, such as a
// key or context that could not be made, so an error can never pass as a valid signature.
bool ed25519_verify(std::span<const std::uint8_t, public_key_size> key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message)
{
    // An empty vector may have a null data pointer, so an empty message is passed as the address
    // of this byte with length zero.
    static constexpr std::uint8_t nothing = 0;
    const std::unique_ptr<EVP_PKEY, EvpPkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    const std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing. The comparison with 1 matters:
    // OpenSSL may also report errors as negative values, which would count as true in a plain
    // test.
    const bool valid = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                       EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                        message.empty() ? &nothing : message.data(), message.size()) == 1;
    // A refusal leaves entries on OpenSSL's thread-local error queue that nobody else should see.
    ERR_clear_error();
    return valid;
}

constexpr std::size_t read_chunk_bytes = 64 * 1024;

// Every byte the reader gives, for the signatures made over the package itself. The room for the
// expected size and one more read is taken at once, so the buffer never doubles past it.
std::expected<Bytes, std::string> read_whole(const MinisignKey::PackageReader& read, std::uint64_t size)
{
    Bytes bytes;
    // The size only sets the reservation; the end comes from the reader answering 0. For 100,000
    // bytes, 165,536 are reserved: the buffer grows to 65,536, then 131,072, is cut to 100,000,
    // and grows to exactly 165,536 for the last, empty read.
    bytes.reserve(static_cast<std::size_t>(size) + read_chunk_bytes);
    for (;;) {
        const std::size_t at = bytes.size();
        bytes.resize(at + read_chunk_bytes);
        const std::size_t got = TRY(read(std::span(bytes).subspan(at)));
        // Cuts off the room the read did not fill, so short reads leave no gap of zero bytes in
        // the message.
        bytes.resize(at + got);
        if (got == 0)
            return bytes;
    }
}

// Holds one chunk in memory at a time, whatever the package size. A reader error is passed on as
// it is, while a failure in OpenSSL becomes the one message below.
std::expected<Bytes, std::string> blake2b512(const MinisignKey::PackageReader& read)
{
    const auto unavailable = [] {
        ERR_clear_error();
        return std::unexpected(std::string("BLAKE2b-512 is not available"));
    };
    const std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
        return unavailable();
    Bytes chunk(read_chunk_bytes);
    for (;;) {
        const std::size_t got = TRY(read(chunk));
        if (got == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), chunk.data(), got) != 1)
            return unavailable();
    }
    Bytes digest(blake2b512_size);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != blake2b512_size)
        return unavailable();
    return digest;
}

// The fields of a signature file after decoding. The first three come from one line of 2 + 8 + 64
// = 74 bytes, and the global signature from a line of its own.
struct SignatureFile {
    std::array<std::uint8_t, 2> algorithm;
    std::array<std::uint8_t, key_id_size> key_id;
    std::array<std::uint8_t, ed25519_signature_size> signature;
    std::string trusted_comment;
    std::array<std::uint8_t, ed25519_signature_size> global_signature;
};

std::expected<SignatureFile, std::string> parse_signature(std::string_view signature_base64)
{
    const auto invalid = [](std::string_view why) {
        return std::unexpected(std::string("invalid update signature: ").append(why));
    };
    const auto text = decoded_text(signature_base64);
    if (!text)
        return invalid("not Base64");
    const auto lines = file_lines(*text);
    if (lines.size() != 4)
        return invalid("expected four lines");
    if (!lines[0].starts_with(untrusted_prefix))
        return invalid("no untrusted comment");
    const auto line = base64_decode(lines[1]);
    // The exact size check is what makes the fixed offsets of the copies below valid: bytes 0-1,
    // 2-9 and 10-73.
    if (!line || line->size() != 2 + key_id_size + ed25519_signature_size)
        return invalid("bad signature line");
    if (!lines[2].starts_with(trusted_prefix))
        return invalid("no trusted comment");
    const auto global = base64_decode(lines[3]);
    if (!global || global->size() != ed25519_signature_size)
        return invalid("bad global signature line");

    SignatureFile file;
    std::copy_n(line->begin(), 2, file.algorithm.begin());
    std::copy_n(line->begin() + 2, key_id_size, file.key_id.begin());
    std::copy_n(line->begin() + 2 + key_id_size, ed25519_signature_size, file.signature.begin());
    // Copied, since the line is a view into text that ends with this function. The prefix is left
    // out because the global signature covers only the comment after it.
    file.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy_n(global->begin(), ed25519_signature_size, file.global_signature.begin());
    return file;
}

// Compares exactly two bytes, case included, as "Ed" and "ED" differ only in case. The name must
// have at least two characters.
bool is_algorithm(const SignatureFile& file, std::string_view name)
{
    return file.algorithm[0] == static_cast<std::uint8_t>(name[0]) &&
           file.algorithm[1] == static_cast<std::uint8_t>(name[1]);
}

} // namespace

MinisignKey::MinisignKey(std::array<std::uint8_t, 8> key_id, std::array<std::uint8_t, 32> key)
    : m_key_id(key_id)
    , m_key(key)
{
}

std::expected<MinisignKey, std::string> MinisignKey::parse(std::string_view public_key_base64)
{
    const auto invalid = [](std::string_view why) {
        return std::unexpected(std::string("invalid update public key: ").append(why));
    };
    const auto text = decoded_text(public_key_base64);
    if (!text)
        return invalid("not Base64");
    const auto lines = file_lines(*text);
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix))
        return invalid("expected an untrusted comment and a key line");
    const auto line = base64_decode(lines[1]);
    if (!line || line->size() != 2 + key_id_size + public_key_size)
        return invalid("bad key line");
    // The key's tag must be "Ed" even when its signatures are tagged "ED"; the choice between
    // package and hash belongs to the signature alone.
    if ((*line)[0] != 'E' || (*line)[1] != 'd')
        return invalid("not an Ed25519 key");
    std::array<std::uint8_t, key_id_size> key_id;
    std::array<std::uint8_t, public_key_size> key;
    std::copy_n(line->begin() + 2, key_id_size, key_id.begin());
    std::copy_n(line->begin() + 2 + key_id_size, public_key_size, key.begin());
    return MinisignKey(key_id, key);
}

// Wraps the bytes in memory as a reader, so both overloads share one path. At the end of the
// package the minimum is 0, which is the reader's end mark.
std::expected<void, std::string> MinisignKey::verify(std::span<const std::uint8_t> package,
                                                     std::string_view signature_base64) const
{
    std::size_t offset = 0;
    return verify(
        [&](std::span<std::uint8_t> into) -> std::expected<std::size_t, std::string> {
            const std::size_t n = std::min(into.size(), package.size() - offset);
            std::copy_n(package.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
            offset += n;
            return n;
        },
        package.size(), signature_base64);
}

std::expected<void, std::string> MinisignKey::verify(const PackageReader& read, std::uint64_t size,
                                                     std::string_view signature_base64) const
{
    const SignatureFile file = TRY(parse_signature(signature_base64));
    // Checked before reading the package, so a signature from another key gets its own error
    // without the cost of hashing.
    if (file.key_id != m_key_id)
        return std::unexpected(std::string("update signature was made with another key"));
    // "Ed" signs the package itself, "ED" its BLAKE2b-512 hash.
    if (!is_algorithm(file, "Ed") && !is_algorithm(file, "ED"))
        return std::unexpected(std::string("invalid update signature: unknown signature algorithm"));
    // Just one branch runs, which matters because either one uses up the reader.
    const Bytes message = is_algorithm(file, "ED") ? TRY(blake2b512(read)) : TRY(read_whole(read, size));
    if (!ed25519_verify(m_key, file.signature, message))
        return std::unexpected(std::string("update signature does not match the package"));

    // The global message is the 64 raw signature bytes followed directly by the comment, so a
    // 20-character comment gives 84 bytes. This ties the comment to this signature: one taken from
    // another signature file fails.
    Bytes global_message(file.signature.begin(), file.signature.end());
    global_message.insert(global_message.end(), file.trusted_comment.begin(), file.trusted_comment.end());
    if (!ed25519_verify(m_key, file.global_signature, global_message))
        return std::unexpected(std::string("update signature's trusted comment does not match"));
    return {};
}

// Parses the key once, so a malformed key fails here and not at the first package. The returned
// function holds its own copy of the key and can outlive the text it came from.
std::expected<platform::SignatureCheck, std::string> minisign_check(std::string_view public_key_base64)
{
    const MinisignKey key = TRY(MinisignKey::parse(public_key_base64));
    return [key](const platform::UpdatePackage& package, std::string_view signature) {
        // Starts at 0 in every call, so one check function can serve several packages in turn.
        std::uint64_t offset = 0;
        const auto read = [&](std::span<std::uint8_t> into) -> std::expected<std::size_t, std::string> {
            const std::size_t got = TRY(package.read_at(offset, into));
            // Advances by what was actually read, not by the room offered, so a short read is
            // continued at the right byte.
            offset += got;
            return got;
        };
        return key.verify(read, package.size(), signature);
    };
}

} // namespace talvine::updates
