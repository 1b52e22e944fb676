// The general pasteboard: text and images, every failure a value.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "config/context.h"

namespace talvine::platform {

using Image = config::RgbaImage;

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual std::expected<std::optional<std::string>, std::string> read_text() = 0;
    virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
    virtual std::expected<std::optional<Image>, std::string> read_image() = 0;
    virtual std::expected<void, std::string> write_image(const Image& image) = 0;
};

} // namespace talvine::platform
