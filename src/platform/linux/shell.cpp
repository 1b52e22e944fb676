// The window shell on GTK 3 and WebKitGTK 4.1.
#include "platform/linux/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "platform/linux/install.h"
#include "platform/linux/tray.h"
#include "platform/linux/x11.h"
#include "updates/updates.h"
#include "util/env.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/try.h"
// Xlib last: its None and Bool macros would clash with names in the headers above.
#include <gdk/gdkx.h>

namespace talvine::platform::linux_desktop {

namespace {

constexpr const char* message_handler = "talvine";
// Jobs run in batches of this many before the loop serves its other sources again.
constexpr int jobs_per_batch = 64;
// The memory a web process is meant to stay within; half of it is where it starts letting go.
constexpr guint web_memory_limit_mb = 100;
// How often a window whose focus a keyboard grab has taken is looked at again.
constexpr guint grabbed_focus_check_ms = 100;

// Put into every document before its own scripts. It gives the page's event module the two
// things it needs of the shell: invoke, whose promise rejects with the plain error text, and the
// handler table that delivered events are dispatched through.
constexpr const char* bridge_script = R"JS((() => {
  if (location.protocol !== 'talvine:' || window.__TALVINE_INTERNALS__) return;
  const channel = window.webkit.messageHandlers.talvine;
  const handlers = new Map();
  let next = 1;
  const text = (error) => (error instanceof Error ? error.message : error);
  Object.defineProperty(window, '__TALVINE_INTERNALS__', { value: Object.freeze({
    invoke(cmd, args = {}) {
      // Raw bytes travel as a list of numbers: the message channel turns typed arrays into objects.
      const raw = args instanceof ArrayBuffer ? new Uint8Array(args)
        : ArrayBuffer.isView(args) ? new Uint8Array(args.buffer, args.byteOffset, args.byteLength) : null;
      const message = raw ? { cmd, bytes: Array.from(raw) } : { cmd, args: args ?? {} };
      return channel.postMessage(message).catch((error) => { throw text(error); });
    },
    callback(handler) { const id = next++; handlers.set(id, handler); return id; },
    unregister(id) { handlers.delete(id); },
    deliver(event, payload, ids) {
      for (const id of ids) {
        const handler = handlers.get(id);
        if (!handler) continue;
        try { handler({ event, id, payload }); } catch (error) { console.error(error); }
      }
    },
  }) });
})();)JS";

std::string dump(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ShellError window_not_found(std::string_view label)
{
    return ShellError{util::str_cat("window not found: ", label)};
}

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

gboolean drain_jobs(gpointer data)
{
    JobQueue& queue = **static_cast<std::shared_ptr<JobQueue>*>(data);
    for (int done = 0; done < jobs_per_batch; ++done) {
        std::function<void()> job;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.stopping || queue.ended) {
                queue.wake_pending = false;
                if (queue.loop)
                    g_main_loop_quit(queue.loop);
                return G_SOURCE_REMOVE;
            }
            if (queue.jobs.empty()) {
                queue.wake_pending = false;
                return G_SOURCE_REMOVE;
            }
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
        job();
    }
    return G_SOURCE_CONTINUE;
}

void free_queue_ref(gpointer data)
{
    delete static_cast<std::shared_ptr<JobQueue>*>(data);
}

// Schedules a drain unless one is pending; the caller holds the queue's mutex.
void wake_locked(const std::shared_ptr<JobQueue>& queue)
{
    if (queue->wake_pending)
        return;
    queue->wake_pending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_jobs, new std::shared_ptr<JobQueue>(queue), free_queue_ref);
}

bool post(const std::shared_ptr<JobQueue>& queue, std::function<void()>& job)
{
    std::lock_guard lock(queue->mutex);
    if (queue->ended)
        return false;
    queue->jobs.push_back(std::move(job));
    wake_locked(queue);
    return true;
}

