// Global shortcuts with press and release events.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace talvine::platform {

namespace modifier {
inline constexpr std::uint32_t shift = 1u << 0;
inline constexpr std::uint32_t control = 1u << 1;
inline constexpr std::uint32_t alt = 1u << 2;
inline constexpr std::uint32_t super = 1u << 3;
} // namespace modifier

// A chord: modifier bits and a physical key named by its W3C UI Events code ("KeyD").
struct Shortcut {
    std::uint32_t modifiers = 0;
    std::string code;
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// "control+alt+KeyD": modifiers in a fixed order, then the key code; for journals and error texts.
[[nodiscard]] std::string shortcut_text(const Shortcut& shortcut);

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
public:
    using Handler = std::function<void(const Shortcut&, ShortcutState)>;
    virtual ~GlobalShortcuts() = default;
    // The handler runs on the main thread for every press and release of a registered chord.
    virtual void set_handler(Handler handler) = 0;
    // Both may wait for the OS, so neither is called on the main thread.
    [[nodiscard]] virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut) = 0;
};

} // namespace talvine::platform
