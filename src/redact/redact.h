// Secret redaction: the fixed rules that keep copied secrets (card numbers, tokens, keys, one-time
// codes, password-manager entries) out of the clipboard history.
#pragma once

#include <optional>
#include <string_view>

namespace talvine::redact {

// One reason a rule; each rule's name, predicate and place in the order of trying are its row in
// the table in redact.cpp.
enum class Reason { CreditCard, Jwt, Otp, AwsKey, ApiSecret, PrivateKey, PasswordManager };

// The name sent to the user interface, such as "credit-card" or "aws-key".
[[nodiscard]] std::string_view name(Reason reason);

// The reason of the first rule that matches the text with its surrounding White_Space removed,
// or none. The rules are tried in their table's order. The work is linear in the length of the
// text.
[[nodiscard]] std::optional<Reason> classify(std::string_view text);

// The Luhn check over 13 to 19 ASCII digits; any other length or character fails.
[[nodiscard]] bool luhn_ok(std::string_view digits);

} // namespace talvine::redact