// One pending answer to a page's invoke. The reply object and its context belong to the main
// thread, so the answer and the final release are carried out there.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<JobQueue> queue, std::thread::id main)
        : m_reply(webkit_script_message_reply_ref(reply))
        , m_context(JSC_CONTEXT(g_object_ref(context)))
        , m_queue(std::move(queue))
        , m_main(main)
    {
    }

    ~PendingReply()
    {
        if (std::this_thread::get_id() == m_main) {
            release(m_reply, m_context);
            return;
        }
        // When the loop is over the job is dropped and the objects leak with the ending process.
        std::function<void()> job = [reply = m_reply, context = m_context] { release(reply, context); };
        (void)post(m_queue, job);
    }

    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    static void send(const std::shared_ptr<PendingReply>& self, Answer answer)
    {
        if (std::this_thread::get_id() == self->m_main) {
            self->reply_now(answer);
            return;
        }
        std::function<void()> job = [self, answer = std::move(answer)] { self->reply_now(answer); };
        (void)post(self->m_queue, job);
    }

private:
    static void release(WebKitScriptMessageReply* reply, JSCContext* context)
    {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }

    void reply_now(const Answer& answer)
    {
        if (m_answered)
            return;
        m_answered = true;
        if (!answer) {
            webkit_script_message_reply_return_error_message(m_reply, answer.error().c_str());
            return;
        }
        const std::string json = dump(*answer);
        JSCValue* value = jsc_value_new_from_json(m_context, json.c_str());
        if (!value) {
            webkit_script_message_reply_return_error_message(m_reply, "the answer is not valid JSON");
            return;
        }
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
    }

    WebKitScriptMessageReply* const m_reply;
    JSCContext* const m_context;
    const std::shared_ptr<JobQueue> m_queue;
    const std::thread::id m_main;
    bool m_answered = false;
};

