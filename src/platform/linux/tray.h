// The shell's tray icon: a StatusNotifier item through libayatana-appindicator3, with a GTK menu.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/context.h"
#include "platform/shell.h"

namespace talvine::platform::linux_desktop::tray {

// Main thread only. The indicator shows an icon by file name, so the image is written as a PNG
// into a directory of its own under the user's runtime directory, removed with the indicator.
class Indicator {
public:
    using OnItem = std::function<void(const std::string& item_id)>;

    // A template is a dark glyph on transparency that a menu bar would tint. A tray does not, so
    // it gets the glyph as it is on light panels and in white on dark ones, picked again when the
    // GTK theme changes.
    enum class IconKind { Picture, Template };

    [[nodiscard]] static std::expected<std::unique_ptr<Indicator>, std::string> create(const std::string& id,
                                                                                       const config::RgbaImage& icon,
                                                                                       IconKind kind, const Menu& menu,
                                                                                       OnItem on_item);
    ~Indicator();
    Indicator(const Indicator&) = delete;
    Indicator& operator=(const Indicator&) = delete;

    // Replaces the whole menu.
    void set_menu(const Menu& menu);

private:
    struct State;

    explicit Indicator(std::unique_ptr<State> state);

    std::unique_ptr<State> m_state;
};

} // namespace talvine::platform::linux_desktop::tray
