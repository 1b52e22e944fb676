// UTF-8: the well-formedness table, maximal-subpart repair, scalar-safe truncation, White_Space.
#include "util/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace talvine::util::utf8 {
namespace {

using namespace std::string_literals;

// Checks the UTF-8 helpers mostly with tables of byte strings, written as hex escapes so that
// malformed input can be spelled out. is_valid judges a string, lossy repairs it, and decode_next
// takes one scalar or one malformed run off the front of a view. The rest count, truncate, trim
// and append by scalar rather than by byte. Some tests use one helper to check another: a repaired
// string must be valid, and an appended scalar must decode to itself.
struct ValidityCase {
    std::string name;
    std::string bytes;
    bool valid;
};

TEST(Utf8, ValidityFollowsTheWellFormednessTable)
{
    // The cases sit on both sides of each limit, such as ED 9F just below the surrogates and ED A0
    // at their start. The s suffix keeps the NUL inside its string, and the split literal stops
    // the letter a from being read as another hex digit of the escape.
    const std::vector<ValidityCase> cases{
        {"empty", "", true},
        {"ascii with nul", "a\0b"s, true},
        {"two bytes", "\xC2\x80\xDF\xBF", true},
        {"three bytes", "\xE0\xA0\x80\xEF\xBF\xBF", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"four bytes", "\xF0\x90\x80\x80", true},
        {"last scalar", "\xF4\x8F\xBF\xBF", true},
        {"lone continuation", "\x80", false},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"truncated at end", "a\xE2\x82", false},
        {"ascii where continuation due",
         "\xE2\x82"
         "a",
         false},
    };
    for (const ValidityCase& c : cases)
        EXPECT_EQ(is_valid(c.bytes), c.valid) << c.name;
}

struct LossyCase {
    std::string name;
    std::string bytes;
    std::string repaired;
};