// Every argument of the program, for a restart.
std::vector<std::string> own_arguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        out.push_back(all.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

} // namespace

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
    };

    struct Tray {
        std::string id;
        std::function<void(const AppHandle&, const std::string&)> on_menu_event;
        std::unique_ptr<tray::Indicator> indicator;
    };

    explicit Core(std::shared_ptr<const x11::UserTime> user_input)
        : main_thread(std::this_thread::get_id())
        , queue(std::make_shared<JobQueue>())
        , user_input(std::move(user_input))
    {
    }

    // The time of the user's latest input: GDK's own, or a hotkey press on another connection.
    guint32 user_time() const
    {
        const Time gdk_time = gdk_x11_display_get_user_time(gdk_display_get_default());
        return static_cast<guint32>(user_input ? x11::later_time(gdk_time, user_input->latest()) : gdk_time);
    }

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

    std::expected<WebWindow*, ShellError> find(std::string_view label)
    {
        const auto found = windows.find(label);
        if (found == windows.end())
            return std::unexpected(window_not_found(label));
        return found->second.get();
    }

    static int scale_of(const WebWindow& w) { return std::max(1, gtk_widget_get_scale_factor(w.window)); }

    AppHandle running_app()
    {
        std::lock_guard lock(mutex);
        return app;
    }

    CommandHandler command_handler()
    {
        std::lock_guard lock(mutex);
        return commands;
    }

    void start_web_context()
    {
        // Two small local pages: past 50 MB a web process is under pressure and lets go of what an
        // idle page need not hold (caches, collected script memory).
        WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(pressure, web_memory_limit_mb);
        webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
        webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.3);
        web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
        webkit_memory_pressure_settings_free(pressure);
        // The pages come from the program itself: no page or resource cache is worth its memory.
        webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(web_context, scheme, serve_page, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }

    void create_window(const config::WindowSpec& spec)
    {
        auto owned = std::make_unique<WebWindow>();
        WebWindow& w = *owned;
        w.core = this;
        w.spec = spec;
        w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(w.window);
        gtk_window_set_title(window, spec.title.c_str());
        // The role names the window to the window manager and to anyone looking at the X tree.
        gtk_window_set_role(window, spec.label.c_str());
        gtk_widget_set_name(w.window, spec.label.c_str());
        gtk_window_set_decorated(window, spec.decorations);
        gtk_window_set_resizable(window, spec.resizable);
        gtk_window_set_keep_above(window, spec.always_on_top);
        gtk_window_set_keep_below(window, spec.always_on_bottom);
        gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
        gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
        gtk_window_set_focus_on_map(window, spec.focus);
        gtk_window_set_accept_focus(window, spec.focusable);
        gtk_window_set_default_size(window, static_cast<int>(std::lround(spec.width)), static_cast<int>(std::lround(spec.height)));
        set_size_limits(w);
        if (spec.center)
            gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        if (spec.visible_on_all_workspaces)
            gtk_window_stick(window);
        if (spec.transparent) {
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window)))
                gtk_widget_set_visual(w.window, visual);
            gtk_widget_set_app_paintable(w.window, TRUE);
        }
        // Closing a window only hides it: the windows live as long as the shell.
        g_signal_connect(w.window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
        g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus_out), &w);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler, nullptr);
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + message_handler).c_str(),
                         G_CALLBACK(on_message), &w);
        WebKitUserScript* bridge = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, bridge);
        webkit_user_script_unref(bridge);

        // Every view after the first is related to it, so all the pages share one web process
        // instead of one each; each keeps its own settings and content manager.
        WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second->view;
        WebKitSettings* settings = webkit_settings_new();
        // Two small pages drawn in software: a GL compositor (and the Mesa it loads in every
        // process) would cost far more memory than it saves time.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        w.view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                        content, "settings", settings, nullptr)
                                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                        "user-content-manager", content, "settings", settings, nullptr));
        g_object_unref(settings);
        g_object_unref(content);
        if (spec.javascript_disabled)
            webkit_settings_set_enable_javascript(webkit_web_view_get_settings(w.view), FALSE);
        if (spec.transparent) {
            const GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w.view, &clear);
        }
        g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
        g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
        size_view(w, spec.width, spec.height);
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        gtk_widget_show(GTK_WIDGET(w.view));
        // Realised now, so the window exists (unmapped) from the start, as the description says.
        gtk_widget_realize(w.window);
        webkit_web_view_load_uri(w.view, (std::string(origin) + "/" + spec.url).c_str());
        if (spec.fullscreen)
            gtk_window_fullscreen(window);
        if (spec.maximized)
            gtk_window_maximize(window);
        if (spec.visible)
            gtk_widget_show(w.window);
        windows.insert_or_assign(spec.label, std::move(owned));
    }

    static void set_size_limits(WebWindow& w)
    {
        const config::WindowSpec& spec = w.spec;
        GdkGeometry limits{};
        int hints = 0;
        if (spec.min_width || spec.min_height) {
            limits.min_width = static_cast<int>(std::lround(spec.min_width.value_or(0)));
            limits.min_height = static_cast<int>(std::lround(spec.min_height.value_or(0)));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (spec.max_width || spec.max_height) {
            limits.max_width = static_cast<int>(std::lround(spec.max_width.value_or(G_MAXSHORT)));
            limits.max_height = static_cast<int>(std::lround(spec.max_height.value_or(G_MAXSHORT)));
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints)
            gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &limits, static_cast<GdkWindowHints>(hints));
    }

    // A window the user cannot resize takes its size from its content, so the view asks for it.
    static void size_view(WebWindow& w, double width, double height)
    {
        if (w.spec.resizable)
            return;
        gtk_widget_set_size_request(GTK_WIDGET(w.view), static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    }

    static bool is_local(const WebWindow& w)
    {
        const char* uri = webkit_web_view_get_uri(w.view);
        return uri && std::string_view(uri).starts_with(std::string(origin) + "/");
    }

    static void serve_page(WebKitURISchemeRequest* request, gpointer data)
    {
        const Core& core = *static_cast<Core*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto asset = config::get_asset(core.assets, path ? path : "");
        if (!asset) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const auto size = static_cast<gint64>(asset->bytes.size());
        auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
        GBytes* data_bytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                        [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, bytes);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
        g_bytes_unref(data_bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
        webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // Pages stay on the built-in scheme; they never open windows of their own.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
    {
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && std::string_view(uri).starts_with(std::string(origin) + "/"))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        // A new document starts with no subscriptions; the old one's handler ids mean nothing now.
        if (event == WEBKIT_LOAD_COMMITTED)
            static_cast<WebWindow*>(data)->subscriptions.clear();
    }

    // X reports a focus change as a loss and a gain when focus moves onto a window the pointer
    // was already giving focus to, and around keyboard grabs. So the loss is only believed once
    // the events queued with it have been handled and the window is still not the active one.
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* w = static_cast<WebWindow*>(data);
        if (w->focus_check == 0)
            w->focus_check = g_idle_add(check_focus_lost, w);
        return FALSE;
    }

    // A keyboard grab (a global hotkey held down, ours or another program's) takes the focus in
    // GTK's eyes while X keeps it on the window; the window has lost nothing.
    static bool holds_x_focus(const WebWindow& w)
    {
        GdkWindow* own = gtk_widget_get_window(w.window);
        if (!own || !GDK_IS_X11_WINDOW(own))
            return false;
        GdkDisplay* gdk_display = gdk_window_get_display(own);
        Display* display = GDK_WINDOW_XDISPLAY(own);
        const Window toplevel = GDK_WINDOW_XID(own);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        // Another client's window may go while it is looked at; GDK would end the process on the error.
        gdk_x11_display_error_trap_push(gdk_display);
        // The focus may sit on a child of the toplevel (GDK's own focus window, say).
        while (focus != 0 && focus != PointerRoot && focus != toplevel) {
            Window root = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            const bool known = XQueryTree(display, focus, &root, &parent, &children, &count);
            if (children)
                XFree(children);
            focus = known && parent != root ? parent : 0;
        }
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return focus == toplevel;
    }

    static gboolean check_focus_lost(gpointer data)
    {
        auto* w = static_cast<WebWindow*>(data);
        w->focus_check = 0;
        if (gtk_window_is_active(GTK_WINDOW(w->window)))
            return G_SOURCE_REMOVE;
        // GTK says nothing more until the grab ends, and nothing at all if the focus moves on
        // meanwhile: so it is looked at again until one or the other happens.
        if (gtk_widget_get_mapped(w->window) && holds_x_focus(*w)) {
            w->focus_check = g_timeout_add(grabbed_focus_check_ms, check_focus_lost, w);
            return G_SOURCE_REMOVE;
        }
        // Copied first: a callback may register another one.
        const std::vector<std::function<void()>> callbacks = w->on_focus_lost;
        for (const auto& callback : callbacks)
            callback();
        return G_SOURCE_REMOVE;
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
    {
        WebWindow& w = *static_cast<WebWindow*>(data);
        w.core->handle_message(w, message, reply);
        return TRUE;
    }

    void handle_message(WebWindow& w, JSCValue* message, WebKitScriptMessageReply* reply)
    {
        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), queue, main_thread);
        char* text = jsc_value_to_json(message, 0);
        const nlohmann::json parsed = nlohmann::json::parse(text ? text : "", nullptr, false);
        g_free(text);
        if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
            PendingReply::send(pending, std::unexpected(std::string("invalid command message")));
            return;
        }
        const std::string command = parsed["cmd"].get<std::string>();
        // Only the pages the shell serves itself may reach the core: the one origin check of the
        // application's commands.
        if (!is_local(w)) {
            PendingReply::send(pending, std::unexpected(util::str_cat("Command ", command, " not allowed by ACL")));
            return;
        }
        if (command.starts_with("plugin:")) {
            PendingReply::send(pending, shell_command(w, command, parsed.value("args", nlohmann::json::object())));
            return;
        }
        Responder responder([pending](Answer answer) { PendingReply::send(pending, std::move(answer)); });
        Responder keep = responder;
        const CommandHandler handler = command_handler();
        const bool served = handler && handler(Invocation{w.spec.label, command, payload_of(message, parsed), std::move(responder),
                                                          running_app()});
        if (!served)
            keep.reject(util::str_cat("Command ", command, " not found"));
    }

    // The arguments as the page sent them: its bytes, or the JSON text of the value, which keeps
    // each number as JavaScript writes it.
    static Payload payload_of(JSCValue* message, const nlohmann::json& parsed)
    {
        if (auto bytes = sent_bytes(parsed))
            return std::move(*bytes);
        JSCValue* args = jsc_value_object_get_property(message, "args");
        Payload payload = JsonPayload{};
        if (!jsc_value_is_undefined(args)) {
            char* text = jsc_value_to_json(args, 0);
            if (text)
                payload = JsonPayload{text};
            g_free(text);
        }
        g_object_unref(args);
        return payload;
    }

    Answer shell_command(WebWindow& w, const std::string& command, const nlohmann::json& args)
    {
        return serve_shell_command(permissions, w.spec.label, config::PageOrigin::Local, command, args, w.subscriptions);
    }

    void deliver(const std::string& event, const std::string& payload)
    {
        const std::string name = dump(event);
        for (auto& [label, w] : windows) {
            const std::vector<std::uint64_t> handlers = w->subscriptions.handlers(event);
            if (handlers.empty())
                continue;
            const std::string ids = dump(nlohmann::ordered_json(handlers));
            const std::string script = util::str_cat("window.__TALVINE_INTERNALS__&&window.__TALVINE_INTERNALS__.deliver(", name,
                                                     ",", payload, ",", ids, ")");
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        }
    }

    void tray_item(const std::string& tray_id, const std::string& item_id)
    {
        const auto found = trays.find(tray_id);
        if (found == trays.end() || !found->second.on_menu_event)
            return;
        const auto handler = found->second.on_menu_event;
        handler(running_app(), item_id);
    }

    // The loop is over: jobs are dropped, windows and trays go, and what the shell held of the
    // application is let go of, all on the main thread.
    void end()
    {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(queue->mutex);
            queue->ended = true;
            queue->loop = nullptr;
            dropped.swap(queue->jobs);
        }
        dropped.clear();
        trays.clear();
        // Destroying a focused window takes its focus: nothing may react to that any more.
        for (auto& [label, w] : windows) {
            w->on_focus_lost.clear();
            gtk_widget_destroy(w->window);
        }
        for (auto& [label, w] : windows) {
            if (w->focus_check != 0)
                g_source_remove(w->focus_check);
        }
        windows.clear();
        if (web_context)
            g_object_unref(web_context);
        web_context = nullptr;
        AppHandle released_app;
        CommandHandler released_commands;
        {
            std::lock_guard lock(mutex);
            released_app = std::exchange(app, nullptr);
            released_commands = std::exchange(commands, nullptr);
        }
    }

    const std::thread::id main_thread;
    const std::shared_ptr<JobQueue> queue;
    const std::shared_ptr<const x11::UserTime> user_input;
    ManagedState state;

    // Main thread only.
    WebKitWebContext* web_context = nullptr;
    config::AssetBundle assets;
    config::PermissionAuthority permissions;
    std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
    std::map<std::string, Tray, std::less<>> trays;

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

