// What the files of the GTK shell share, for them alone: the queue of main-thread jobs and the
// shell's state, GtkShell::Core, whose parts are defined by topic: shell.cpp (start, loop, end),
// shell_jobs.cpp, shell_invoke.cpp (a page's commands and their answers), shell_windows.cpp,
// shell_pages.cpp (web context, page protocol, views and their bridge, events) and shell_tray.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/shell.h"
#include "platform/linux/tray.h"
#include "util/clock.h"

namespace talvine::platform::linux_desktop {

namespace shell_internal {

// The shell's queue of main-thread jobs. An idle source drains it; the source holds the queue by
// a reference of its own, so a source still pending when the shell goes touches nothing freed.
struct JobQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool wake_pending = false;
    // exit() was asked for: the loop quits at the next drain and runs no more jobs.
    bool stopping = false;
    // The loop is over: jobs are dropped unrun.
    bool ended = false;
    GMainLoop* loop = nullptr;
};

// Schedules a drain unless one is pending; the caller holds the queue's mutex.
void wake_locked(const std::shared_ptr<JobQueue>& queue);
// Queues the job; false once the loop is over, and the job is left with the caller.
bool post(const std::shared_ptr<JobQueue>& queue, std::function<void()>& job);

std::string dump(const nlohmann::ordered_json& value);

// The order of events posted to the pages, and the newest dictation:interim among them still
// waiting for the main thread. A newer one takes its place while nothing was emitted after it, so
// a flood of them while the main thread is busy holds one text, not a queue of them.
struct EmitOrder {
    std::mutex mutex;
    std::uint64_t posted = 0;
    std::shared_ptr<std::string> waiting_interim;
    std::uint64_t waiting_interim_at = 0;
};

// An element a page marks as its content: the box (0, 0, width, height), its corners rounded by
// radius, placed in the window (in points) by place, and how opaque its background is.
struct ContentShape {
    cairo_matrix_t place;
    double width = 0;
    double height = 0;
    double radius = 0;
    double alpha = 1;
};

} // namespace shell_internal

class GtkShell::Core {
public:
    struct WebWindow {
        Core* core = nullptr;
        config::WindowSpec spec;
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        // Handler ids of the page's subscriptions, by event; emptied when a new page loads.
        PageSubscriptions subscriptions;
        std::vector<std::function<void()>> on_focus_lost;
        // The pending check that a loss of focus has lasted; 0 when none.
        guint focus_check = 0;
        // The keyboard the page asked the window to hold for a combo capture, and what lets it
        // go without the page: the web process ending, the window unmapping, the X focus moving
        // to another window, or a quiet spell without a key press.
        struct KeyboardHold {
            bool held = false;
            // Whether the X focus was on the window when it was last looked at.
            bool focused = false;
            guint quiet_timer = 0;
            guint focus_watch = 0;
            gulong key_press = 0;
            gulong unmap = 0;
            gulong web_process_terminated = 0;
        };
        KeyboardHold keyboard;
        // What the page marks as its content; none until it says.
        std::optional<std::vector<shell_internal::ContentShape>> content;
        // Whether the view's document committed and is still there: what tells a lost page from
        // a load that never got that far.
        bool committed = false;
    };

    struct Tray {
        std::string id;
        std::function<void(const AppHandle&, const std::string&)> on_menu_event;
        std::unique_ptr<tray::Indicator> indicator;
    };

    // When the pages' web process ended lately, and what was done about it.
    struct PageEnds {
        // The monotonic times of the ends within the last minute.
        std::deque<util::Nanos> times;
        // The pending load of the pages again; 0 when none.
        guint reload = 0;
        bool given_up = false;
        // The pending load of the pages that lost their document unsaid; 0 when none.
        guint lost = 0;
    };

    Core(SignatureKeyReader read_signature_key, util::Clock& clock, std::shared_ptr<const x11::UserTime> user_input);

    // Runs call on the main thread and answers its result; an error once the loop has ended.
    template <class T>
    std::expected<T, ShellError> on_main(GtkShell& shell, const std::function<std::expected<T, ShellError>()>& call)
    {
        if (shell.on_main_thread())
            return call();
        std::optional<std::expected<T, ShellError>> result;
        run_on_main_sync(shell, [&] { result = call(); });
        if (!result)
            return std::unexpected(ShellError{"the shell's main loop is not running"});
        return std::move(*result);
    }

