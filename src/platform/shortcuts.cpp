// The text form of a chord, shared by every backend.
#include "platform/shortcuts.h"

#include <string_view>
#include <utility>

namespace talvine::platform {

// Tests the modifier bits in the table's order, so equal chords give equal text: control and shift
// with KeyD give "shift+control+KeyD", and no modifier at all gives plain "KeyD".
std::string shortcut_text(const Shortcut& shortcut)
{
    static constexpr std::pair<std::uint32_t, std::string_view> names[] = {
        {modifier::shift, "shift"},
        {modifier::control, "control"},
        {modifier::alt, "alt"},
        {modifier::super, "super"},
    };
    std::string text;
    for (const auto& [bit, name] : names) {
        if (shortcut.modifiers & bit) {
            text += name;
            text += '+';
        }
    }
    return text + shortcut.code;
}

} // namespace talvine::platform