GtkShell::GtkShell(std::unique_ptr<Core> core)
    : m_core(std::move(core))
{
}

GtkShell::~GtkShell() = default;

std::expected<std::shared_ptr<GtkShell>, std::string> GtkShell::create(const std::optional<std::string>& display_name,
                                                                      std::shared_ptr<const x11::UserTime> user_input)
{
    // GTK keeps its display, and WebKit its main thread, for the life of the process.
    static std::atomic<bool> created = false;
    if (created.exchange(true))
        return std::unexpected(std::string("a process has one GTK shell"));
    gdk_set_allowed_backends("x11");
    std::string program = "talvine";
    std::string option = "--display";
    std::string display = display_name.value_or("");
    std::vector<char*> argv = {program.data()};
    if (display_name) {
        argv.push_back(option.data());
        argv.push_back(display.data());
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size()) - 1;
    char** args = argv.data();
    if (!gtk_init_check(&argc, &args))
        return std::unexpected(util::str_cat("cannot open the display ", display_name.value_or(util::process_env("DISPLAY").value_or(""))));
    return std::shared_ptr<GtkShell>(new GtkShell(std::make_unique<Core>(std::move(user_input))));
}

std::expected<int, ShellError> GtkShell::run(AppSpec spec, const AppHandle& app)
{
    // Read now: an installed update replaces the file, and the restart must start the new one.
    (void)running_program();
    Core& core = *m_core;
    if (!on_main_thread())
        return std::unexpected(ShellError{"the shell must run on the thread that created it"});
    {
        std::lock_guard lock(core.mutex);
        if (core.started)
            return std::unexpected(ShellError{"the shell has already run"});
        core.started = true;
        core.app = app;
        core.commands = std::move(spec.commands);
        core.identifier = spec.context.config.identifier;
        core.updater_settings = spec.context.updater;
        core.version = spec.context.config.version;
    }
    core.assets = std::move(spec.context.assets);
    core.permissions = std::move(spec.context.permissions);
    core.start_web_context();
    for (const config::WindowSpec& window : spec.context.config.windows) {
        if (window.create)
            core.create_window(window);
    }

    auto started = [&]() -> std::expected<void, ShellError> {
        for (const Plugin& plugin : spec.plugins) {
            if (!plugin.init)
                continue;
            if (auto ready = plugin.init(app); !ready)
                return std::unexpected(ShellError{std::move(ready.error())});
        }
        if (!spec.setup)
            return {};
        if (auto ready = spec.setup(app); !ready)
            return std::unexpected(ShellError{std::move(ready.error())});
        return {};
    }();
    if (!started) {
        core.end();
        return std::unexpected(std::move(started.error()));
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool stopping = false;
    {
        std::lock_guard lock(core.queue->mutex);
        core.queue->loop = loop;
        stopping = core.queue->stopping;
    }
    if (!stopping)
        g_main_loop_run(loop);
    core.end();
    g_main_loop_unref(loop);

    std::lock_guard lock(core.mutex);
    if (core.restarting) {
        std::vector<std::string> arguments = own_arguments();
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::fflush(nullptr);
        // The new start gets standard input, output and error only: libraries keep descriptors
        // of their own without close-on-exec (JavaScriptCore its random source).
        (void)close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        execv(running_program().c_str(), argv.data());
        return std::unexpected(ShellError{util::str_cat("restart failed: ", std::strerror(errno))});
    }
    return core.exit_status.value_or(0);
}

ManagedState& GtkShell::state()
{
    return m_core->state;
}

std::expected<std::filesystem::path, ShellError> GtkShell::app_data_dir()
{
    std::string identifier;
    {
        std::lock_guard lock(m_core->mutex);
        identifier = m_core->identifier;
    }
    if (identifier.empty())
        return std::unexpected(ShellError{"the shell has not started"});
    auto dir = util::app_data_dir(util::process_env, identifier);
    if (!dir)
        return std::unexpected(ShellError{dir.error()});
    return *dir;
}

void GtkShell::set_background_only()
{
}

bool GtkShell::has_window(std::string_view label)
{
    return m_core->on_main<bool>(*this, [&]() -> std::expected<bool, ShellError> { return m_core->windows.contains(label); })
        .value_or(false);
}

std::expected<void, ShellError> GtkShell::show_window(std::string_view label)
{
    return m_core->on_main<void>(*this, [&]() -> std::expected<void, ShellError> {
        Core::WebWindow* w = TRY(m_core->find(label));
        // Mapped with the time of the input that asked for it, so a window manager that
        // prevents focus stealing lets it have the focus its description asks for.
        if (const guint32 time = m_core->user_time(); time != 0 && w->spec.focus && !gtk_widget_get_visible(w->window))
            gdk_x11_window_set_user_time(gtk_widget_get_window(w->window), time);
        gtk_widget_show(w->window);
        return {};
    });
}

std::expected<void, ShellError> GtkShell::hide_window(std::string_view label)
{
    return m_core->on_main<void>(*this, [&]() -> std::expected<void, ShellError> {
        Core::WebWindow* w = TRY(m_core->find(label));
        gtk_widget_hide(w->window);
        return {};
    });
}

std::expected<void, ShellError> GtkShell::focus_window(std::string_view label)
{
    return m_core->on_main<void>(*this, [&]() -> std::expected<void, ShellError> {
        Core::WebWindow* w = TRY(m_core->find(label));
        // Focusing never shows a hidden window.
        if (gtk_widget_get_visible(w->window))
            gtk_window_present_with_time(GTK_WINDOW(w->window), m_core->user_time());
        return {};
    });
}

std::expected<bool, ShellError> GtkShell::is_visible(std::string_view label)
{
    return m_core->on_main<bool>(*this, [&]() -> std::expected<bool, ShellError> {
        Core::WebWindow* w = TRY(m_core->find(label));
        return static_cast<bool>(gtk_widget_get_visible(w->window));
    });
}

std::expected<Rect, ShellError> GtkShell::window_rect(std::string_view label)
{
    return m_core->on_main<Rect>(*this, [&]() -> std::expected<Rect, ShellError> {
        Core::WebWindow* w = TRY(m_core->find(label));
        const int scale = Core::scale_of(*w);
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
        gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
        return Rect{{x * scale, y * scale},
                    {static_cast<std::uint32_t>(std::max(width, 0) * scale), static_cast<std::uint32_t>(std::max(height, 0) * scale)}};
    });
}

std::expected<void, ShellError> GtkShell::set_window_position(std::string_view label, PhysicalPosition position)
{
    return m_core->on_main<void>(*this, [&]() -> std::expected<void, ShellError> {
        Core::WebWindow* w = TRY(m_core->find(label));
        const int scale = Core::scale_of(*w);
        gtk_window_move(GTK_WINDOW(w->window), position.x / scale, position.y / scale);
        return {};
    });
}

std::expected<void, ShellError> GtkShell::set_window_size(std::string_view label, PhysicalSize size)
{
    return m_core->on_main<void>(*this, [&]() -> std::expected<void, ShellError> {
        Core::WebWindow* w = TRY(m_core->find(label));
        const int scale = Core::scale_of(*w);
        const int width = std::max(1, static_cast<int>(size.width) / scale);
        const int height = std::max(1, static_cast<int>(size.height) / scale);
        Core::size_view(*w, width, height);
        gtk_window_resize(GTK_WINDOW(w->window), width, height);
        return {};
    });
}

std::expected<double, ShellError> GtkShell::scale_factor(std::string_view label)
{
    return m_core->on_main<double>(*this, [&]() -> std::expected<double, ShellError> {
        Core::WebWindow* w = TRY(m_core->find(label));
        return static_cast<double>(Core::scale_of(*w));
    });
}

std::optional<Monitor> GtkShell::primary_monitor()
{
    auto monitor = m_core->on_main<Monitor>(*this, []() -> std::expected<Monitor, ShellError> {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        // Without RandR's primary output the first monitor stands in for it.
        if (!primary && gdk_display_get_n_monitors(display) > 0)
            primary = gdk_display_get_monitor(display, 0);
        if (!primary)
            return std::unexpected(ShellError{"no monitor"});
        GdkRectangle area;
        gdk_monitor_get_geometry(primary, &area);
        const int scale = std::max(1, gdk_monitor_get_scale_factor(primary));
        return Monitor{Rect{{area.x * scale, area.y * scale},
                            {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)}},
                       static_cast<double>(scale)};
    });
    if (!monitor)
        return std::nullopt;
    return *monitor;
}

