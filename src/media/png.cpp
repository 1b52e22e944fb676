// PNG encoding and decoding with libspng. Decoding refuses, before allocating the pixels, an image
// whose header promises more pixels than max_decoded_pixels or more than its bytes could inflate
// to, so a hostile or truncated file never costs a huge allocation.
#include "media/media.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <spng.h>

#include "media/internal.h"

namespace talvine::media {

namespace {

using Context = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// Deflate inflates at most 1032 bytes from one, and a PNG pixel takes at least one bit of the
// inflated stream, so a file cannot hold more RGBA bytes than this many times its own size.
constexpr std::uint64_t max_rgba_bytes_per_file_byte = 1032 * 8 * 4;

// Ancillary chunks (text, colour profiles) that spng keeps may use this much memory at most.
constexpr std::size_t chunk_cache_limit = 8 << 20;

Context new_context(int flags)
{
    return Context(spng_ctx_new(flags), spng_ctx_free);
}

struct Output {
    std::vector<std::uint8_t> bytes;
    std::uint64_t max_bytes;
    bool too_large = false;
};

// spng writes the PNG through this in pieces; a failed append stops the encoder.
int append_to_buffer(spng_ctx*, void* user, void* bytes, std::size_t length)
{
    auto& out = *static_cast<Output*>(user);
    if (length > out.max_bytes - out.bytes.size()) {
        out.too_large = true;
        return SPNG_IO_ERROR;
    }
    const auto* first = static_cast<const std::uint8_t*>(bytes);
    const std::size_t needed = out.bytes.size() + length;
    try {
        // Grown by doubling as usual, but never past the limit.
        if (needed > out.bytes.capacity())
            out.bytes.reserve(std::min<std::uint64_t>(out.max_bytes, std::max(needed, 2 * out.bytes.capacity())));
        out.bytes.insert(out.bytes.end(), first, first + length);
    } catch (const std::bad_alloc&) {
        return SPNG_IO_ERROR;
    }
    return 0;
}

bool within_pixel_bound(const spng_ihdr& header, std::uint64_t max_pixels)
{
    return std::uint64_t{header.width} * header.height <= max_pixels;
}

bool fits_limits(const spng_ihdr& header, std::size_t file_size, std::uint64_t max_pixels)
{
    const std::uint64_t pixels = std::uint64_t{header.width} * header.height;
    return within_pixel_bound(header, max_pixels) && pixels * 4 <= file_size * max_rgba_bytes_per_file_byte;
}

// The decoder over the bytes, with spng's limits on what ancillary chunks may take.
Context decoder_of(std::span<const std::uint8_t> bytes)
{
    Context context = new_context(0);
    if (!context)
        return context;
    if (spng_set_chunk_limits(context.get(), bytes.size(), chunk_cache_limit) != 0 ||
        spng_set_png_buffer(context.get(), bytes.data(), bytes.size()) != 0)
        return Context(nullptr, spng_ctx_free);
    return context;
}

} // namespace

namespace internal {

std::expected<std::vector<std::uint8_t>, EncodeError> encode(RgbaView image, std::uint64_t max_bytes)
{
    const Context context = new_context(SPNG_CTX_ENCODER);
    if (!context)
        return std::unexpected(EncodeError::Unusable);
    Output out{.bytes = {}, .max_bytes = max_bytes};
    spng_ihdr header{};
    header.width = image.width;
    header.height = image.height;
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    if (spng_set_png_stream(context.get(), append_to_buffer, &out) != 0 || spng_set_ihdr(context.get(), &header) != 0)
        return std::unexpected(EncodeError::Unusable);
    if (spng_encode_image(context.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG,
                          SPNG_ENCODE_FINALIZE) != 0)
        return std::unexpected(out.too_large ? EncodeError::TooLarge : EncodeError::Unusable);
    return std::move(out.bytes);
}

} // namespace internal

std::optional<std::vector<std::uint8_t>> encode_png(const RgbaImage& image)
{
    auto png = internal::encode({image.width, image.height, image.pixels}, std::numeric_limits<std::uint64_t>::max());
    if (!png)
        return std::nullopt;
    return std::move(*png);
}

bool png_header_fits(std::span<const std::uint8_t> head)
{
    if (head.size() < png_header_bytes)
        return false;
    const Context context = decoder_of(head.first(png_header_bytes));
    spng_ihdr header{};
    return context && spng_get_ihdr(context.get(), &header) == 0 && within_pixel_bound(header, max_decoded_pixels);
}

std::optional<RgbaImage> png_to_rgba(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels)
{
    const Context context = decoder_of(bytes);
    if (!context)
        return std::nullopt;
    spng_ihdr header{};
    if (spng_get_ihdr(context.get(), &header) != 0 || !fits_limits(header, bytes.size(), max_pixels))
        return std::nullopt;
    std::size_t size = 0;
    if (spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &size) != 0)
        return std::nullopt;
    RgbaImage image{header.width, header.height, {}};
    try {
        image.pixels.resize(size);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (spng_decode_image(context.get(), image.pixels.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
        return std::nullopt;
    // The pixels can be whole while the file is cut short after them; read on to its end marker.
    if (spng_decode_chunks(context.get()) != 0)
        return std::nullopt;
    return image;
}

} // namespace talvine::media
