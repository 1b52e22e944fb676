// A minisign key pair for tests, made with OpenSSL: the public key file and signature files in
// minisign's formats, with their parts open so a test can tamper with any one of them.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/base64.h"

namespace talvine::test {

// The error text, or a marker that can match no expected text when the call succeeded.
template <class T>
std::string error_of(const std::expected<T, std::string>& result)
{
    return result ? std::string("(no error)") : result.error();
}

inline std::string base64(std::span<const std::uint8_t> bytes)
{
    return util::base64_encode(bytes);
}

// Takes the text's bytes as they are. The file builders use it for the outer layer, once the text
// with its inner base64 lines is complete.
inline std::string base64(std::string_view text)
{
    return base64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Legacy signs the package's own bytes; Prehashed signs their BLAKE2b-512 digest. The two letters
// at the start of the signature line tell them apart: "Ed" and "ED".
enum class SignatureForm { Legacy, Prehashed };

// The fields are independent copies and nothing recomputes them. A test that changes one leaves
// the others as signed, and global_signature covers both signature and trusted_comment.
struct SignatureParts {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

struct PublicKeyParts {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Base64 of the files, as the updater settings and the update manifest carry them.
inline std::string public_key_file(const PublicKeyParts& parts)
{
    // Two letters, eight bytes of id and 32 of key make 42 bytes. A key says "Ed" whichever form
    // its signatures take.
    std::vector<std::uint8_t> line = {'E', 'd'};
    line.insert(line.end(), parts.key_id.begin(), parts.key_id.end());
    line.insert(line.end(), parts.key.begin(), parts.key.end());
    // There are two layers of base64: the key line inside the file, then the file as a whole.
    return base64("untrusted comment: minisign public key for tests\n" + base64(line) + "\n");
}

inline std::string signature_file(const SignatureParts& parts)
{
    // Two letters, eight bytes of id and 64 of signature make 74 bytes.
    std::vector<std::uint8_t> line(parts.algorithm.begin(), parts.algorithm.end());
    line.insert(line.end(), parts.key_id.begin(), parts.key_id.end());
    line.insert(line.end(), parts.signature.begin(), parts.signature.end());
    // The last line holds the bare 64 bytes, with no letters or id in front.
    return base64("untrusted comment: signature from a test key\n" + base64(line) +
                  "\ntrusted comment: " + parts.trusted_comment + "\n" + base64(parts.global_signature) + "\n");
}

// Each object makes a new key pair and a random id, so two signers stand for two different keys. A
// failing OpenSSL call throws, which fails the test instead of yielding a bad signature.
class MinisignSigner {
public:
    MinisignSigner()
    {
        const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* key = nullptr;
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1)
            throw std::runtime_error("Ed25519 key generation failed");
        // Ownership is taken before the next step that can throw, so the key is freed even if the
        // export fails.
        m_key.reset(key);
        // Goes in as the room in the buffer, 32 bytes, and comes back as the length written.
        std::size_t size = m_public.key.size();
        if (EVP_PKEY_get_raw_public_key(key, m_public.key.data(), &size) != 1 ||
            RAND_bytes(m_public.key_id.data(), static_cast<int>(m_public.key_id.size())) != 1)
            throw std::runtime_error("Ed25519 key export failed");
    }

    [[nodiscard]] const PublicKeyParts& public_key() const { return m_public; }
    [[nodiscard]] std::string public_key_base64() const { return public_key_file(m_public); }

    // Signs twice: first the package or its digest, then that signature together with the trusted
    // comment. The parts are returned unencoded so a test can alter one before passing them to
    // signature_file.
    [[nodiscard]] SignatureParts sign_parts(
        std::span<const std::uint8_t> package, SignatureForm form,
        std::string trusted_comment = "timestamp:1700000000\tfile:talvine.AppImage") const
    {
        SignatureParts parts;
        parts.key_id = m_public.key_id;
        parts.trusted_comment = std::move(trusted_comment);
        if (form == SignatureForm::Legacy) {
            parts.algorithm = {'E', 'd'};
            parts.signature = ed25519(package);
        } else {
            parts.algorithm = {'E', 'D'};
            std::array<std::uint8_t, 64> digest{};
            unsigned int size = 0;
            if (EVP_Digest(package.data(), package.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1)
                throw std::runtime_error("BLAKE2b-512 failed");
            // A BLAKE2b-512 digest fills all 64 bytes of the array, so the whole array is the
            // message.
            parts.signature = ed25519(digest);
        }
        // The signature's 64 bytes come first, then the comment's text without its "trusted
        // comment: " label or line end. This ties the comment to this one signature.
        std::vector<std::uint8_t> global(parts.signature.begin(), parts.signature.end());
        global.insert(global.end(), parts.trusted_comment.begin(), parts.trusted_comment.end());
        parts.global_signature = ed25519(global);
        return parts;
    }

    [[nodiscard]] std::string sign(std::span<const std::uint8_t> package,
                                   SignatureForm form = SignatureForm::Prehashed) const
    {
        return signature_file(sign_parts(package, form));
    }

private:
    [[nodiscard]] std::array<std::uint8_t, 64> ed25519(std::span<const std::uint8_t> message) const
    {
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::array<std::uint8_t, 64> signature{};
        std::size_t size = signature.size();
        // An empty span may have a null data pointer. This byte gives OpenSSL a real address to go
        // with the length of zero.
        static constexpr std::uint8_t nothing = 0;
        // Ed25519 does its own hashing, so no digest is named, and OpenSSL takes the message in
        // one call rather than in pieces.
        if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), signature.data(), &size, message.empty() ? &nothing : message.data(),
                           message.size()) != 1)
            throw std::runtime_error("Ed25519 signing failed");
        return signature;
    }

    // Starts empty with its deleter set; the constructor fills it once the key exists.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key{nullptr, EVP_PKEY_free};
    PublicKeyParts m_public;
};

} // namespace talvine::test
