// Images of the clipboard history: the hash that tells a new pasteboard image from the last one,
// PNG encoding of raw RGBA pixels, the thumbnail that fits in 400 × 400, and decoding a stored
// PNG back to RGBA; the one PNG codec, also for the pasteboards of the OS layer. Nothing here
// keeps state; a failure gives no result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/pasteboard.h"

namespace talvine::media {

// 8-bit RGBA, 4 bytes a pixel, rows top to bottom without padding.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// A decoded image may hold at most this many pixels (400 MB of RGBA, several times an 8K screen).
inline constexpr std::uint64_t max_decoded_pixels = 100'000'000;

// The first 16 bytes of SHA-256 over every byte given, as 32 lower-case hex digits. Width and
// height are not part of it.
[[nodiscard]] std::string rgba_hash(std::span<const std::uint8_t> rgba);

// The first width × 4 × height bytes as a PNG; none when the buffer is shorter, the size overflows
// or a side is 0.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> rgba_to_png(std::uint32_t width, std::uint32_t height,
                                                                   std::span<const std::uint8_t> rgba);

// The image scaled, aspect kept, so that its larger side is 400 (smaller images are enlarged),
// as a PNG; none on the same conditions as rgba_to_png, and for a side over 2^24 pixels, more than
// the resizer can address.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> rgba_to_thumb_png(std::uint32_t width, std::uint32_t height,
                                                                         std::span<const std::uint8_t> rgba);

// A PNG of any colour type and bit depth as 8-bit RGBA; none for anything that is not a whole,
// valid PNG, or that would decode to more than max_decoded_pixels or to more than its bytes can
// hold.
[[nodiscard]] std::optional<RgbaImage> png_to_rgba(std::span<const std::uint8_t> bytes);

// RGBA to PNG with the encoder's default compression and filtering; none when the encoder fails
// (a side of 0, or pixel bytes other than width × 4 × height).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// This codec as the OS layer's pasteboards take it: png_to_rgba and rgba_to_png.
[[nodiscard]] platform::PngCodec png_codec();

} // namespace talvine::media
