// The window shell on GTK 3 and WebKitGTK 4.1: a webview window per window description, pages
// from the built-in assets through the talvine:// scheme, commands from pages through a script
// message handler with reply, events into pages by evaluating script, an AppIndicator tray, and
// the GLib main loop.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.h"

namespace talvine::util {
class Clock;
}

namespace talvine::platform::linux_desktop {

namespace x11 {
class UserTime;
}

// The thread that creates the shell is its main thread: run() must be called there, and every
// GTK call the shell makes happens there. Every other call may come from any thread; window
// operations from another thread wait for the main thread to carry them out (and fail once its
// loop has ended).
//
// Pages run only from the talvine:// scheme: navigation anywhere else is refused, and a command
// from a page of any other origin is refused. The program's own commands go to the command
// handler; of the shell's own ("plugin:..."), a page may use the event subscription alone.
//
// The pages share one web process. When it ends unexpectedly (it crashed, or was killed), every
// page loads again in a new one and reads its state as at start, and one console line says why
// it ended; its third end within a minute is said once, and the pages are left as they are.
class GtkShell final : public Shell {
public:
    // A page's hold of the keyboard (a combo capture) ends after this long without a key press,
    // as it does when the page's web process ends, its window hides or the focus moves elsewhere.
    static constexpr std::chrono::seconds keyboard_quiet_limit{10};

    // The scheme and host the pages are served from.
    static constexpr const char* scheme = "talvine";
    static constexpr const char* origin = "talvine://localhost";

    // read_signature_key makes the updater's signature check; clock times the web process's ends.
    // display_name: the X display,
    // $DISPLAY when none. user_input, when given, tells the time of input GDK does not see (hotkey
    // presses), which windows are shown and focused with. Fails when GTK cannot open it, and for a
    // second shell in one process.
    [[nodiscard]] static std::expected<std::shared_ptr<GtkShell>, std::string> create(
        SignatureKeyReader read_signature_key, util::Clock& clock,
        const std::optional<std::string>& display_name = std::nullopt,
        std::shared_ptr<const x11::UserTime> user_input = nullptr);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Creates the windows (realised but hidden unless visible, each loading its page), turns on
    // the plugins, runs the setup step and then the main loop until exit() or restart(), and then
    // the end step. A restart then replaces the process with a new start of the same program and
    // arguments. A shell runs once.
    [[nodiscard]] std::expected<int, ShellError> run(AppSpec spec, const AppHandle& app) override;
    ManagedState& state() override;
    // $XDG_DATA_HOME (else ~/.local/share) joined with the configured identifier.
    [[nodiscard]] std::expected<std::filesystem::path, ShellError> app_data_dir() override;
    // Windows already stay out of the taskbar; there is no application menu to hide.
    void set_background_only() override;

    [[nodiscard]] bool has_window(std::string_view label) override;
    // A window described without focus is shown without taking the focus.
    [[nodiscard]] std::expected<void, ShellError> show_window(std::string_view label) override;
    [[nodiscard]] std::expected<void, ShellError> hide_window(std::string_view label) override;
    [[nodiscard]] std::expected<void, ShellError> focus_window(std::string_view label) override;
    [[nodiscard]] std::expected<bool, ShellError> is_visible(std::string_view label) override;
    [[nodiscard]] std::expected<Rect, ShellError> window_rect(std::string_view label) override;
    [[nodiscard]] std::expected<void, ShellError> set_window_position(std::string_view label,
                                                                      PhysicalPosition position) override;
    [[nodiscard]] std::expected<void, ShellError> set_window_size(std::string_view label, PhysicalSize size) override;
    [[nodiscard]] std::expected<double, ShellError> scale_factor(std::string_view label) override;
    std::optional<Monitor> primary_monitor() override;

    [[nodiscard]] std::expected<void, ShellError> create_tray(TrayIconSpec spec) override;
    [[nodiscard]] std::expected<void, ShellError> set_tray_menu(std::string_view tray_id, Menu menu) override;
    [[nodiscard]] bool has_tray(std::string_view tray_id) override;
    // Always none: an AppIndicator never says where its icon is.
    std::optional<Rect> tray_rect(std::string_view tray_id) override;

    // Delivered to the pages' subscriptions in the order emitted; a page that subscribed later
    // does not get earlier events.
    [[nodiscard]] std::expected<void, ShellError> emit(std::string_view event,
                                                       const nlohmann::ordered_json& payload) override;
    // The HTTPS updater of the configuration's "updater" settings, made on first use.
    [[nodiscard]] std::expected<std::shared_ptr<Updater>, std::string> updater() override;

    void run_on_main(std::function<void()> job) override;
    [[nodiscard]] bool on_main_thread() const override;
    void exit(int status) override;
    void restart() override;

    // For the panels: keeps the window above the others and calls on_lost on the main thread each
    // time it loses the keyboard focus.
    [[nodiscard]] std::expected<void, ShellError> make_floating(std::string_view label, std::function<void()> on_lost);

private:
    class Core;

    explicit GtkShell(std::unique_ptr<Core> core);

    std::unique_ptr<Core> m_core;
};

} // namespace talvine::platform::linux_desktop
