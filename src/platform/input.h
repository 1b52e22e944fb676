// The synthetic paste chord into the focused application, and the permission it needs.
#pragma once

#include <expected>
#include <string>

namespace talvine::platform {

class KeyChords {
public:
    virtual ~KeyChords() = default;
    // Pastes what the pasteboard holds for a paste: the clipboard, or the selection in the
    // applications whose paste chord takes that (terminals).
    [[nodiscard]] virtual std::expected<void, std::string> paste_chord() = 0;
    // Whether the user holds any key down now: a chord posted meanwhile would join their keys,
    // and a hotkey's grab would take it from the focused application.
    [[nodiscard]] virtual bool keys_down() = 0;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    [[nodiscard]] virtual bool is_trusted() = 0;
    // Opens the system page where the permission is granted; a failure to start it is ignored.
    virtual void open_settings() = 0;
};

} // namespace talvine::platform
