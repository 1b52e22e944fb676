// The synthetic paste chord with the XTest extension, which is also what "accessibility trusted"
// means on X11: any client may send keys once the server offers XTest.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/input.h"
#include "util/clock.h"

namespace talvine::platform::linux_desktop {

// The paste chord is Shift+Insert, which GTK and Qt applications take as "paste the clipboard"
// and terminals as "paste the selection" (Control+V types ^V there), each key found by the symbol
// it types in the current keyboard map. A chord waits until the user has let go of every key: a
// held hotkey keeps the keyboard grabbed by whoever grabbed it, so the chord would go there
// instead of to the focused window, and held modifiers would join the chord. Thread-safe.
class XTestInput final : public KeyChords, public Accessibility {
public:
    // display_name: the X display, $DISPLAY when none. A server without XTest is no failure here:
    // the chord then fails and is_trusted() is false. The wait for the keys to be let go is
    // measured on clock, which must outlive the object.
    [[nodiscard]] static std::expected<std::unique_ptr<XTestInput>, std::string> create(
        const std::optional<std::string>& display_name, util::Clock& clock);
    ~XTestInput() override;
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    [[nodiscard]] std::expected<void, std::string> paste_chord() override;
    [[nodiscard]] bool keys_down() override;

    [[nodiscard]] bool is_trusted() override;
    // X11 has no settings page for this permission, so there is nothing to open.
    void open_settings() override;

private:
    struct Connection;

    XTestInput(std::unique_ptr<Connection> connection, bool has_xtest, util::Clock& clock);

    [[nodiscard]] bool wait_until_keys_are_up();

    std::mutex m_mutex;
    const std::unique_ptr<Connection> m_connection;
    const bool m_has_xtest;
    util::Clock& m_clock;
};

} // namespace talvine::platform::linux_desktop
