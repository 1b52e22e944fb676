// The token rules (jwt, aws-key, api-secret) as hand-written scanners. Their patterns end in
// unbounded ASCII runs followed by a word boundary, which a backtracking engine such as ICU's
// retries from every start inside a long run (quadratic on a run of megabytes); these scanners
// visit each run a bounded number of times, so the work is linear in the text.
#include "redact/rules.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace talvine::redact::internal {

namespace {

using CharClass = bool (*)(char);

bool is_base64url(char byte)
{
    return is_ascii_alnum(byte) || byte == '_' || byte == '-';
}

bool is_alnum_or_underscore(char byte)
{
    return is_ascii_alnum(byte) || byte == '_';
}

bool is_upper_or_digit(char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
}

// The end of the run of class bytes that starts at `from` (from itself when there is none).
std::size_t run_end(std::string_view text, std::size_t from, CharClass in_class)
{
    std::size_t end = from;
    while (end < text.size() && in_class(text[end]))
        ++end;
    return end;
}

// Whether \b holds at some offset from `first` to `last`, both included.
bool has_boundary_between(std::string_view text, std::size_t first, std::size_t last)
{
    for (std::size_t at = first; at <= last; ++at) {
        if (is_word_boundary(text, at))
            return true;
    }
    return false;
}

// Each token starts with a word character, so \b before it means no word character precedes it.
bool starts_word(std::string_view text, std::size_t at)
{
    return !is_word_before(text, at);
}

// JSON Web Token: \beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b. A dot is not
// a Base64url character, so the first two segments end exactly where their runs end, and only the
// third can end early, at any boundary inside its run.
constexpr std::string_view jwt_lead = "eyJ";
constexpr std::size_t jwt_min_segment = 8;

// Whether "eyJ" and 8 or more characters of this run, up to its end, can open a token.
bool opens_jwt(std::string_view text, std::size_t begin, std::size_t end)
{
    const std::string_view run = text.substr(0, end);
    for (std::size_t at = run.find(jwt_lead, begin); at != std::string_view::npos; at = run.find(jwt_lead, at + 1)) {
        if (end - at < jwt_lead.size() + jwt_min_segment)
            return false;
        if (starts_word(text, at))
            return true;
    }
    return false;
}

// After the first segment ending at `end`: ".eyJ", 8 or more, ".", then 8 or more ending on \b.
bool continues_jwt(std::string_view text, std::size_t end)
{
    if (end >= text.size() || text[end] != '.')
        return false;
    const std::size_t second = end + 1;
    const std::size_t second_end = run_end(text, second, is_base64url);
    if (!text.substr(second).starts_with(jwt_lead) || second_end - second < jwt_lead.size() + jwt_min_segment)
        return false;
    if (second_end >= text.size() || text[second_end] != '.')
        return false;
    const std::size_t third = second_end + 1;
    const std::size_t third_end = run_end(text, third, is_base64url);
    return third_end - third >= jwt_min_segment && has_boundary_between(text, third + jwt_min_segment, third_end);
}

// A prefix, then at least min_body characters of one class, ending on \b.
struct TokenShape {
    std::string_view prefix;
    CharClass in_body;
    std::size_t min_body;
};

// The optional sub-prefixes of "sk-" ("proj-", "live-", "test-", "ant-") are themselves body
// characters, so "sk-" followed by 20 or more body characters already covers every one of them.
constexpr std::array<TokenShape, 6> api_secret_shapes{{
    {"sk-", is_base64url, 20},
    {"pk_live_", is_ascii_alnum, 20},
    {"rk_live_", is_ascii_alnum, 20},
    {"ghp_", is_ascii_alnum, 30},
    {"gho_", is_ascii_alnum, 30},
    {"github_pat_", is_alnum_or_underscore, 30},
}};

bool has_token(std::string_view text, const TokenShape& shape)
{
    // Once a body run held no boundary past its minimum length, a later token starting inside the
    // same run needs one even further on, so it cannot match either and the run is not rescanned.
    std::size_t spent_run_end = 0;
    for (std::size_t at = text.find(shape.prefix); at != std::string_view::npos; at = text.find(shape.prefix, at + 1)) {
        const std::size_t body = at + shape.prefix.size();
        if (body < spent_run_end || !starts_word(text, at))
            continue;
        const std::size_t end = run_end(text, body, shape.in_body);
        if (end - body >= shape.min_body && has_boundary_between(text, body + shape.min_body, end))
            return true;
        spent_run_end = end;
    }
    return false;
}

// AWS access key id: \b(?:AKIA|ASIA)[A-Z0-9]{16}\b, the long-term and the temporary prefix.
constexpr std::array<std::string_view, 2> aws_prefixes{"AKIA", "ASIA"};
constexpr std::size_t aws_body = 16;

bool is_aws_key_at(std::string_view text, std::size_t at)
{
    const std::size_t body = at + aws_prefixes[0].size();
    const std::size_t end = body + aws_body;
    if (end > text.size() || !starts_word(text, at))
        return false;
    const std::string_view key = text.substr(body, aws_body);
    return std::all_of(key.begin(), key.end(), is_upper_or_digit) && is_word_boundary(text, end);
}

} // namespace

bool has_jwt(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        if (!is_base64url(text[at])) {
            ++at;
            continue;
        }
        const std::size_t end = run_end(text, at, is_base64url);
        if (opens_jwt(text, at, end) && continues_jwt(text, end))
            return true;
        at = end;
    }
    return false;
}

bool has_aws_key(std::string_view text)
{
    for (const std::string_view prefix : aws_prefixes) {
        for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
            if (is_aws_key_at(text, at))
                return true;
        }
    }
    return false;
}

bool has_api_secret(std::string_view text)
{
    for (const TokenShape& shape : api_secret_shapes) {
        if (has_token(text, shape))
            return true;
    }
    return false;
}

} // namespace talvine::redact::internal