// lossy_size tells the size of the repair without making it, the same as lossy's.
TEST(Utf8, LossyReplacesEachMaximalSubpartWithOneReplacementCharacter)
{
    // U+FFFD, the replacement character, in its three UTF-8 bytes.
    const std::string r = "\xEF\xBF\xBD";
    // A run that could still have become a valid sequence is replaced as one: F0 9F 8E lacks only
    // its last byte and gives one mark. ED A0 80 gives three, because A0 cannot follow ED, so ED
    // stands alone and the two bytes after it are stray continuations.
    const std::vector<LossyCase> cases{
        {"valid passes through", "h\xC3\xA9llo \xF0\x9F\x8E\x89", "h\xC3\xA9llo \xF0\x9F\x8E\x89"},
        // The worked example of the Unicode standard (U+FFFD substitution of maximal subparts).
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
        {"truncated four-byte sequence", "\xF0\x9F\x8E", r},
        {"truncated then ascii",
         "\xE2\x82"
         "a",
         r + "a"},
        {"overlong: every byte", "\xC0\xAF", r + r},
        {"E0 with low second byte", "\xE0\x80\x80", r + r + r},
        {"surrogate: every byte", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF: every byte", "\xF4\x90\x80\x80", r + r + r + r},
        {"lead then lead", "\xC2\xC2\xA9", r + "\xC2\xA9"},
        {"invalid at end", "ok\xFF", "ok" + r},
    };
    for (const LossyCase& c : cases) {
        EXPECT_EQ(lossy(c.bytes), c.repaired) << c.name;
        EXPECT_TRUE(is_valid(lossy(c.bytes))) << c.name;
        EXPECT_EQ(lossy_size(c.bytes), c.repaired.size()) << c.name;
    }
}

TEST(Utf8, DecodeNextConsumesOneScalarOrOneMaximalSubpart)
{
    // A euro sign of three bytes, then the first three bytes of a four-byte sequence, then a plain
    // letter.
    std::string_view text = "\xE2\x82\xAC\xF0\x9F\x8E"
                            "z";
    EXPECT_EQ(decode_next(text), U'\u20AC');
    EXPECT_EQ(text, "\xF0\x9F\x8E"
                    "z");
    // A malformed run yields nullopt but is still consumed, all three bytes at once, so a loop
    // over the text keeps moving forward.
    EXPECT_EQ(decode_next(text), std::nullopt);
    EXPECT_EQ(text, "z");
    EXPECT_EQ(decode_next(text), U'z');
    EXPECT_TRUE(text.empty());
}

TEST(Utf8, ScalarCountCountsScalarsNotBytes)
{
    EXPECT_EQ(scalar_count(""), 0u);
    EXPECT_EQ(scalar_count("abc"), 3u);
    // Ten bytes in sequences of 1, 2, 3 and 4.
    EXPECT_EQ(scalar_count("h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89"), 4u);
}

struct TruncateCase {
    std::string text;
    std::size_t max;
    std::string kept;
};

TEST(Utf8, TruncateNeverSplitsAScalar)
{
    const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89"; // a, é, €, 🎉
    // max counts scalars: 2 keeps three bytes, the letter and the two-byte é. A limit beyond the
    // four scalars present leaves the text whole.
    const std::vector<TruncateCase> cases{
        {mixed, 0, ""},
        {mixed, 1, "a"},
        {mixed, 2, "a\xC3\xA9"},
        {mixed, 3, "a\xC3\xA9\xE2\x82\xAC"},
        {mixed, 4, mixed},
        {mixed, 100, mixed},
        {"", 3, ""},
    };
    for (const TruncateCase& c : cases)
        EXPECT_EQ(truncate_chars(c.text, c.max), c.kept) << "max " << c.max;
}

TEST(Utf8, TrimDropsExactlyTheWhiteSpaceProperty)
{
    // The 25 code points that have the Unicode White_Space property.
    const std::vector<char32_t> white_space{
        0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
        0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    for (const char32_t c : white_space) {
        std::string padded;
        append_utf8(padded, c);
        // The space between the letters must survive, as only the ends are trimmed.
        padded += "a b";
        append_utf8(padded, c);
        EXPECT_EQ(trim(padded), "a b") << std::hex << static_cast<unsigned>(c);
    }

    // Look like spacing, but are not White_Space.
    const std::vector<char32_t> not_white_space{0x200B, 0x180E, 0xFEFF, 0x2060, 0x1C, 0x1F};
    for (const char32_t c : not_white_space) {
        std::string padded;
        append_utf8(padded, c);
        // The outer spaces go and trimming stops at the character, even though a plain space
        // follows or precedes it.
        EXPECT_EQ(trim(" " + padded + " "), padded) << std::hex << static_cast<unsigned>(c);
    }

    EXPECT_EQ(trim(" \t\xE3\x80\x80 "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim(" \xFF "), "\xFF");
    // Ill-formed bytes beside the white space at either end stay, the white space goes.
    EXPECT_EQ(trim(" \xE2\xE3\x80\x80"), "\xE2");
    // Working from the end, trim has to recognise E3 80 80 as U+3000 and yet leave the 80 before
    // it, a stray byte that looks like part of the same sequence.
    EXPECT_EQ(trim("x\x80\xE3\x80\x80 "), "x\x80");
    // The leading U+3000 goes. Both E2 80 pairs stay: they begin like several of the spaces above
    // but lack a third byte.
    EXPECT_EQ(trim("\xE3\x80\x80\xE2\x80 a\xE2\x80"), "\xE2\x80 a\xE2\x80");
    EXPECT_EQ(trim("\x80\x80 "), "\x80\x80");
}

TEST(Utf8, AppendEncodesEveryLengthAndReplacesNonScalars)
{
    // The first and last scalar of each encoded length, from one byte up to 7F to four bytes from
    // 10000, plus the neighbours of the surrogate gap, D7FF and E000.
    for (const unsigned c : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string encoded;
        append_utf8(encoded, c);
        std::string_view rest = encoded;
        EXPECT_EQ(decode_next(rest), char32_t{c}) << std::hex << c;
        // Nothing may be left over, so exactly one sequence was appended.
        EXPECT_TRUE(rest.empty());
    }
    // Both ends of the surrogate range and the first value past 10FFFF. None is a scalar, so
    // U+FFFD is appended in its place.
    for (const unsigned c : {0xD800u, 0xDFFFu, 0x110000u}) {
        std::string encoded;
        append_utf8(encoded, c);
        EXPECT_EQ(encoded, "\xEF\xBF\xBD") << std::hex << c;
    }
}

} // namespace
} // namespace talvine::util::utf8
