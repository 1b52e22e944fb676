// Images of the clipboard history: the hash that tells a new pasteboard image from the last one,
// PNG encoding of raw RGBA pixels, the thumbnail that fits in 400 × 400, and decoding a stored
// PNG back to RGBA; the one PNG codec, also for the pasteboards of the OS layer. Nothing here
// keeps state; a failure gives no result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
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

// A decoded image may hold at most this many pixels: more than an 8K screen shows (33 million),
// and 160 MB of RGBA.
inline constexpr std::uint64_t max_decoded_pixels = 40'000'000;
// What the history took before its images were held to a screen's size: an image stored then
// still decodes to be pasted.
inline constexpr std::uint64_t max_stored_pixels = 100'000'000;

// Why rgba_to_png gave no PNG. Unusable: the buffer is shorter than its sides promise, their size
// overflows, a side is 0, or the encoder failed. TooLarge: the PNG grew past the size asked for.
enum class EncodeError { Unusable, TooLarge };

// The first 16 bytes of SHA-256 over every byte given, as 32 lower-case hex digits. Width and
// height are not part of it.
[[nodiscard]] std::string rgba_hash(std::span<const std::uint8_t> rgba);

// The first width × 4 × height bytes as a PNG, encoded from the buffer itself. The encoding stops
// as soon as the PNG passes max_bytes, so a PNG too large to keep is never held whole.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EncodeError> rgba_to_png(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());

// The image scaled, aspect kept, so that its larger side is 400 (smaller images are enlarged),
// as a PNG; none on the same conditions as rgba_to_png, and for a side over 2^24 pixels, more than
// the resizer can address.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> rgba_to_thumb_png(std::uint32_t width, std::uint32_t height,
                                                                         std::span<const std::uint8_t> rgba);

// A PNG of any colour type and bit depth as 8-bit RGBA; none for anything that is not a whole,
// valid PNG, or that would decode to more than max_pixels or to more than its bytes can hold.
[[nodiscard]] std::optional<RgbaImage> png_to_rgba(std::span<const std::uint8_t> bytes,
                                                   std::uint64_t max_pixels = max_decoded_pixels);

// The bytes a PNG's signature and header take, which tell its size.
inline constexpr std::size_t png_header_bytes = 33;

// Whether a file beginning with these bytes can be a PNG png_to_rgba takes, judged from its
// signature and header alone: false for anything else, a header over max_decoded_pixels, or fewer
// than png_header_bytes. A transfer can be refused by it before the rest arrives.
[[nodiscard]] bool png_header_fits(std::span<const std::uint8_t> head);

// RGBA to PNG with the encoder's default compression and filtering; none when the encoder fails
// (a side of 0, or pixel bytes other than width × 4 × height).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

// This codec as the OS layer's pasteboards take it: png_to_rgba, rgba_to_png and png_header_fits.
[[nodiscard]] platform::PngCodec png_codec();

} // namespace talvine::media
