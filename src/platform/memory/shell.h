// The in-memory window shell: stateful windows and trays, a real event loop on the thread that
// calls run(), and helpers through which a test plays the pages, the tray and the user.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <thread>

#include "platform/memory/journal.h"
#include "platform/shell.h"

namespace talvine::platform::memory {

struct EmittedEvent {
    std::string event;
    nlohmann::ordered_json payload;
};

// A window as the shell holds it. Positions and sizes are physical pixels.
struct WindowState {
    bool visible = false;
    bool focused = false;
    Rect rect;
    double scale_factor = 1.0;
};

// Thread-safe; every call may come from any thread. Calls are recorded as "shell.<method>"
// (create_window, plugin, setup, show_window, emit, exit, ...); run() itself, state(),
// run_on_main() and on_main_thread() are not, as they carry no OS effect of their own.
// The web backend builds on it: run() and emit() may be extended.
class MemoryShell : public Shell {
public:
    // What run() answers after restart(): no exit() status is this low.
    static constexpr int restart_status = std::numeric_limits<int>::min();

    // The primary monitor until set_primary_monitor() says otherwise: a 2880x1800 panel at
    // scale 2. Windows take the primary monitor's scale factor when created (1.0 without one).
    static constexpr Monitor default_monitor{Rect{{0, 0}, {2880, 1800}}, 2.0};

    MemoryShell(std::shared_ptr<Journal> journal, std::filesystem::path data_dir, std::shared_ptr<Updater> updater);

    // Creates the windows with create=true, hidden unless visible=true, turns on the plugins, runs
    // the setup step and then the loop: posted jobs in order on this thread until exit() or
    // restart(). After the loop has ended, queued and newly posted jobs are dropped unrun, and the
    // end step runs; after a restart, "shell.relaunch" then marks where a real shell would start
    // the program again. A shell runs once; a second run() is an error.
    [[nodiscard]] std::expected<int, ShellError> run(AppSpec startup, const AppHandle& app) override;
    ManagedState& state() override;
    [[nodiscard]] std::expected<std::filesystem::path, ShellError> app_data_dir() override;
    void set_background_only() override;

    [[nodiscard]] bool has_window(std::string_view label) override;
    [[nodiscard]] std::expected<void, ShellError> show_window(std::string_view label) override;
    // Hiding a window also takes its focus.
    [[nodiscard]] std::expected<void, ShellError> hide_window(std::string_view label) override;
    // Focus moves to this window alone; it does not show a hidden one.
    [[nodiscard]] std::expected<void, ShellError> focus_window(std::string_view label) override;
    [[nodiscard]] std::expected<bool, ShellError> is_visible(std::string_view label) override;
    [[nodiscard]] std::expected<Rect, ShellError> window_rect(std::string_view label) override;
    [[nodiscard]] std::expected<void, ShellError> set_window_position(std::string_view label,
                                                                      PhysicalPosition position) override;
    [[nodiscard]] std::expected<void, ShellError> set_window_size(std::string_view label, PhysicalSize size) override;
    [[nodiscard]] std::expected<double, ShellError> scale_factor(std::string_view label) override;
    std::optional<Monitor> primary_monitor() override;

    // A second tray with the same id is an error.
    [[nodiscard]] std::expected<void, ShellError> create_tray(TrayIconSpec tray) override;
    [[nodiscard]] std::expected<void, ShellError> set_tray_menu(std::string_view tray_id, Menu menu) override;
    [[nodiscard]] bool has_tray(std::string_view tray_id) override;
    // None until set_tray_rect(), as on Linux, where the tray reports no position.
    std::optional<Rect> tray_rect(std::string_view tray_id) override;

    [[nodiscard]] std::expected<void, ShellError> emit(std::string_view event,
                                                       const nlohmann::ordered_json& payload) override;
    [[nodiscard]] std::expected<std::shared_ptr<Updater>, std::string> updater() override;

    void run_on_main(std::function<void()> job) override;
    [[nodiscard]] bool on_main_thread() const override;
    // The first exit() or restart() sets the status; the loop ends after the job running now.
    void exit(int status) override;
    void restart() override;

    // Test-facing helpers; none of them is recorded.

    // Plays a page invoking a command: the installed handler runs on the main thread, a handler
    // that does not serve it is answered "Command <name> not found". Waits up to real_timeout for
    // the answer, which may come later from any thread; none when it does not come (or the
    // responder is dropped unanswered, or the loop ends first).
    std::optional<Answer> invoke(std::string window, std::string command, const nlohmann::json& args,
                                 std::chrono::milliseconds real_timeout);
    // The same with the payload as sent: JSON text written by the test (numbers as lexemes such
    // as 10.0 or 1e2) or raw bytes.
    std::optional<Answer> invoke_payload(std::string window, std::string command, Payload args,
                                         std::chrono::milliseconds real_timeout);
    // Plays a click on the enabled tray menu item with that id: posts the tray's on_menu_event to
    // the main thread. False when no tray has such an item.
    bool click_tray_item(std::string id);
    // True once the loop runs after setup; false on timeout or when run() ended before its loop.
    bool wait_until_running(std::chrono::milliseconds real_timeout);
    [[nodiscard]] std::vector<EmittedEvent> emitted() const;
    // Forgets the events emitted so far, so a long run keeps no record of them.
    void clear_emitted();

    [[nodiscard]] std::optional<WindowState> window(std::string_view label) const;
    // Plays the user showing or closing the window. False for an unknown label.
    bool set_window_visible(std::string_view label, bool visible);
    // Plays the window moving to a monitor of another scale: its logical size stays, its
    // physical size follows. False for an unknown label or a factor that is not positive.
    bool set_scale_factor(std::string_view label, double factor);
    void set_primary_monitor(std::optional<Monitor> monitor);
    // False for an unknown tray.
    bool set_tray_rect(std::string_view tray_id, std::optional<Rect> rect);
    [[nodiscard]] std::optional<TrayIconSpec> tray(std::string_view tray_id) const;

private:
    enum class Phase { Idle, Starting, Running, Ended };

    struct Tray {
        TrayIconSpec settings;
        std::optional<Rect> rect;
    };

    [[nodiscard]] std::expected<void, ShellError> enter(std::string call, std::string_view detail);
    [[nodiscard]] std::expected<void, ShellError> start(const AppSpec& startup, const AppHandle& app);
    void create_window(const config::WindowSpec& described);
    int loop();
    void end();
    [[nodiscard]] std::expected<WindowState*, ShellError> find_window(std::string_view label);
    std::pair<CommandHandler, AppHandle> command_handler() const;
    AppHandle running_app() const;

    const std::shared_ptr<Journal> m_journal;
    const std::filesystem::path m_data_dir;
    const std::shared_ptr<Updater> m_updater;
    ManagedState m_state;
    std::atomic<std::thread::id> m_main_thread;

    mutable std::mutex m_mutex;
    // Signals a posted job, exit, and every change of phase.
    std::condition_variable m_changed;
    Phase m_phase = Phase::Idle;
    bool m_reached_loop = false;
    std::optional<int> m_exit_status;
    std::deque<std::function<void()>> m_jobs;
    // Held only while run() runs, so the shell does not keep the platform that owns it alive.
    AppHandle m_app;
    CommandHandler m_commands;
    std::map<std::string, WindowState, std::less<>> m_windows;
    std::optional<Monitor> m_monitor = default_monitor;
    std::vector<Tray> m_trays;
    std::vector<EmittedEvent> m_emitted;
};

} // namespace talvine::platform::memory
