// The window shell: windows built from the configuration, the page protocol, commands from pages
// and events to them, managed state, the tray, run-on-main and the event loop.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/context.h"
#include "config/permissions.h"
#include "platform/geometry.h"
#include "platform/update_package.h"

namespace talvine::platform {

struct Platform;
using AppHandle = std::shared_ptr<const Platform>;

struct ShellError {
    std::string message;

    [[nodiscard]] const std::string& text() const { return message; }
};

// What a page receives for one command: a JSON value, or a rejection carrying a text.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// The one-shot answer channel of a command. It may answer later, from any thread; only the first
// answer counts.
class Responder {
public:
    using Deliver = std::function<void(Answer)>;

    Responder() = default;
    explicit Responder(Deliver deliver);

    void resolve(nlohmann::ordered_json value);
    void reject(std::string text);
    void answer(Answer answer);
    [[nodiscard]] bool answered() const;

private:
    struct Slot {
        std::mutex mutex;
        Deliver deliver;
    };
    std::shared_ptr<Slot> m_slot;
};

// The arguments of a command as the page sent them. JSON stays text until the handler reads it,
// so a reader sees each number as written (10.0 and 1e2 are no integers); a page may also send
// raw bytes instead.
struct JsonPayload {
    std::string text = "{}";
};
struct BytesPayload {
    std::vector<std::uint8_t> bytes;
};
using Payload = std::variant<JsonPayload, BytesPayload>;

// The bridges send a page's raw bytes as the message's list `bytes` (the message channels carry
// no typed arrays); none when the message holds no such list.
[[nodiscard]] std::optional<BytesPayload> sent_bytes(const nlohmann::json& message);

// One command invoked by a page.
struct Invocation {
    std::string window;
    std::string command;
    Payload args;
    Responder responder;
    AppHandle app;
};

// Answers whether it served the command; when it did not, the shell rejects the call with
// "Command {} not found".
using CommandHandler = std::function<bool(Invocation&&)>;

using SetupStep = std::function<std::expected<void, std::string>(const AppHandle&)>;

// A service the shell turns on before the setup step, in the order given.
struct Plugin {
    std::string name;
    std::function<std::expected<void, std::string>(const AppHandle&)> init;
};

struct AppSpec {
    CommandHandler commands;
    std::vector<Plugin> plugins;
    SetupStep setup;
    // The program's clean exit: run once on the main thread after the loop has ended, before run()
    // answers or a restart replaces the process.
    std::function<void()> at_end{};
    config::GeneratedContext context;
};

// Shared objects looked up by type, each stored once.
class ManagedState {
public:
    // Returns false (and keeps the first) when a value of that type is already managed.
    template <class T>
    bool manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_mutex);
        return m_values.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    [[nodiscard]] std::shared_ptr<T> get() const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_values.find(std::type_index(typeid(T)));
        if (found == m_values.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};
struct MenuSeparator {};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;
struct Menu {
    std::vector<MenuEntry> entries;
};

struct TrayIconSpec {
    std::string id;
    config::RgbaImage icon;
    bool icon_as_template = false;
    Menu menu;
    bool menu_on_left_click = true;
    std::function<void(const AppHandle&, const std::string& item_id)> on_menu_event;
};

// Found update as the updater reports it.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::string download_url;
    std::string signature;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The updater built from the configuration's "updater" settings.
class Updater {
public:
    virtual ~Updater() = default;
    [[nodiscard]] virtual std::expected<std::optional<Release>, std::string> check() = 0;
    // Into the data directory, at most max_update_package_bytes; nothing is left of a failed one.
    [[nodiscard]] virtual std::expected<UpdatePackage, std::string> download(const Release& release) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> verify(const UpdatePackage& package,
                                                                  const std::string& signature) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> install(const UpdatePackage& package) = 0;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Creates the configured windows, turns on the plugins in order, calls the setup step
    // once, then runs the event loop on the calling thread until exit() or restart(), and then the
    // end step. Answers the exit status; an error when the setup step or the loop failed.
    [[nodiscard]] virtual std::expected<int, ShellError> run(AppSpec spec, const AppHandle& app) = 0;

