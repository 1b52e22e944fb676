// Classification of a copied text by the redaction rules, tried in their fixed order, and the
// Luhn check the credit-card rule relies on.
#include "redact/redact.h"

#include <array>

#include "redact/rules.h"

namespace talvine::redact {

namespace {

struct Rule {
    Reason reason;
    std::string_view name;
    bool (*matches)(std::string_view trimmed);
};

// Every rule, in the order they are tried: the credit-card rule, the only one with more than one
// test, comes last.
constexpr std::array rules{
    Rule{Reason::Jwt, "jwt", internal::has_jwt},
    Rule{Reason::AwsKey, "aws-key", internal::has_aws_key},
    Rule{Reason::ApiSecret, "api-secret", internal::has_api_secret},
    Rule{Reason::PrivateKey, "private-key", internal::has_private_key},
    Rule{Reason::PasswordManager, "password-manager", internal::has_password_manager_entry},
    Rule{Reason::Otp, "otp", internal::is_otp},
    Rule{Reason::CreditCard, "credit-card", internal::is_credit_card},
};

} // namespace

std::string_view name(Reason reason)
{
    for (const Rule& rule : rules) {
        if (rule.reason == reason)
            return rule.name;
    }
    return {};
}

std::optional<Reason> classify(std::string_view text)
{
    const std::string_view trimmed = internal::trim_white_space(text);
    if (trimmed.empty())
        return std::nullopt;
    for (const Rule& rule : rules) {
        if (rule.matches(trimmed))
            return rule.reason;
    }
    return std::nullopt;
}

bool luhn_ok(std::string_view digits)
{
    if (digits.size() < 13 || digits.size() > 19)
        return false;
    int sum = 0;
    bool doubled = false;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it < '0' || *it > '9')
            return false;
        int value = *it - '0';
        if (doubled)
            value = value * 2 > 9 ? value * 2 - 9 : value * 2;
        sum += value;
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

} // namespace talvine::redact