    AppHandle running_app();
    CommandHandler command_handler();
    // The loop is over: jobs are dropped, windows and trays go, and what the shell held of the
    // application is let go of, all on the main thread.
    void end();

    // The windows.
    void create_window(const config::WindowSpec& spec);
    std::expected<WebWindow*, ShellError> find(std::string_view label);
    // The time of the user's latest input: GDK's own, or a hotkey press on another connection.
    guint32 user_time() const;
    static int scale_of(const WebWindow& w);
    // A window the user cannot resize takes its size from its content, so the view asks for it.
    static void size_view(WebWindow& w, double width, double height);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean check_focus_lost(gpointer data);
    // Whether X has the keyboard focus on the window or inside it, whatever GTK believes.
    static bool holds_x_focus(GtkWidget* window);

    // The pages.
    void start_web_context();
    // The window's web view, with the bridge and the command channel, not yet loading its page.
    void create_view(WebWindow& w);
    // A transparent window's page is drawn opaque: WebKit's software drawing lays each repainted
    // area over what it drew there before, so under a translucent pixel an old one would show.
    // With a compositor the window shows the page through the shapes of the content it marks,
    // at their opacity; without one (the X server would keep whatever a transparent pixel
    // covered) the window is cut to those shapes.
    static void draw_for_screen(WebWindow& w);
    static void on_composited_changed(GtkWidget* window);
    static gboolean on_draw(GtkWidget* window, cairo_t* cr, gpointer data);
    // The window takes input only over its page's content, and is cut to it while the screen has
    // no compositor; a page that marks nothing is whole.
    static void shape_window(WebWindow& w);
    static void on_content_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data);
    // The view is told again where a pointer resting over it is: what it offers there (a tooltip,
    // a hover) is otherwise looked up only when the pointer moves, and would stay that of what
    // lay there before the page changed.
    static void point_again(WebWindow& w);
    static bool is_local(const WebWindow& w);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    // The web process the pages share ended. Every view hears it: the first schedules one load of
    // every page, in a new web process, unless this is the third end within a minute.
    static void on_pages_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
    static gboolean reload_pages(gpointer data);
    // WebKit can drop a hidden view's committed document with no end of a web process said, on a
    // loaded machine as the pages start or load again: the view is left with no address and no
    // load, and is given its page again.
    static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer data);
    static gboolean load_lost_pages(gpointer data);
    void deliver(const std::string& event, const std::string& payload);

    // A page's commands.
    static void receive_commands(WebKitUserContentManager* content, WebWindow& w);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data);
    void handle_message(WebWindow& w, JSCValue* message, WebKitScriptMessageReply* reply);
    Answer shell_command(WebWindow& w, const std::string& command, std::string_view args);
    // An active grab of the seat's keyboard on the window, which the X server serves before any
    // other client's key grabs. The shell lets it go itself as keyboard_quiet_limit says.
    static std::expected<void, std::string> grab_keyboard(WebWindow& w, bool hold);
    static void release_keyboard(WebWindow& w);
    static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer data);
    static void on_unmap(GtkWidget*, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
    static gboolean on_quiet(gpointer data);
    static gboolean watch_keyboard_focus(gpointer data);

    // The tray.
    void tray_item(const std::string& tray_id, const std::string& item_id);

    const std::thread::id main_thread;
    const std::shared_ptr<shell_internal::JobQueue> queue;
    shell_internal::EmitOrder emits;
    const std::shared_ptr<const x11::UserTime> user_input;
    const SignatureKeyReader read_signature_key;
    util::Clock& clock;
    ManagedState state;

    // Main thread only.
    WebKitWebContext* web_context = nullptr;
    config::AssetBundle assets;
    // The script put into every page before its own; none when the assets hold no bridge.
    std::optional<std::string> bridge;
    config::PermissionAuthority permissions;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
    std::map<std::string, Tray, std::less<>> trays;
    PageEnds page_ends;

    std::mutex mutex;
    bool started = false;
    std::optional<int> exit_status;
    bool restarting = false;
    AppHandle app;
    CommandHandler commands;
    std::string identifier;
    config::UpdaterSettings updater_settings;
    std::string version;
    std::shared_ptr<Updater> updater;
};

} // namespace talvine::platform::linux_desktop
