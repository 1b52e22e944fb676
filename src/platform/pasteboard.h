// The general pasteboard (text, images) and the user's selection, every failure a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "config/context.h"

namespace talvine::platform {

using Image = config::RgbaImage;

// The PNG codec images cross to and from other programs through. The OS layer has none of its own:
// the application gives its one codec, with that codec's bounds.
struct PngCodec {
    // None for bytes that are no whole PNG within the codec's bounds.
    std::function<std::optional<Image>(std::span<const std::uint8_t> png)> decode;
    // None when the image cannot be a PNG.
    std::function<std::optional<std::vector<std::uint8_t>>(const Image& image)> encode;
    // Whether a file beginning with its first header_bytes bytes can be a PNG the decoder takes,
    // so a transfer can be given up before the rest of it arrives.
    std::function<bool(std::span<const std::uint8_t> head)> header_fits;
    std::size_t header_bytes = 0;
};

// Why the clipboard could not be read. Failed: the read itself did not work (its owner did not
// answer in time, say), and asking again may. Refused: what the clipboard holds is nothing the
// program takes (an image that is no whole PNG or is over the decoder's bounds, a transfer over
// its cap or one that does not end), and stays so until the change count moves.
enum class ReadErrorKind { Failed, Refused };

struct ReadError {
    ReadErrorKind kind = ReadErrorKind::Failed;
    std::string message;

    [[nodiscard]] const std::string& text() const { return message; }
};

// What the clipboard's owner says of its text. Password managers mark the passwords they copy as
// Secret, so that clipboard histories leave them out.
enum class TextMark { Plain, Secret };

struct ClipboardText {
    std::string text;
    TextMark mark = TextMark::Plain;
};

// What a synthetic paste puts in the selection beside the clipboard; nothing gives up a
// selection of ours.
using SelectionContent = std::variant<std::monostate, std::string, Image>;

class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // The clipboard.
    [[nodiscard]] virtual std::expected<std::optional<ClipboardText>, ReadError> read_text() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
    [[nodiscard]] virtual std::expected<std::optional<Image>, ReadError> read_image() = 0;
    [[nodiscard]] virtual std::expected<void, std::string> write_image(const Image& image) = 0;
    // Moves whenever the clipboard changes, by anyone's write, ours too. While it stays, reading
    // the clipboard again would find what the last read found, so a poller need not read.
    [[nodiscard]] virtual std::uint64_t change_count() = 0;

    // The text the user has selected in any application, asked of that application directly: no
    // keystrokes, the clipboard untouched; with what its owner says of it, as for the clipboard.
    // None when nothing is selected.
    [[nodiscard]] virtual std::expected<std::optional<ClipboardText>, std::string> read_selection() = 0;
    // The paste chord of some applications (terminals) inserts the selection, not the clipboard.
    [[nodiscard]] virtual std::expected<void, std::string> write_selection(const SelectionContent& content) = 0;

    // Called once as the program ends: the clipboard content we own goes to a clipboard manager,
    // when one runs, so that quitting does not empty the user's clipboard. Bounded in time.
    virtual void hand_over_at_exit() = 0;
};

} // namespace talvine::platform
