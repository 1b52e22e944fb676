// The private-key and password-manager rules as hand-written scanners. Both patterns are literals
// joined by optional words and White_Space loops, which the scanners follow exactly. ICU's matcher
// also stays linear on them, but needed 0.2 to 1.9 s per 10 MB here where these scanners need a
// few tens of milliseconds, and would add failure paths that classify has no way to report.
#include "redact/rules.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include <unicode/uchar.h>

#include "util/utf8.h"

namespace talvine::redact::internal {

namespace {

// -----BEGIN (?:(?:RSA|EC|DSA|OPENSSH|PGP) )?PRIVATE KEY(?: BLOCK)?-----, case-sensitive.
constexpr std::string_view key_opening = "-----BEGIN ";
constexpr std::array<std::string_view, 6> key_types{"RSA ", "EC ", "DSA ", "OPENSSH ", "PGP ", ""};
constexpr std::string_view key_words = "PRIVATE KEY";
constexpr std::array<std::string_view, 2> key_closings{" BLOCK-----", "-----"};

bool is_key_marker_at(std::string_view text)
{
    for (const std::string_view type : key_types) {
        if (!text.starts_with(type) || !text.substr(type.size()).starts_with(key_words))
            continue;
        const std::string_view rest = text.substr(type.size() + key_words.size());
        for (const std::string_view closing : key_closings) {
            if (rest.starts_with(closing))
                return true;
        }
    }
    return false;
}

// (?i)(1password|bitwarden|lastpass|dashlane|keeper)\s*:\s*password. Case-insensitive means simple
// case folding, so the Kelvin sign reads as k and the long s as s.
constexpr std::array<std::string_view, 5> manager_names{"1password", "bitwarden", "lastpass", "dashlane", "keeper"};
constexpr std::string_view password_word = "password";

char32_t folded(char32_t c)
{
    if (c < 0x80)
        return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c;
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

// The end of `word` (lower-case ASCII) read case-insensitively at `at`, or none.
std::optional<std::size_t> word_end(std::string_view text, std::size_t at, std::string_view word)
{
    for (const char expected : word) {
        if (at >= text.size())
            return std::nullopt;
        const Scalar c = scalar_at(text, at);
        if (folded(c.value) != static_cast<unsigned char>(expected))
            return std::nullopt;
        at += c.length;
    }
    return at;
}

std::size_t white_space_end(std::string_view text, std::size_t at)
{
    while (at < text.size()) {
        const Scalar c = scalar_at(text, at);
        if (!util::utf8::is_white_space(c.value))
            break;
        at += c.length;
    }
    return at;
}

// Neither ':' nor 'p' is white space, so each loop takes the whole run and nothing is retried.
bool is_manager_entry_after(std::string_view text, std::size_t name_end)
{
    const std::size_t colon = white_space_end(text, name_end);
    if (colon >= text.size() || text[colon] != ':')
        return false;
    return word_end(text, white_space_end(text, colon + 1), password_word).has_value();
}

constexpr std::array<bool, 128> manager_initials = [] {
    std::array<bool, 128> initials{};
    for (const std::string_view name : manager_names)
        initials[static_cast<unsigned char>(name.front())] = true;
    return initials;
}();

bool opens_manager_name(char32_t folded_char)
{
    return folded_char < manager_initials.size() && manager_initials[folded_char];
}

// The names start with different letters, so at most one can be read at a position.
bool is_manager_entry_at(std::string_view text, std::size_t at)
{
    for (const std::string_view name : manager_names) {
        if (const std::optional<std::size_t> end = word_end(text, at, name))
            return is_manager_entry_after(text, *end);
    }
    return false;
}

} // namespace

bool has_private_key(std::string_view text)
{
    for (std::size_t at = text.find(key_opening); at != std::string_view::npos; at = text.find(key_opening, at + 1)) {
        if (is_key_marker_at(text.substr(at + key_opening.size())))
            return true;
    }
    return false;
}

bool has_password_manager_entry(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const Scalar c = scalar_at(text, at);
        if (opens_manager_name(folded(c.value)) && is_manager_entry_at(text, at))
            return true;
        at += c.length;
    }
    return false;
}

} // namespace talvine::redact::internal