std::expected<void, ShellError> GtkShell::create_tray(TrayIconSpec spec)
{
    return m_core->on_main<void>(*this, [&]() -> std::expected<void, ShellError> {
        Core& core = *m_core;
        if (core.trays.contains(spec.id))
            return std::unexpected(ShellError{"tray already exists: " + spec.id});
        const auto kind = spec.icon_as_template ? tray::Indicator::IconKind::Template : tray::Indicator::IconKind::Picture;
        auto indicator = tray::Indicator::create(spec.id, spec.icon, kind, spec.menu, [&core, id = spec.id](const std::string& item) {
            core.tray_item(id, item);
        });
        if (!indicator)
            return std::unexpected(ShellError{indicator.error()});
        core.trays.insert_or_assign(spec.id, Core::Tray{spec.id, std::move(spec.on_menu_event), std::move(*indicator)});
        return {};
    });
}

std::expected<void, ShellError> GtkShell::set_tray_menu(std::string_view tray_id, Menu menu)
{
    return m_core->on_main<void>(*this, [&]() -> std::expected<void, ShellError> {
        const auto found = m_core->trays.find(tray_id);
        if (found == m_core->trays.end())
            return std::unexpected(ShellError{util::str_cat("tray not found: ", tray_id)});
        found->second.indicator->set_menu(menu);
        return {};
    });
}

