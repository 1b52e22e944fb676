// Floating panels: a window kept above others that hides when it loses key status.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace talvine::platform {

class Panels {
public:
    virtual ~Panels() = default;
    // Turns the window into a floating panel; on_resign_key runs (on the main thread) each time it
    // stops being the key window.
    [[nodiscard]] virtual std::expected<void, std::string> make_panel(std::string_view label,
                                                                      std::function<void()> on_resign_key) = 0;
    [[nodiscard]] virtual bool is_panel(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> order_out(std::string_view label) = 0;
};

} // namespace talvine::platform
