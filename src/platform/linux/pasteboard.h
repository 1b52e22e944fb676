// The pasteboard on the X11 CLIPBOARD selection, and the user's selection on PRIMARY: text as
// UTF8_STRING (and STRING for older clients), images as image/png.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/pasteboard.h"
#include "util/clock.h"

namespace talvine::platform::linux_desktop {

// Owning an X selection means answering other clients' requests for as long as we own it, so the
// pasteboard has its own display connection, a hidden window and a thread that serves both our
// reads and the requests of others (TARGETS, MULTIPLE, and INCR transfers for data above 64 KiB).
// Callable from any thread; every call gives up with an error when the X side does not answer in
// time. The change count follows XFixes' selection events, so an unchanged clipboard is known
// without asking its owner. What we copied is lost when the pasteboard is destroyed, unless
// hand_over_at_exit() gave it to a clipboard manager.
class X11Pasteboard final : public Pasteboard {
public:
    // display_name: the X display, $DISPLAY when none. Waits are measured on clock, which must
    // outlive the pasteboard. Images cross as PNG through png.
    [[nodiscard]] static std::expected<std::unique_ptr<X11Pasteboard>, std::string> create(
        const std::optional<std::string>& display_name, util::Clock& clock, PngCodec png);
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    // Text that is not valid UTF-8 comes back with U+FFFD in place of each ill-formed sequence,
    // and marked Secret when its owner offers x-kde-passwordManagerHint as "secret". A transfer
    // past its cap (64 MiB of text, 128 MiB of image) or longer than 30 s is given up as Refused
    // with one console line, and so is an image/png whose header is over the decoder's bounds.
    [[nodiscard]] std::expected<std::optional<ClipboardText>, ReadError> read_text() override;
    [[nodiscard]] std::expected<void, std::string> write_text(const std::string& text) override;
    // Another program's PNG goes through the codec's decoder; one it does not take is Refused.
    [[nodiscard]] std::expected<std::optional<Image>, ReadError> read_image() override;
    [[nodiscard]] std::expected<void, std::string> write_image(const Image& image) override;
    // Without XFixes it moves at every call, so a poller reads every time.
    [[nodiscard]] std::uint64_t change_count() override;

    [[nodiscard]] std::expected<std::optional<ClipboardText>, std::string> read_selection() override;
    [[nodiscard]] std::expected<void, std::string> write_selection(const SelectionContent& content) override;

    // Asks the clipboard manager (the owner of CLIPBOARD_MANAGER) to copy the clipboard when we
    // own it, and waits up to 3 s for it; a failure is one console line.
    void hand_over_at_exit() override;

    enum class Which { Clipboard, Primary };

private:
    class Core;

    [[nodiscard]] std::expected<std::optional<ClipboardText>, ReadError> read_text_of(Which which);

    X11Pasteboard(std::unique_ptr<Core> core, util::Clock& clock, PngCodec png);

    util::Clock& m_clock;
    const PngCodec m_png;
    std::unique_ptr<Core> m_core;
};

} // namespace talvine::platform::linux_desktop