bool GtkShell::has_tray(std::string_view tray_id)
{
    return m_core->on_main<bool>(*this, [&]() -> std::expected<bool, ShellError> { return m_core->trays.contains(tray_id); })
        .value_or(false);
}

std::optional<Rect> GtkShell::tray_rect(std::string_view)
{
    return std::nullopt;
}

std::expected<void, ShellError> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload)
{
    if (!valid_event_name(event))
        return std::unexpected(ShellError{util::str_cat("invalid event name: ", event)});
    run_on_main([core = m_core.get(), event = std::string(event), text = dump(payload)] { core->deliver(event, text); });
    return {};
}

std::expected<std::shared_ptr<Updater>, std::string> GtkShell::updater()
{
    std::lock_guard lock(m_core->mutex);
    if (m_core->updater)
        return m_core->updater;
    if (!m_core->started)
        return std::unexpected(std::string("the shell has not started"));
    auto made = updates::HttpUpdater::create(m_core->updater_settings, m_core->version,
                                             [](std::span<const std::uint8_t> package) {
                                                 return install_program(package, running_program());
                                             });
    if (!made)
        return std::unexpected(made.error());
    m_core->updater = std::move(*made);
    return m_core->updater;
}

void GtkShell::run_on_main(std::function<void()> job)
{
    // A job the ended loop will never run is dropped here, outside the queue's lock.
    if (!post(m_core->queue, job))
        job = nullptr;
}

bool GtkShell::on_main_thread() const
{
    return std::this_thread::get_id() == m_core->main_thread;
}

void GtkShell::exit(int status)
{
    {
        std::lock_guard lock(m_core->mutex);
        if (!m_core->exit_status)
            m_core->exit_status = status;
    }
    std::lock_guard lock(m_core->queue->mutex);
    m_core->queue->stopping = true;
    if (!m_core->queue->ended)
        wake_locked(m_core->queue);
}

void GtkShell::restart()
{
    {
        std::lock_guard lock(m_core->mutex);
        if (!m_core->exit_status) {
            m_core->exit_status = 0;
            m_core->restarting = true;
        }
    }
    exit(0);
}

std::expected<void, ShellError> GtkShell::make_floating(std::string_view label, std::function<void()> on_lost)
{
    return m_core->on_main<void>(*this, [&]() -> std::expected<void, ShellError> {
        Core::WebWindow* w = TRY(m_core->find(label));
        gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
        w->on_focus_lost.push_back(std::move(on_lost));
        return {};
    });
}

} // namespace talvine::platform::linux_desktop
