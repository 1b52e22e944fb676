// Images: the raw-pixel hash, PNG round trips, thumbnail sizes and resampling, decoding of other
// PNG formats, and refusal of short buffers, empty sides, and truncated, corrupt or hostile files.
#include "media/media.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spng.h>

#include "allocation_probe.h"

namespace talvine::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the low byte of successive mt19937 outputs. The generator's sequence is fixed by the C++
// standard, so a given size and seed yield the same bytes on any run and a failing case can be
// repeated.
Bytes noise(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (std::uint8_t& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// Widens the width to size_t before multiplying, so the pixel count isn't cut to 32 bits. A 2 x 1
// image of {9, 8, 7, 6} becomes the eight bytes 9 8 7 6 9 8 7 6.
Bytes solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> pixel)
{
    Bytes bytes;
    bytes.reserve(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i)
        bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    return bytes;
}

// Overwrites four bytes in place, most significant first, as PNG stores its integers: 2000 (0x7D0)
// becomes 00 00 07 D0. The vector must already reach at + 4, since nothing here grows it or checks
// the range.
void write_u32(Bytes& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// The CRC-32 that PNG puts at the end of a chunk, worked out bit by bit without a table. It starts
// from all ones and returns the complement; leaving out either step would make the patched header
// fail its checksum.
std::uint32_t crc32(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is mixed in just when the bit shifted out was 1.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The IHDR chunk follows the 8-byte signature: length, type, then width and height at 16 and 20.
constexpr std::size_t ihdr_width = 16;
constexpr std::size_t ihdr_height = 20;
// Follows the two four-byte sides: 16 + 4 + 4 = 24. The colour type is the byte after it.
constexpr std::size_t ihdr_bit_depth = 24;
constexpr std::size_t ihdr_colour_type = 25;

// The same PNG with other sides in its header and a valid header checksum.
Bytes with_header_size(Bytes png, std::uint32_t width, std::uint32_t height)
{
    write_u32(png, ihdr_width, width);
    write_u32(png, ihdr_height, height);
    const std::size_t type_and_data = 12;
    // The checksum covers the chunk's type and its 13 data bytes but not the length field, so it
    // runs over 17 bytes from offset 12 and is stored at 12 + 4 + 13 = 29. Without the new
    // checksum a decoder could refuse the file for the mismatch, and the tests would no longer
    // reach the size checks.
    write_u32(png, 29, crc32(std::span(png).subspan(type_and_data, 4 + 13)));
    return png;
}

// Encodes through the code under test. A failure is recorded but doesn't stop the test: the caller
// gets an empty vector and carries on, so its later checks may fail as well.
Bytes png_of(std::uint32_t width, std::uint32_t height, const Bytes& rgba)
{
    std::expected<Bytes, EncodeError> png = rgba_to_png(width, height, rgba);
    EXPECT_TRUE(png.has_value());
    return png.value_or(Bytes{});
}

TEST(Media, HashIsTheFirstHalfOfSha256InLowerCaseHex)
{
    const std::string abc = "abc";
    // The full SHA-256 has 64 hex digits; the 32 expected here stand for its first 16 bytes. The
    // next check shows that an empty buffer is hashed like any other input.
    EXPECT_EQ(rgba_hash(Bytes(abc.begin(), abc.end())), "ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(rgba_hash({}), "e3b0c44298fc1c149afbf4c8996fb924");
    const std::string hash = rgba_hash(noise(4 * 33 * 7, 1));
    EXPECT_EQ(hash.size(), 32u);
    EXPECT_TRUE(
        std::all_of(hash.begin(), hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

TEST(Media, PngRoundTripKeepsEveryByte)
{
    struct Sides {
        std::uint32_t width;
        std::uint32_t height;
    };
    // Odd widths, a single pixel and a one-pixel column would show up mistakes in row length that
    // a square image could hide.
    for (const Sides sides : {Sides{1, 1}, Sides{3, 2}, Sides{64, 37}, Sides{1, 300}}) {
        // Random bytes include transparent pixels with colour, which must survive unpremultiplied.
        const Bytes rgba = noise(std::size_t{sides.width} * sides.height * 4, sides.width);
        const Bytes png = png_of(sides.width, sides.height, rgba);
        // Signature, length, type, 13 data bytes and checksum make 8 + 4 + 4 + 13 + 4 = 33. The
        // size is asserted first because the next two lines index into the header.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png[ihdr_bit_depth], 8);
        // Colour type 6 is truecolour with alpha, so the four channels are stored as they are,
        // without a palette or a dropped alpha.
        EXPECT_EQ(png[ihdr_colour_type], 6);
        const std::optional<RgbaImage> decoded = png_to_rgba(png);
        ASSERT_TRUE(decoded.has_value()) << sides.width << "x" << sides.height;
        EXPECT_EQ(decoded->width, sides.width);
        EXPECT_EQ(decoded->height, sides.height);
        EXPECT_EQ(decoded->pixels, rgba);
    }
}

TEST(Media, BytesBeyondTheImageAreLeftOut)
{
    // A 2 x 2 image needs 16 bytes and the buffer holds 21. The encoder must take the first 16 and
    // accept the surplus, whereas a buffer that is too short is refused.
    const Bytes rgba = noise(2 * 2 * 4 + 5, 2);
    const std::optional<RgbaImage> decoded = png_to_rgba(png_of(2, 2, rgba));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->pixels, Bytes(rgba.begin(), rgba.begin() + 16));
}

TEST(Media, UnusableBuffersAndEmptySidesGiveNoImage)
{
    struct Case {
        std::string name;
        std::uint32_t width;
        std::uint32_t height;
        Bytes rgba;
    };
    // The first case needs 5 * 3 * 4 = 60 bytes and has 59. In the overflow case the pixel count
    // still fits in 64 bits, but four bytes per pixel does not, so a size computed without an
    // overflow check would be wrong.
    const std::vector<Case> cases{
        {"one byte short", 5, 3, Bytes(5 * 3 * 4 - 1)},
        {"empty buffer", 1, 1, {}},
        {"width 0", 0, 7, Bytes(64)},
        {"height 0", 7, 0, Bytes(64)},
        {"both sides 0", 0, 0, {}},
        {"size overflows 64 bits", 0xFFFFFFFFu, 0xFFFFFFFFu, Bytes(64)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rgba_to_png(c.width, c.height, c.rgba), std::unexpected(EncodeError::Unusable)) << c.name;
        EXPECT_FALSE(rgba_to_thumb_png(c.width, c.height, c.rgba).has_value()) << c.name;
    }
    // Goes to encode_png directly, with 15 bytes where 2 x 2 pixels need 16, so the length check
    // is tested there too and not just through rgba_to_png.
    EXPECT_FALSE(encode_png(RgbaImage{2, 2, Bytes(15)}).has_value());
}

TEST(Media, ThumbnailKeepsTheAspectWithTheLargerSideAt400)
{
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::uint32_t thumb_width;
        std::uint32_t thumb_height;
    };
    // The larger side becomes 400, also for images smaller than that, and the other is scaled,
    // rounded and kept at 1 or more. For 3 x 2 that is 400 * 2 / 3 = 266.67, so 267; for 1000 x
    // 999 it is 399.6, so both sides are 400.
    const std::vector<Case> cases{
        {1600, 900, 400, 225}, {100, 50, 400, 200},    {3000, 1, 400, 1},   {1, 1, 400, 400},    {4000, 10, 400, 1},
        {10, 4000, 1, 400},    {400, 400, 400, 400},   {100000, 1, 400, 1}, {1, 100000, 1, 400}, {3, 2, 400, 267},
        {2, 3, 267, 400},      {800, 3, 400, 2}, // 1.5 rounds away from zero
        {1600, 2, 400, 1},                       // 0.5 rounds up to 1
        {4000, 3, 400, 1},                       // 0.3 is raised to 1
        {1000, 999, 400, 400}, {1001, 1000, 400, 400},
    };
    for (const Case& c : cases) {
        const std::optional<Bytes> thumb = rgba_to_thumb_png(c.width, c.height, solid(c.width, c.height, {9, 8, 7, 6}));
        ASSERT_TRUE(thumb.has_value()) << c.width << "x" << c.height;
        const std::optional<RgbaImage> decoded = png_to_rgba(*thumb);
        ASSERT_TRUE(decoded.has_value()) << c.width << "x" << c.height;
        EXPECT_EQ(decoded->width, c.thumb_width) << c.width << "x" << c.height;
        EXPECT_EQ(decoded->height, c.thumb_height) << c.width << "x" << c.height;
        // Averaging or interpolating equal pixels must give the same pixel back, so the comparison
        // can be exact. A darker edge would mean that the resampling had mixed in something from
        // outside the image.
        EXPECT_EQ(decoded->pixels, solid(c.thumb_width, c.thumb_height, {9, 8, 7, 6})) << c.width << "x" << c.height;
    }
}

TEST(Media, ShrinkingAveragesEachChannelOnItsOwn)
{
    // A checkerboard of opaque white and fully transparent black. Averaged channel by channel,
    // every pixel is half grey and half transparent; weighting colour by alpha would give white.
    const std::uint32_t side = 800;
    Bytes rgba;
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const std::uint8_t value = (x + y) % 2 == 0 ? 255 : 0;
            rgba.insert(rgba.end(), {value, value, value, value});
        }
    }
    const std::optional<Bytes> thumb = rgba_to_thumb_png(side, side, rgba);
    ASSERT_TRUE(thumb.has_value());
    const std::optional<RgbaImage> decoded = png_to_rgba(*thumb);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->width, 400u);
    // Halving 800 to 400 mixes white and black in equal parts, which gives 255 / 2 = 127.5 in
    // colour and alpha alike. The range 126 to 129 leaves room for rounding; picking single pixels
    // would give 0 or 255 and fail.
    for (const std::uint8_t channel : decoded->pixels) {
        ASSERT_GE(channel, 126);
        ASSERT_LE(channel, 129);
    }
}

TEST(Media, EnlargingInterpolatesBetweenNeighbours)
{
    // One black and one white pixel, both opaque. The 2 x 1 image grows to 400 x 200, so each
    // source pixel spans about 200 columns and the change between them can be followed along a
    // row.
    const Bytes rgba{0, 0, 0, 255, 255, 255, 255, 255};
    const std::optional<Bytes> thumb = rgba_to_thumb_png(2, 1, rgba);
    ASSERT_TRUE(thumb.has_value());
    const std::optional<RgbaImage> decoded = png_to_rgba(*thumb);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->width, 400u);
    ASSERT_EQ(decoded->height, 200u);
    // Reads the first row: there is no row offset, and red is the first of the four bytes of a
    // pixel.
    const auto red_at = [&](std::uint32_t x) { return decoded->pixels[4 * x]; };
    EXPECT_LT(red_at(0), 16);
    EXPECT_GT(red_at(399), 239);
    // Copying the nearest source pixel would jump straight from 0 to 255 in the middle, so a value
    // between 64 and 192 at column 200 shows real blending. The loop below also rules out dips on
    // the way up.
    EXPECT_GT(red_at(200), 64);
    EXPECT_LT(red_at(200), 192);
    for (std::uint32_t x = 1; x < 400; ++x)
        ASSERT_GE(red_at(x), red_at(x - 1)) << x;
}

// A PNG in another format, written with libspng directly.
Bytes foreign_png(spng_ihdr header, const Bytes& raw, const std::vector<spng_plte_entry>& palette = {},
                  const Bytes& palette_alpha = {})
{
    spng_ctx* context = spng_ctx_new(SPNG_CTX_ENCODER);
    // Makes libspng collect the file in memory of its own, which spng_get_png_buffer hands over
    // once the image is finalized.
    spng_set_option(context, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_ihdr(context, &header);
    // The palette and its alpha values have to be in the context before the encode call, which
    // writes the whole file. Both are copied into fixed arrays of 256 entries, so a caller must
    // not pass more.
    if (!palette.empty()) {
        spng_plte plte{};
        plte.n_entries = static_cast<std::uint32_t>(palette.size());
        std::copy(palette.begin(), palette.end(), plte.entries);
        spng_set_plte(context, &plte);
        spng_trns trns{};
        trns.n_type3_entries = static_cast<std::uint32_t>(palette_alpha.size());
        std::copy(palette_alpha.begin(), palette_alpha.end(), trns.type3_alpha);
        spng_set_trns(context, &trns);
    }
    // SPNG_FMT_PNG means that raw is already laid out as the header says, packed bits and
    // big-endian 16-bit samples included, so its length must match that format exactly.
    const int encoded = spng_encode_image(context, raw.data(), raw.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    EXPECT_EQ(encoded, 0) << spng_strerror(encoded);
    std::size_t size = 0;
    int error = 0;
    auto* buffer = static_cast<std::uint8_t*>(spng_get_png_buffer(context, &size, &error));
    Bytes png(buffer, buffer + size);
    // The buffer belongs to the caller after spng_get_png_buffer and comes from malloc, so it is
    // copied into the vector and then freed here, apart from the context.
    std::free(buffer);
    spng_ctx_free(context);
    return png;
}

TEST(Media, OtherColourTypesAndDepthsDecodeTo8BitRgba)
{
    struct Case {
        std::string name;
        spng_ihdr header;
        Bytes raw;
        Bytes rgba;
        std::vector<spng_plte_entry> palette;
        Bytes palette_alpha;
    };
    // Big-endian 16-bit samples whose two bytes are equal, so scaling to 8 bits is exact.
    const std::vector<Case> cases{
        {"grey 8",
         {2, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0},
         {0x10, 0xF0},
         {0x10, 0x10, 0x10, 255, 0xF0, 0xF0, 0xF0, 255},
         {},
         {}},
        {"grey 16",
         {2, 1, 16, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0},
         {0x12, 0x12, 0xAB, 0xAB},
         {0x12, 0x12, 0x12, 255, 0xAB, 0xAB, 0xAB, 255},
         {},
         {}},
        {"grey 1",
         {8, 1, 1, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0},
         {0b1010'0000},
         {255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255,
          0,   0,   0,   255, 0, 0, 0, 255, 0,   0,   0,   255, 0, 0, 0, 255},
         {},
         {}},
        {"grey and alpha 8",
         {1, 1, 8, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 0, 0, 0},
         {0x40, 0x80},
         {0x40, 0x40, 0x40, 0x80},
         {},
         {}},
        {"rgb 8",
         {1, 2, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0},
         {1, 2, 3, 4, 5, 6},
         {1, 2, 3, 255, 4, 5, 6, 255},
         {},
         {}},
        {"rgba 16",
         {1, 1, 16, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 0, 0, 0},
         {0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44},
         {0x11, 0x22, 0x33, 0x44},
         {},
         {}},
        {"palette with transparency",
         {2, 1, 8, SPNG_COLOR_TYPE_INDEXED, 0, 0, 0},
         {1, 0},
         {0, 255, 0, 255, 255, 0, 0, 128},
         {{255, 0, 0, 0}, {0, 255, 0, 0}},
         {128, 255}},
    };
    for (const Case& c : cases) {
        const std::optional<RgbaImage> decoded = png_to_rgba(foreign_png(c.header, c.raw, c.palette, c.palette_alpha));
        ASSERT_TRUE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded->width, c.header.width) << c.name;
        EXPECT_EQ(decoded->height, c.header.height) << c.name;
        EXPECT_EQ(decoded->pixels, c.rgba) << c.name;
    }
}

TEST(Media, TruncatedCorruptAndForeignBytesGiveNoImage)
{
    const Bytes png = png_of(64, 64, noise(64 * 64 * 4, 3));
    const auto truncated = [&](std::size_t size) {
        return Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(size));
    };
    const auto flipped = [&](std::size_t at) {
        Bytes bytes = png;
        bytes[at] ^= 0x01;
        return bytes;
    };
    const std::string text = "not an image at all";
    struct Case {
        std::string name;
        Bytes bytes;
    };
    // The end marker is a 12-byte chunk, so cutting 12 bytes removes exactly that, and cutting 13
    // also takes the last byte of the chunk before it. The header flip turns width 64 into 65
    // under the old checksum; the last case has a valid checksum, so the refusal must come from
    // the missing pixel data.
    const std::vector<Case> cases{
        {"empty", {}},
        {"text", Bytes(text.begin(), text.end())},
        {"signature only", truncated(8)},
        {"header only", truncated(33)},
        {"half the pixels", truncated(png.size() / 2)},
        {"last pixel chunk byte missing", truncated(png.size() - 13)},
        {"end marker missing", truncated(png.size() - 12)},
        {"bit flipped in the header", flipped(ihdr_width + 3)},
        {"bit flipped in the pixels", flipped(png.size() / 2)},
        {"header claims more pixels than the data", with_header_size(png, 2000, 2000)},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(png_to_rgba(c.bytes).has_value()) << c.name;
}

TEST(Media, HostileSidesAreRefusedBeforeThePixelsAreAllocated)
{
    constexpr std::size_t small_allocation = 16 << 20;
    const Bytes tiny = png_of(1, 1, {1, 2, 3, 4});
    // Noise does not compress: this file is large enough that only the pixel limit refuses it.
    const Bytes large = png_of(80, 64, noise(80 * 64 * 4, 4));
    // Makes sure that the file is big enough for its claimed size to be believable. Otherwise the
    // last case could be refused for having too few bytes, like the 5000 x 5000 one, and would say
    // nothing about the pixel limit.
    ASSERT_GT(large.size() * 1032 * 32, 4 * (max_decoded_pixels + 10000));
    struct Case {
        std::string name;
        Bytes bytes;
    };
    const std::vector<Case> cases{
        {"100000 x 100000", with_header_size(tiny, 100000, 100000)},
        {"largest sides", with_header_size(tiny, 0x7FFFFFFFu, 0x7FFFFFFFu)},
        {"within the pixel limit, more than the bytes can hold", with_header_size(tiny, 5000, 5000)},
        {"one row over the pixel limit", with_header_size(large, 8000, 5001)},
    };
    for (const Case& c : cases) {
        // Building the cases allocates too, so the record is cleared right before the decode. It
        // holds the largest single request, not a sum: 5000 x 5000 pixels would take 100 MB as
        // RGBA, far above the 16 MiB allowed here.
        test::reset_largest_allocation();
        EXPECT_FALSE(png_to_rgba(c.bytes).has_value()) << c.name;
        EXPECT_LT(test::largest_allocation(), small_allocation) << c.name;
    }
}

} // namespace
} // namespace talvine::media

namespace talvine::media {
namespace {

// A whole, valid PNG of 10000 x 10000 black pixels of one bit each: some 12 KB, 400 MB as RGBA.
Bytes hundred_million_pixel_png()
{
    const spng_ihdr header{10000, 10000, 1, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0};
    // A row of 10000 one-bit pixels fills 1250 bytes with no padding bits, so dividing the pixel
    // count by 8 gives the exact length. The bytes are zero, which is black in greyscale.
    return foreign_png(header, Bytes(std::size_t{10000} * 10000 / 8));
}

TEST(Media, ASmallValidPngOfAHundredMillionPixelsIsRefusedByItsHeader)
{
    const Bytes png = hundred_million_pixel_png();
    ASSERT_LT(png.size(), 64u << 10);
    // Its bytes could hold the pixels: only the pixel limit refuses it.
    ASSERT_GT(png.size() * 1032 * 32, std::uint64_t{10000} * 10000 * 4);
    EXPECT_FALSE(png_header_fits(png));
    test::reset_largest_allocation();
    EXPECT_FALSE(png_to_rgba(png).has_value());
    // Decoding would need 400 MB, so staying under 1 MiB shows that the refusal comes before any
    // pixel buffer is requested.
    EXPECT_LT(test::largest_allocation(), std::size_t{1} << 20);
}

TEST(Media, TheHeaderAloneTellsWhetherAPngCanFit)
{
    const Bytes png = png_of(3, 2, noise(3 * 2 * 4, 7));
    const auto head = [](const Bytes& bytes, std::size_t size) {
        return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    };
    const std::string text = "plain text, long enough to fill a header: 0123456789";
    struct Case {
        std::string name;
        Bytes head;
        bool fits;
    };
    // The verdict rests on the claimed sides, not on the length of the file: 8000 x 5000 =
    // 40,000,000 pixels is accepted although the bytes come from a 3 x 2 image, and one more row
    // is refused. A header cut short by one byte counts as not fitting.
    const std::vector<Case> cases{
        {"a small PNG's header", head(png, png_header_bytes), true},
        {"the whole small PNG", png, true},
        {"at the pixel limit", head(with_header_size(png, 8000, 5000), png_header_bytes), true},
        {"one row over the pixel limit", head(with_header_size(png, 8000, 5001), png_header_bytes), false},
        {"a hundred million pixels", head(hundred_million_pixel_png(), png_header_bytes), false},
        {"one byte short of the header", head(png, png_header_bytes - 1), false},
        {"text", Bytes(text.begin(), text.end()), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(png_header_fits(c.head), c.fits) << c.name;
}

// The PNG is written from the pixels where they lie, and stops at its size limit: the encoding
// of a large image holds no second copy of its pixels, nor more of the PNG than the limit.
TEST(Media, EncodingStopsAtItsLimitAndNeverCopiesThePixels)
{
    const std::uint32_t side = 1024;
    const Bytes flat = solid(side, side, {40, 80, 120, 255});
    test::reset_largest_allocation();
    ASSERT_TRUE(rgba_to_png(side, side, flat).has_value());
    // The pixels take 1024 * 1024 * 4 = 4,194,304 bytes, and a sixteenth of that is 262,144. A
    // flat colour compresses well, so a larger request would point to a copy of the pixels rather
    // than to the PNG.
    EXPECT_LT(test::largest_allocation(), flat.size() / 16);

    // Noise does not compress: its PNG is larger than its pixels.
    const Bytes pixels = noise(std::size_t{side} * side * 4, 9);
    const auto whole = rgba_to_png(side, side, pixels);
    ASSERT_TRUE(whole.has_value());
    const std::size_t limit = 256 << 10;
    test::reset_largest_allocation();
    EXPECT_EQ(rgba_to_png(side, side, pixels, limit), std::unexpected(EncodeError::TooLarge));
    // Holds for the output buffer's growth as well: a buffer that doubled past the limit before
    // noticing would fail here.
    EXPECT_LE(test::largest_allocation(), limit);
    // The limit is inclusive: a PNG of exactly that many bytes is returned unchanged, and one byte
    // less gives TooLarge instead of a shortened file.
    EXPECT_EQ(rgba_to_png(side, side, pixels, whole->size()), whole);
    EXPECT_EQ(rgba_to_png(side, side, pixels, whole->size() - 1), std::unexpected(EncodeError::TooLarge));
}

} // namespace
} // namespace talvine::media

namespace talvine::media {
namespace {

TEST(Media, AnImageTheHistoryStoredBeforeTheScreenBoundStillDecodesToBePasted)
{
    // 48 million pixels: over the bound for what comes in, within what the history took before.
    const spng_ihdr header{8000, 6000, 1, SPNG_COLOR_TYPE_GRAYSCALE, 0, 0, 0};
    const Bytes png = foreign_png(header, Bytes(std::size_t{8000} * 6000 / 8));
    // The default bound refuses these 48,000,000 pixels, so a caller that reads back a stored
    // image has to pass max_stored_pixels itself. The decoded image then takes 192,000,000 bytes.
    EXPECT_FALSE(png_to_rgba(png).has_value());
    const std::optional<RgbaImage> stored = png_to_rgba(png, max_stored_pixels);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->width, 8000u);
    EXPECT_EQ(stored->pixels.size(), std::size_t{8000} * 6000 * 4);
}

} // namespace
} // namespace talvine::media
