// UTF-8 decoding by the Unicode well-formedness table (no overlongs, surrogates or values past
// U+10FFFF), and the helpers built on it.
#include "util/utf8.h"

#include <cassert>

namespace talvine::util::utf8 {

namespace {

// What a lead byte promises: the sequence length, its payload bits, and the range the second
// byte must fall in (the later bytes are always 80..BF).
struct Lead {
    std::size_t length;
    char32_t bits;
    unsigned char second_low;
    unsigned char second_high;
};

// Nullopt covers the bytes that cannot start a multi-byte sequence: continuation bytes 80..BF, C0
// and C1 (overlong forms of ASCII) and F5..FF (past U+10FFFF). ASCII also ends up there, so the
// caller handles it first.
std::optional<Lead> lead_of(unsigned char byte)
{
    if (byte >= 0xC2 && byte <= 0xDF)
        return Lead{2, byte & 0x1Fu, 0x80, 0xBF};
    // E0 80..9F would spell values below U+0800, which fit in two bytes.
    if (byte == 0xE0)
        return Lead{3, byte & 0x0Fu, 0xA0, 0xBF};
    // This must come before the E1..EF test, which includes ED. ED 9F BF is U+D7FF; a second byte
    // of A0 or more would begin the surrogates.
    if (byte == 0xED)
        return Lead{3, byte & 0x0Fu, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF)
        return Lead{3, byte & 0x0Fu, 0x80, 0xBF};
    // F0 90 starts at U+10000, and F4 8F below ends at U+10FFFF.
    if (byte == 0xF0)
        return Lead{4, byte & 0x07u, 0x90, 0xBF};
    if (byte == 0xF4)
        return Lead{4, byte & 0x07u, 0x80, 0x8F};
    if (byte >= 0xF1 && byte <= 0xF3)
        return Lead{4, byte & 0x07u, 0x80, 0xBF};
    return std::nullopt;
}

} // namespace

// Takes at least one byte off the front whether or not it succeeds, so loops over it end. The text
// must not be empty.
std::optional<char32_t> decode_next(std::string_view& text)
{
    assert(!text.empty());
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte_at(0) < 0x80) {
        const char32_t ascii = byte_at(0);
        text.remove_prefix(1);
        return ascii;
    }
    const std::optional<Lead> lead = lead_of(byte_at(0));
    if (!lead) {
        text.remove_prefix(1);
        return std::nullopt;
    }
    char32_t value = lead->bits;
    unsigned char low = lead->second_low;
    unsigned char high = lead->second_high;
    for (std::size_t i = 1; i < lead->length; ++i) {
        if (i == text.size() || byte_at(i) < low || byte_at(i) > high) {
            // The bytes accepted so far are dropped but the offending one stays, as it may start a
            // scalar of its own: E2 82 41 fails once, and the next call reads 41 as "A".
            text.remove_prefix(i);
            return std::nullopt;
        }
        // Each step adds six bits. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (byte_at(i) & 0x3Fu);
        // Only the second byte has a narrowed range.
        low = 0x80;
        high = 0xBF;
    }
    text.remove_prefix(lead->length);
    return value;
}

bool is_valid(std::string_view text)
{
    while (!text.empty()) {
        if (!decode_next(text))
            return false;
    }
    return true;
}

// Counts the bytes that are not continuation bytes without decoding, so the result is exact only
// for well-formed text: a stray 80 counts as nothing, though lossy() turns it into one replacement
// character.
std::size_t scalar_count(std::string_view text)
{
    std::size_t count = 0;
    for (const char byte : text) {
        if (!is_continuation(byte))
            ++count;
    }
    return count;
}

std::string lossy(std::string_view text)
{
    std::string out;
    // A guess, not a bound: a single bad byte grows to three.
    out.reserve(text.size());
    while (!text.empty()) {
        const std::string_view before = text;
        if (decode_next(text))
            out.append(before.substr(0, before.size() - text.size()));
        else
            append_utf8(out, replacement_character);
    }
    return out;
}

// Gives the size of lossy(text) without building it: "a" followed by FF is 1 + 3 = 4.
std::size_t lossy_size(std::string_view text)
{
    std::size_t size = 0;
    while (!text.empty()) {
        const std::size_t before = text.size();
        // U+FFFD takes three bytes.
        size += decode_next(text) ? before - text.size() : 3;
    }
    return size;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_scalars)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(text[i]))
            continue;
        // The cut falls just before a byte that starts something, so no sequence is split. For C3
        // A9 61 and a limit of 1, the loop stops at index 2 and keeps both bytes of the first
        // scalar.
        if (count == max_scalars)
            return text.substr(0, i);
        ++count;
    }
    return text;
}

bool is_white_space(char32_t c)
{
    switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
        return true;
    default:
        return c >= U'\u2000' && c <= U'\u200A';
    }
}

// Only the ends are read, so a long text costs the white space around it, not its length. Every
// white space scalar is well formed, so read back from the end it is the one read forwards.
std::string trim(std::string_view text)
{
    return std::string(trimmed(text));
}

// The result is a view into text and lives no longer than its bytes. A malformed sequence at
// either end counts as content and stops the trimming.
std::string_view trimmed(std::string_view text)
{
    std::string_view rest = text;
    while (!rest.empty()) {
        // Decoding works on a copy, so rest still holds the scalar that ends the loop.
        std::string_view after = rest;
        const std::optional<char32_t> c = decode_next(after);
        if (!c || !is_white_space(*c))
            break;
        rest = after;
    }
    while (!rest.empty()) {
        const Scalar last = scalar_before(rest, rest.size());
        if (!is_white_space(last.value))
            break;
        rest.remove_suffix(last.length);
    }
    return rest;
}

// The length is the number of bytes decode_next consumed, for malformed input too. The position
// must be before the end of text.
Scalar scalar_at(std::string_view text, std::size_t at)
{
    std::string_view rest = text.substr(at);
    const std::optional<char32_t> c = decode_next(rest);
    return {c.value_or(replacement_character), text.size() - at - rest.size()};
}

// The position must be at least 1, since at - 1 would wrap. Steps back over at most three
// continuation bytes to a possible lead, then decodes forwards from there.
Scalar scalar_before(std::string_view text, std::size_t at)
{
    constexpr std::size_t max_sequence = 4;
    std::size_t lead = at - 1;
    while (lead > 0 && at - lead < max_sequence && is_continuation(text[lead]))
        --lead;
    std::string_view rest = text.substr(lead, at - lead);
    const std::optional<char32_t> c = decode_next(rest);
    // Bytes left over mean the scalar ended before the position: for 41 80 read from the end, "A"
    // decodes and 80 remains, so 80 alone is reported as one malformed byte.
    if (!c || !rest.empty())
        return {replacement_character, 1};
    return {*c, at - lead};
}

void append_utf8(std::string& out, char32_t c)
{
    const bool is_scalar = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    // Replaced before the length is chosen, so surrogates and values past U+10FFFF are never
    // encoded.
    if (!is_scalar)
        c = replacement_character;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+20AC gives E0 | 2, 80 | 02 and 80 | 2C, that is E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace talvine::util::utf8