    virtual ManagedState& state() = 0;

    // The per-user data directory joined with the application identifier.
    [[nodiscard]] virtual std::expected<std::filesystem::path, ShellError> app_data_dir() = 0;

    // No Dock icon or application menu; nothing to do on desktops without them.
    virtual void set_background_only() = 0;

    [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, ShellError> show_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, ShellError> hide_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, ShellError> focus_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<bool, ShellError> is_visible(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<Rect, ShellError> window_rect(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, ShellError> set_window_position(std::string_view label,
                                                                              PhysicalPosition) = 0;
    [[nodiscard]] virtual std::expected<void, ShellError> set_window_size(std::string_view label, PhysicalSize) = 0;
    [[nodiscard]] virtual std::expected<double, ShellError> scale_factor(std::string_view label) = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;

    [[nodiscard]] virtual std::expected<void, ShellError> create_tray(TrayIconSpec spec) = 0;
    [[nodiscard]] virtual std::expected<void, ShellError> set_tray_menu(std::string_view tray_id, Menu menu) = 0;
    [[nodiscard]] virtual bool has_tray(std::string_view tray_id) = 0;
    // Unknown where the desktop does not report where the icon is.
    virtual std::optional<Rect> tray_rect(std::string_view tray_id) = 0;

    // Broadcasts to every window. Event names are letters, digits, '-', '/', ':' and '_'.
    // The application's own names are in platform/events.h.
    [[nodiscard]] virtual std::expected<void, ShellError> emit(std::string_view event,
                                                               const nlohmann::ordered_json& payload) = 0;

    [[nodiscard]] virtual std::expected<std::shared_ptr<Updater>, std::string> updater() = 0;

    virtual void run_on_main(std::function<void()> job) = 0;
    [[nodiscard]] virtual bool on_main_thread() const = 0;
    virtual void exit(int status) = 0;
    virtual void restart() = 0;
};

// Runs job on the main thread and waits for it; inline when already there.
void run_on_main_sync(Shell& shell, const std::function<void()>& job);

[[nodiscard]] bool valid_event_name(std::string_view name);

// The event subscriptions of one page: handler ids by event name.
class PageSubscriptions {
public:
    // plugin:event|listen with {event, handler} answers the handler id; plugin:event|unlisten with
    // {event, eventId} answers null. Rejections name the bad argument.
    [[nodiscard]] Answer listen(const nlohmann::json& args);
    [[nodiscard]] Answer unlisten(const nlohmann::json& args);
    [[nodiscard]] std::vector<std::uint64_t> handlers(std::string_view event) const;
    void clear() { m_by_event.clear(); }

private:
    std::map<std::string, std::set<std::uint64_t>, std::less<>> m_by_event;
};

// Holds the keyboard for the page's window (true) or lets it go (false).
using KeyboardGrab = std::function<std::expected<void, std::string>(bool hold)>;

// A "plugin:" command of a page, as every backend serves it: checked against the permission
// table, and of the granted ones the event subscription is served, and set_keyboard_grab
// ({"value": bool}) where the backend gives a keyboard grab; the others are not found. The
// arguments are the page's JSON text, read within the depth bound of outside JSON; a text that
// cannot be read is the granted command's rejection.
[[nodiscard]] Answer serve_shell_command(const config::PermissionAuthority& permissions, std::string_view window,
                                         config::PageOrigin origin, const std::string& command, std::string_view args,
                                         PageSubscriptions& subscriptions, const KeyboardGrab& keyboard_grab = {});

// The window's scale factor, or 1.0 when it cannot be read or is no positive number, so distances
// in points can always be turned into pixels.
[[nodiscard]] double usable_scale_factor(Shell& shell, std::string_view label);

} // namespace talvine::platform
