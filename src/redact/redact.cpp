// Classification of a copied text by the seven redaction rules, tried in their fixed order, and
// the Luhn check the credit-card rule relies on.
#include "redact/redact.h"

#include <array>

#include "redact/rules.h"

namespace talvine::redact {

namespace {

// The order in which the rules are tried: the credit-card rule, the only one with more than one
// test, comes last.
constexpr std::array rule_order{
    Reason::Jwt, Reason::AwsKey, Reason::ApiSecret, Reason::PrivateKey, Reason::PasswordManager, Reason::Otp,
    Reason::CreditCard,
};

bool matches(Reason rule, std::string_view text)
{
    switch (rule) {
    case Reason::CreditCard:
        return internal::is_credit_card(text);
    case Reason::Jwt:
        return internal::has_jwt(text);
    case Reason::Otp:
        return internal::is_otp(text);
    case Reason::AwsKey:
        return internal::has_aws_key(text);
    case Reason::ApiSecret:
        return internal::has_api_secret(text);
    case Reason::PrivateKey:
        return internal::has_private_key(text);
    case Reason::PasswordManager:
        return internal::has_password_manager_entry(text);
    }
    return false;
}

}  // namespace

std::string_view name(Reason reason)
{
    switch (reason) {
    case Reason::CreditCard:
        return "credit-card";
    case Reason::Jwt:
        return "jwt";
    case Reason::Otp:
        return "otp";
    case Reason::AwsKey:
        return "aws-key";
    case Reason::ApiSecret:
        return "api-secret";
    case Reason::PrivateKey:
        return "private-key";
    case Reason::PasswordManager:
        return "password-manager";
    }
    return {};
}

std::optional<Reason> classify(std::string_view text)
{
    const std::string_view trimmed = internal::trim_white_space(text);
    if (trimmed.empty())
        return std::nullopt;
    for (const Reason rule : rule_order) {
        if (matches(rule, trimmed))
            return rule;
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

}  // namespace talvine::redact
