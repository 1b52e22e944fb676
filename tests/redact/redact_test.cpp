// Redaction rules: the table of secrets and near-misses, the Unicode meaning of \d, \s and \b,
// the rule order, the Luhn check, and termination on 10 MB of adversarial text.
#include "redact/redact.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvine::redact {

// Failure messages show the rule's name.
void PrintTo(Reason reason, std::ostream* out)
{
    *out << name(reason);
}

namespace {

using namespace std::string_literals;

const std::string jwt = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIn0."
                        "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
const std::string aws_key = "AKIAIOSFODNN7EXAMPLE";
const std::string card = "4111 1111 1111 1111"; // passes the Luhn check

struct Case {
    std::string name;
    std::string text;
    std::optional<Reason> expected;
};

std::string repeat(std::string_view unit, std::size_t times)
{
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += unit;
    return out;
}

void expect_cases(const std::vector<Case>& cases)
{
    for (const Case& c : cases)
        EXPECT_EQ(classify(c.text), c.expected) << c.name;
}

TEST(Redact, SecretsAndNearMisses)
{
    const std::optional<Reason> none;
    expect_cases({
        {"empty", "", none},
        {"white space only", "  \n \t", none},

        {"jwt alone", jwt, Reason::Jwt},
        {"jwt in a sentence", "Authorization: Bearer " + jwt + " (expires soon)", Reason::Jwt},
        {"jwt after a hyphen inside a Base64url run", "abc-" + jwt, Reason::Jwt},
        {"jwt glued to a word", "x" + jwt, none},
        {"jwt segments of 7 characters", "eyJhbGciOi.eyJzdWIiOi.SflKxwR", none},
        {"jwt third segment ends before a trailing hyphen", "eyJhbGciOiJI.eyJzdWIiOiJI.abcdefgh- end", Reason::Jwt},
        {"jwt third segment of hyphens only", "eyJhbGciOiJI.eyJzdWIiOiJI.--------", none},
        {"jwt second segment not opening with eyJ", "eyJhbGciOiJI.abcdefghijkl.SflKxwRJSMeK", none},

        {"aws long-term key", aws_key, Reason::AwsKey},
        {"aws temporary key", "ASIAIOSFODNN7EXAMPLE", Reason::AwsKey},
        {"aws key glued to a word", "my" + aws_key, none},
        {"aws key after punctuation", "key:" + aws_key + ";", Reason::AwsKey},
        {"aws key one short", "AKIAIOSFODNN7EXAMPL", none},
        {"aws key one long", "AKIAIOSFODNN7EXAMPLEX", none},
        {"aws key with lower-case body", "AKIAiosfodnn7example", none},

        {"openai key", "sk-abcdefghijklmnopqrst", Reason::ApiSecret},
        {"openai project key", "sk-proj-Ab3_dEf-GhIjKlMnOpQrStUvWx", Reason::ApiSecret},
        {"anthropic key", "export KEY=sk-ant-api03-abcdefghijklmnopqrstuvwxyz", Reason::ApiSecret},
        {"sk- with 19 characters", "sk-abcdefghijklmnopqrs", none},
        {"sk- inside a word", "a task-abcdefghijklmnopqrstuvwxyz list", none},
        {"sk- followed by hyphens only", "sk--------------------------", none},
        {"stripe publishable live key", "pk_live_abcdefghijklmnopqrstuvwx", Reason::ApiSecret},
        {"stripe restricted live key", "rk_live_abcdefghijklmnopqrst", Reason::ApiSecret},
        {"stripe test key", "pk_test_abcdefghijklmnopqrstuvwx", none},
        {"stripe key ending in an underscore", "pk_live_abcdefghijklmnopqrstuvwx_", none},
        {"github classic token", "ghp_abcdefghijklmnopqrstuvwxyz0123456789", Reason::ApiSecret},
        {"github oauth token", "gho_abcdefghijklmnopqrstuvwxyz0123", Reason::ApiSecret},
        {"github token of 29 characters", "ghp_abcdefghijklmnopqrstuvwxyz012", none},
        {"github fine-grained token", "github_pat_11ABCDEFG0_abcdefghijklmnopqrstuvwxyz", Reason::ApiSecret},

        {"rsa private key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n", Reason::PrivateKey},
        {"pkcs8 private key", "-----BEGIN PRIVATE KEY-----", Reason::PrivateKey},
        {"ec private key", "-----BEGIN EC PRIVATE KEY-----", Reason::PrivateKey},
        {"dsa private key", "-----BEGIN DSA PRIVATE KEY-----", Reason::PrivateKey},
        {"openssh private key", "-----BEGIN OPENSSH PRIVATE KEY-----", Reason::PrivateKey},
        {"pgp private key block", "-----BEGIN PGP PRIVATE KEY BLOCK-----", Reason::PrivateKey},
        {"block word without a type word", "-----BEGIN PRIVATE KEY BLOCK-----", Reason::PrivateKey},
        {"public key", "-----BEGIN PUBLIC KEY-----", none},
        {"encrypted private key", "-----BEGIN ENCRYPTED PRIVATE KEY-----", none},
        {"lower-case marker", "-----begin private key-----", none},

        {"password manager entry", "Bitwarden: password hunter2", Reason::PasswordManager},
        {"password manager in upper case, no spaces", "LASTPASS:PASSWORD", Reason::PasswordManager},
        {"password manager with spaces around the colon", "keeper : Password", Reason::PasswordManager},
        {"password manager with a line break", "1Password:\npassword", Reason::PasswordManager},
        {"dashlane", "dashlane: password", Reason::PasswordManager},
        {"password manager without the colon", "my 1password password", none},

        {"six digits", "123456", Reason::Otp},
        {"six digits with spaces around", " 123456 ", Reason::Otp},
        {"six digits in a sentence", "your code is 123456", none},
        {"five digits", "12345", none},
        {"seven digits", "1234567", none},
        {"six digits with a space inside", "123 456", none},

        {"card alone", card, Reason::CreditCard},
        {"card with hyphens", "4111-1111-1111-1111", Reason::CreditCard},
        {"card without separators", "4111111111111111", Reason::CreditCard},
        {"card with a short label", "Card: " + card, Reason::CreditCard},
        {"card of 13 digits", "4222222222222", Reason::CreditCard},
        {"card of 19 digits", "4111 1111 1111 1111 110", Reason::CreditCard},
        {"card just over half the text", card + " is my card number", Reason::CreditCard},
        {"card exactly half the text", card + " is my card number.", none},
        {"card inside a long sentence", "please charge " + card + " for the order today", none},
        {"card failing the Luhn check", "4111 1111 1111 1112", none},
        {"12-digit order number", "Order 123456789012", none},
        {"12-digit Luhn-valid number", "411111111117", none},
        {"20-digit run", "41111111111111111110", none},
        {"two hyphens between groups", "4111--1111--1111--1111", none},
        {"two spaces between groups", "4111  1111  1111  1111", none},
        // Greedy: the 19-digit match fails the check, and the valid first 16 digits are not tried.
        {"longest match fails the check", card + " 123", none},
        // Only the first match counts: 17 digits from the leading 1 fail, the card after is not tried.
        {"first match fails, valid one inside it", "1 " + card, none},
        {"phone number", "+1 555-123-4567", none},
        {"uuid", "123e4567-e89b-12d3-a456-426614174000", none},

        {"jwt beside an aws key", jwt + " " + aws_key, Reason::Jwt},
        {"aws key beside an api secret", "ghp_abcdefghijklmnopqrstuvwxyz0123456789 " + aws_key, Reason::AwsKey},
        {"private key with a manager entry", "keeper: password -----BEGIN PRIVATE KEY-----", Reason::PrivateKey},
    });
}

TEST(Redact, DigitsAndSpacesAreUnicode)
{
    const std::optional<Reason> none;
    expect_cases({
        {"arabic-indic digits", "\u0661\u0662\u0663\u0664\u0665\u0666", Reason::Otp},
        {"full-width digits", "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16", Reason::Otp},
        {"devanagari digits", "\u0967\u0968\u0969\u096A\u096B\u096C", Reason::Otp},
        {"superscript digits are not decimal digits", "\u00B9\u00B2\u00B3456", none},
        {"ideographic spaces around", "\u3000123456\u3000", Reason::Otp},
        {"no-break space and next-line around", "\u00A0123456\u0085", Reason::Otp},
        {"zero-width space is not white space", "\u200B123456", none},
        {"unicode spaces around the manager colon", "Dashlane\u3000:\u00A0password", Reason::PasswordManager},
        {"em space before the colon", "keeper\u2003: password", Reason::PasswordManager},
        // The chain matches, but full-width digits are not collected, so too few remain.
        {"card in full-width digits",
         "\uFF14\uFF11\uFF11\uFF11 \uFF11\uFF11\uFF11\uFF11 \uFF11\uFF11\uFF11\uFF11 "
         "\uFF11\uFF11\uFF11\uFF11",
         none},
        {"card with its last group in full-width digits", "4111 1111 1111 \uFF11\uFF11\uFF11\uFF11", none},
        // An Arabic-Indic digit extends the run; the 16 ASCII digits collected still pass.
        {"card followed by an arabic-indic digit", card + "\u0663", Reason::CreditCard},
        {"no-break spaces are not card separators", "4111\u00A01111\u00A01111\u00A01111", none},
    });
}

TEST(Redact, WordBoundariesSeeNonAsciiLetters)
{
    const std::optional<Reason> none;
    expect_cases({
        {"jwt before an accented letter", jwt + "\u00E9", none},
        {"jwt after a CJK letter", "\u65E5" + jwt, none},
        {"jwt before an em dash", jwt + "\u2014", Reason::Jwt},
        {"aws key before an accented letter", aws_key + "\u00E9", none},
        {"aws key after a Greek letter", "\u03B1" + aws_key, none},
        {"aws key after a combining mark", "a\u0301" + aws_key, none},
        {"aws key before a no-break space", aws_key + "\u00A0x", Reason::AwsKey},
        {"api key before a Cyrillic letter", "sk-abcdefghijklmnopqrst\u0436", none},
        {"api key before a connector punctuation", "sk-abcdefghijklmnopqrst\u203F", none},
        {"api key before a guillemet", "\u00ABsk-abcdefghijklmnopqrst\u00BB", Reason::ApiSecret},
        {"card before an accented letter", card + "\u00E9", none},
        {"card after an accented letter", "\u00E9" + card, none},
        {"card inside guillemets", "\u00AB" + card + "\u00BB", Reason::CreditCard},
        {"ill-formed bytes count as non-word", "\xFF" + aws_key + "\xC3", Reason::AwsKey},
    });
}

TEST(Redact, NamesFollowTheDeclaration)
{
    EXPECT_EQ(name(Reason::CreditCard), "credit-card");
    EXPECT_EQ(name(Reason::Jwt), "jwt");
    EXPECT_EQ(name(Reason::Otp), "otp");
    EXPECT_EQ(name(Reason::AwsKey), "aws-key");
    EXPECT_EQ(name(Reason::ApiSecret), "api-secret");
    EXPECT_EQ(name(Reason::PrivateKey), "private-key");
    EXPECT_EQ(name(Reason::PasswordManager), "password-manager");
}

TEST(Redact, LuhnCheck)
{
    struct LuhnCase {
        std::string digits;
        bool ok;
    };
    const std::vector<LuhnCase> cases{
        {"", false},
        {"4111111111111111", true},
        {"4111111111111112", false},
        {"4111111a11111111", false},
        {"4111 111111111111", false},
        {"4222222222222", true},
        {"4111111111111111110", true},
        {"411111111117", false},         // valid digits, but 12 of them
        {"41111111111111111110", false}, // 20
        {"\uFF14\uFF11\uFF11\uFF11\uFF11", false},
    };
    for (const LuhnCase& c : cases)
        EXPECT_EQ(luhn_ok(c.digits), c.ok) << c.digits;
}

// Inputs built to make a backtracking matcher retry long runs from many starts; each is
// classified once to show it ends (its speed is measured in bench/redact_bench.cpp).
TEST(Redact, TenMegabytesOfAdversarialTextEnd)
{
    constexpr std::size_t size = 10'000'000;
    const std::optional<Reason> none;
    expect_cases({
        {"digit groups of 20 with single separators", repeat("12345678901234567890 ", size / 21), none},
        {"one digit run", std::string(size, '7'), none},
        {"chains of 12 digits and single separators", repeat("1-1-1-1-1-1-1-1-1-1-1-1--", size / 25), none},
        {"Base64url run of jwt openings", repeat("-eyJ", size / 4), none},
        {"jwt near-misses", repeat("-eyJabcdefgh.eyJabcdefgh.abcdefgh\u00E9", size / 35), none},
        {"sk- and hyphens", "sk-" + std::string(size, '-'), none},
        {"many sk- in one run", repeat("-sk-", size / 4) + "\u00E9", Reason::ApiSecret},
        {"aws prefixes in one run", repeat("AKIA", size / 4), none},
        {"ghp_ and a letter run ending in an accented letter", "ghp_" + std::string(size, 'a') + "\u00E9", none},
        {"private-key marker openings", repeat("-----BEGIN ", size / 11), none},
        {"manager name and white space", "keeper" + std::string(size, ' ') + "x", none},
        {"manager names", repeat("KeEpEr", size / 6), none},
        {"colon and white space", "1password" + std::string(size / 2, ' ') + ":" + std::string(size / 2, '\t') + "x",
         none},
    });
}

} // namespace
} // namespace talvine::redact
