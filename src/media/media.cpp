// Raw-pixel hashing, RGBA to PNG, and thumbnails: the target size keeps the aspect with the larger
// side at 400, and stb_image_resize averages the covered area when shrinking (box filter) and
// interpolates between neighbours when enlarging (triangle filter), every channel on its own.
#include "media/media.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include <stb/stb_image_resize.h>

#include "media/internal.h"
#include "util/sha256.h"

namespace talvine::media {

namespace {

constexpr std::uint64_t bytes_per_pixel = 4;
constexpr double thumb_side = 400.0;

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};

// width × 4 × height in 64 bits, or none when it overflows.
std::optional<std::uint64_t> rgba_size(std::uint32_t width, std::uint32_t height)
{
    std::uint64_t size = 0;
    if (__builtin_mul_overflow(std::uint64_t{width} * bytes_per_pixel, std::uint64_t{height}, &size))
        return std::nullopt;
    return size;
}

// The buffer holds every pixel the sides promise.
std::optional<std::uint64_t> usable_size(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba)
{
    const std::optional<std::uint64_t> size = rgba_size(width, height);
    if (!size || rgba.size() < *size)
        return std::nullopt;
    return size;
}

// A side of 0 has no aspect to keep (400 / 0 would make the other side NaN), so it has no size.
std::optional<Size> thumb_size(std::uint32_t width, std::uint32_t height)
{
    if (width == 0 || height == 0)
        return std::nullopt;
    const double ratio = std::min(thumb_side / width, thumb_side / height);
    const auto scaled = [ratio](std::uint32_t side) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(side * ratio)));
    };
    return Size{scaled(width), scaled(height)};
}

stbir_filter filter_for(std::uint32_t from, std::uint32_t to)
{
    return to < from ? STBIR_FILTER_BOX : STBIR_FILTER_TRIANGLE;
}

// stb_image_resize adds up its working buffers, some 16 to 32 bytes per pixel of a source side,
// in a 32-bit total, and takes sides and strides as int; sides up to 2^24 keep all of them far
// from wrapping.
constexpr std::uint32_t max_resizable_side = 1u << 24;

bool fits_resizer(Size size)
{
    return size.width <= max_resizable_side && size.height <= max_resizable_side;
}

std::optional<RgbaImage> resized(Size from, std::span<const std::uint8_t> rgba, Size to)
{
    if (!fits_resizer(from))
        return std::nullopt;
    RgbaImage image{to.width, to.height, {}};
    try {
        image.pixels.resize(*rgba_size(to.width, to.height));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    const int done =
        stbir_resize(rgba.data(), static_cast<int>(from.width), static_cast<int>(from.height),
                     static_cast<int>(from.width * bytes_per_pixel), image.pixels.data(), static_cast<int>(to.width),
                     static_cast<int>(to.height), static_cast<int>(to.width * bytes_per_pixel), STBIR_TYPE_UINT8, 4,
                     STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, filter_for(from.width, to.width),
                     filter_for(from.height, to.height), STBIR_COLORSPACE_LINEAR, nullptr);
    if (!done)
        return std::nullopt;
    return image;
}

} // namespace

std::string rgba_hash(std::span<const std::uint8_t> rgba)
{
    return util::bytes_hash(rgba);
}

std::expected<std::vector<std::uint8_t>, EncodeError> rgba_to_png(std::uint32_t width, std::uint32_t height,
                                                                  std::span<const std::uint8_t> rgba,
                                                                  std::uint64_t max_bytes)
{
    const std::optional<std::uint64_t> size = usable_size(width, height, rgba);
    if (!size)
        return std::unexpected(EncodeError::Unusable);
    return internal::encode({width, height, rgba.first(*size)}, max_bytes);
}

std::optional<std::vector<std::uint8_t>> rgba_to_thumb_png(std::uint32_t width, std::uint32_t height,
                                                           std::span<const std::uint8_t> rgba)
{
    if (!usable_size(width, height, rgba))
        return std::nullopt;
    const std::optional<Size> target = thumb_size(width, height);
    if (!target)
        return std::nullopt;
    const std::optional<RgbaImage> thumb = resized({width, height}, rgba, *target);
    if (!thumb)
        return std::nullopt;
    return encode_png(*thumb);
}

platform::PngCodec png_codec()
{
    return platform::PngCodec{
        .decode = [](std::span<const std::uint8_t> png) -> std::optional<platform::Image> {
            std::optional<RgbaImage> decoded = png_to_rgba(png);
            if (!decoded)
                return std::nullopt;
            return platform::Image{decoded->width, decoded->height, std::move(decoded->pixels)};
        },
        .encode = [](const platform::Image& image) -> std::optional<std::vector<std::uint8_t>> {
            auto png = rgba_to_png(image.width, image.height, image.rgba);
            if (!png)
                return std::nullopt;
            return std::move(*png);
        },
        .header_fits = png_header_fits,
        .header_bytes = png_header_bytes,
    };
}

} // namespace talvine::media
