// What the module's two files share beyond its header.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "media/media.h"

namespace talvine::media::internal {

// RGBA pixels where they already lie, not copied.
struct RgbaView {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> pixels;
};

// The pixels as a PNG; TooLarge as soon as it passes max_bytes, Unusable when the encoder fails
// (a side of 0, or pixel bytes other than width × 4 × height).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EncodeError> encode(RgbaView image, std::uint64_t max_bytes);

} // namespace talvine::media::internal
