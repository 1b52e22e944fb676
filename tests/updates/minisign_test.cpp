// minisign signature checks against keys and signatures made here with OpenSSL: both signature
// forms pass, and any one changed byte of package, signature, trusted comment or key fails.
#include "updates/updates.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/build_settings.h"
#include "minisign_signer.h"
#include "support/expected.h"

namespace talvine::updates {
namespace {

using test::error_of;
using test::MinisignSigner;
using test::SignatureForm;
using ::testing::HasSubstr;

// A fixed pattern, so a failure can be repeated: the bytes start 7, 38, 69, and the cast keeps the
// low eight bits once the sum passes 255.
std::vector<std::uint8_t> sample_package()
{
    std::vector<std::uint8_t> package(4096);
    for (std::size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return package;
}

// Each test runs once per signature form, with a new signer and the same package bytes.
class Minisign : public ::testing::TestWithParam<SignatureForm> {
protected:
    MinisignSigner signer;
    std::vector<std::uint8_t> package = sample_package();
};

TEST_P(Minisign, GoodSignaturePasses)
{
    const auto key = MinisignKey::parse(signer.public_key_base64());
    ASSERT_OK(key);
    const auto verified = key->verify(package, signer.sign(package, GetParam()));
    EXPECT_OK(verified);
}

TEST_P(Minisign, EmptyPackageCanBeSigned)
{
    // An empty vector may hand out a null pointer, so this covers length zero both when signing
    // and when verifying.
    const std::vector<std::uint8_t> empty;
    EXPECT_OK(MinisignKey::parse(signer.public_key_base64())->verify(empty, signer.sign(empty, GetParam())));
}

TEST_P(Minisign, OneChangedByteAnywhereFails)
{
    const auto key = MinisignKey::parse(signer.public_key_base64()).value();

    auto tampered_package = package;
    tampered_package[1234] ^= 0x01;
    // The signature is made over the untouched package, so the changed byte is the sole
    // difference.
    EXPECT_THAT(error_of(key.verify(tampered_package, signer.sign(package, GetParam()))),
                HasSubstr("does not match the package"));

    auto parts = signer.sign_parts(package, GetParam());
    // The global signature covers these bytes and no longer fits either. The expected text names
    // the package, so that check has to come first.
    parts.signature[10] ^= 0x80;
    EXPECT_THAT(error_of(key.verify(package, test::signature_file(parts))), HasSubstr("does not match the package"));

    parts = signer.sign_parts(package, GetParam());
    // The package signature still matches here, so the refusal has to come from the second
    // signature.
    parts.global_signature[0] ^= 0x01;
    EXPECT_THAT(error_of(key.verify(package, test::signature_file(parts))), HasSubstr("trusted comment"));

    parts = signer.sign_parts(package, GetParam());
    // Turns the "t" of "timestamp" into "u", leaving the line well formed.
    parts.trusted_comment[0] ^= 0x01;
    EXPECT_THAT(error_of(key.verify(package, test::signature_file(parts))), HasSubstr("trusted comment"));

    auto public_key = signer.public_key();
    // The id stays the same, so the key is not refused as another one and the signature itself
    // must fail. No error text is expected, just a refusal.
    public_key.key[5] ^= 0x01;
    const auto other_key = MinisignKey::parse(test::public_key_file(public_key));
    ASSERT_OK(other_key);
    EXPECT_FALSE(other_key->verify(package, signer.sign(package, GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Forms, Minisign, ::testing::Values(SignatureForm::Legacy, SignatureForm::Prehashed),
                         [](const ::testing::TestParamInfo<SignatureForm>& info) {
                             // Names the runs, so a failure reads GoodSignaturePasses/Legacy
                             // rather than ending in a number.
                             return info.param == SignatureForm::Legacy ? "Legacy" : "Prehashed";
                         });

TEST(MinisignKeyId, SignatureFromAnotherKeyIsRefusedByItsId)
{
    // The ids are eight random bytes each, so the two signers practically never share one.
    const MinisignSigner ours;
    const MinisignSigner theirs;
    const auto package = sample_package();
    EXPECT_THAT(error_of(MinisignKey::parse(ours.public_key_base64())->verify(package, theirs.sign(package))),
                HasSubstr("another key"));

    // The same key under another id is refused too: the id must match.
    auto parts = ours.sign_parts(package, SignatureForm::Prehashed);
    // Neither signature covers the id, so both still match; comparing the ids is what refuses this
    // file.
    parts.key_id[0] ^= 0x01;
    EXPECT_THAT(error_of(MinisignKey::parse(ours.public_key_base64())->verify(package, test::signature_file(parts))),
                HasSubstr("another key"));
}

TEST(MinisignFormats, MalformedFilesAreRefused)
{
    const MinisignSigner signer;
    const auto package = sample_package();
    const auto key = MinisignKey::parse(signer.public_key_base64()).value();

    // Three ways to fail before a key is read: text that is not base64, a file that ends after its
    // comment, and a file whose first line is no untrusted comment. The last one's key line is
    // also short, as eight base64 characters hold six bytes and not 42.
    EXPECT_FALSE(MinisignKey::parse("not base64!"));
    EXPECT_FALSE(MinisignKey::parse(test::base64("untrusted comment: no key line\n")));
    EXPECT_FALSE(MinisignKey::parse(test::base64("no comment\nRWQAAAAA\n")));
    // A key line of the right size but another algorithm.
    EXPECT_FALSE(
        MinisignKey::parse(test::base64("untrusted comment: x\n" + test::base64(std::string(42, 'x')) + "\n")));

    auto parts = signer.sign_parts(package, SignatureForm::Prehashed);
    // The letters are not covered by a signature either, so the refusal rests on the letters
    // alone.
    parts.algorithm = {'X', 'x'};
    EXPECT_THAT(error_of(key.verify(package, test::signature_file(parts))), HasSubstr("unknown signature algorithm"));

    // A percent sign is not in the base64 alphabet, so this fails at the outer layer; the next
    // case decodes well but lacks the other three lines.
    EXPECT_THAT(error_of(key.verify(package, "%%%")), HasSubstr("invalid update signature"));
    EXPECT_THAT(error_of(key.verify(package, test::base64("untrusted comment: only one line\n"))),
                HasSubstr("invalid update signature"));
    // Both base64 lines have the right sizes, 74 bytes (2 + 8 + 64) and 64, so the third line's
    // missing label is the fault in the layout. The letters and id are wrong as well, yet the
    // expected error is about the comment, so the layout is checked before them.
    const std::string without_trusted_comment = "untrusted comment: x\n" + test::base64(std::string(74, 'E')) +
                                                "\nnot trusted\n" + test::base64(std::string(64, 'g')) + "\n";
    EXPECT_THAT(error_of(key.verify(package, test::base64(without_trusted_comment))), HasSubstr("trusted comment"));
}

TEST(MinisignFormats, TheBuiltInUpdateKeyParses)
{
    // A mistyped key in the build settings shows up here, and not first when an installed app
    // looks at an update.
    const auto key = MinisignKey::parse(config::build::update_pubkey);
    EXPECT_OK(key);
}

} // namespace
} // namespace talvine::updates
