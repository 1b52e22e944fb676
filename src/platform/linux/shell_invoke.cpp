// A page's commands in the GTK shell: a script message handler with reply, the message read into
// an invocation, and the answer given back on the main thread whichever thread gives it.
#include "platform/linux/internal.h"

#include <chrono>
#include <utility>

#include "util/json.h"
#include "util/log.h"

namespace talvine::platform::linux_desktop {

namespace {

using shell_internal::JobQueue;

constexpr const char* message_handler = "talvine";

constexpr guint quiet_limit_ms = std::chrono::milliseconds(GtkShell::keyboard_quiet_limit).count();
// How often the focus is looked at while the keyboard is held.
constexpr guint focus_watch_ms = 100;

// One pending answer to a page's invoke. The reply object and its context belong to the main
// thread, so the answer and the final release are carried out there.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<JobQueue> queue,
                 std::thread::id main)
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
        (void)shell_internal::post(m_queue, job);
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
        (void)shell_internal::post(self->m_queue, job);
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
        const std::string json = shell_internal::dump(*answer);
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

// The message's member of that name as JSON text, keeping each number as JavaScript writes it;
// none when the member is absent or cannot be written as JSON.
std::optional<std::string> member_json(JSCValue* message, const char* name)
{
    JSCValue* member = jsc_value_object_get_property(message, name);
    std::optional<std::string> json;
    if (!jsc_value_is_undefined(member)) {
        char* text = jsc_value_to_json(member, 0);
        if (text)
            json = text;
        g_free(text);
    }
    g_object_unref(member);
    return json;
}

// The command's name; none when the message is no object with a text `cmd`.
std::optional<std::string> command_of(JSCValue* message)
{
    if (!jsc_value_is_object(message))
        return std::nullopt;
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    std::optional<std::string> name;
    if (jsc_value_is_string(cmd)) {
        char* text = jsc_value_to_string(cmd);
        name = text;
        g_free(text);
    }
    g_object_unref(cmd);
    return name;
}

// The arguments as the page sent them: its bytes, or the JSON text of the value, which the
// handler reads once. The message itself is read member by member, never as a whole.
Payload payload_of(JSCValue* message)
{
    if (const auto bytes = member_json(message, "bytes")) {
        if (auto list = util::parse_json(*bytes)) {
            nlohmann::json sent = nlohmann::json::object();
            sent["bytes"] = std::move(*list);
            if (auto payload = sent_bytes(sent))
                return std::move(*payload);
        }
    }
    return JsonPayload{member_json(message, "args").value_or("{}")};
}

} // namespace

void GtkShell::Core::receive_commands(WebKitUserContentManager* content, WebWindow& w)
{
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + message_handler).c_str(),
                     G_CALLBACK(on_message), &w);
}

gboolean GtkShell::Core::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data)
{
    WebWindow& w = *static_cast<WebWindow*>(data);
    w.core->handle_message(w, message, reply);
    return TRUE;
}

void GtkShell::Core::handle_message(WebWindow& w, JSCValue* message, WebKitScriptMessageReply* reply)
{
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), queue, main_thread);
    const std::optional<std::string> name = command_of(message);
    if (!name) {
        PendingReply::send(pending, std::unexpected(std::string("invalid command message")));
        return;
    }
    const std::string& command = *name;
    // Only the pages the shell serves itself may reach the core: the one origin check of the
    // application's commands.
    if (!is_local(w)) {
        PendingReply::send(pending, std::unexpected(util::str_cat("Command ", command, " not allowed by ACL")));
        return;
    }
    if (command.starts_with("plugin:")) {
        PendingReply::send(pending, shell_command(w, command, member_json(message, "args").value_or("{}")));
        return;
    }
    Responder responder([pending](Answer answer) { PendingReply::send(pending, std::move(answer)); });
    Responder keep = responder;
    const CommandHandler handler = command_handler();
    const bool served =
        handler && handler(Invocation{w.spec.label, command, payload_of(message), std::move(responder), running_app()});
    if (!served)
        keep.reject(util::str_cat("Command ", command, " not found"));
}

Answer GtkShell::Core::shell_command(WebWindow& w, const std::string& command, std::string_view args)
{
    return serve_shell_command(permissions, w.spec.label, config::PageOrigin::Local, command, args, w.subscriptions,
                               [&w](bool hold) { return grab_keyboard(w, hold); });
}

std::expected<void, std::string> GtkShell::Core::grab_keyboard(WebWindow& w, bool hold)
{
    if (!hold) {
        release_keyboard(w);
        return {};
    }
    WebWindow::KeyboardHold& keyboard = w.keyboard;
    if (keyboard.held) {
        g_source_remove(keyboard.quiet_timer);
        keyboard.quiet_timer = g_timeout_add(quiet_limit_ms, on_quiet, &w);
        return {};
    }
    GdkWindow* window = gtk_widget_get_window(w.window);
    if (!window || !gdk_window_is_viewable(window))
        return std::unexpected(std::string("the window is not shown"));
    const GdkGrabStatus status = gdk_seat_grab(gdk_display_get_default_seat(gtk_widget_get_display(w.window)), window,
                                               GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr, nullptr, nullptr);
    if (status != GDK_GRAB_SUCCESS)
        return std::unexpected(util::str_cat("the keyboard cannot be held (", static_cast<int>(status), ")"));
    keyboard.held = true;
    keyboard.focused = holds_x_focus(w.window);
    keyboard.key_press = g_signal_connect(w.window, "key-press-event", G_CALLBACK(on_key_press), &w);
    keyboard.unmap = g_signal_connect(w.window, "unmap", G_CALLBACK(on_unmap), &w);
    keyboard.web_process_terminated =
        g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
    keyboard.quiet_timer = g_timeout_add(quiet_limit_ms, on_quiet, &w);
    keyboard.focus_watch = g_timeout_add(focus_watch_ms, watch_keyboard_focus, &w);
    return {};
}

void GtkShell::Core::release_keyboard(WebWindow& w)
{
    WebWindow::KeyboardHold& keyboard = w.keyboard;
    if (!keyboard.held)
        return;
    g_signal_handler_disconnect(w.window, keyboard.key_press);
    g_signal_handler_disconnect(w.window, keyboard.unmap);
    g_signal_handler_disconnect(w.view, keyboard.web_process_terminated);
    // A timer that let the keyboard go is over already and has cleared its id.
    if (keyboard.quiet_timer != 0)
        g_source_remove(keyboard.quiet_timer);
    if (keyboard.focus_watch != 0)
        g_source_remove(keyboard.focus_watch);
    keyboard = {};
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(w.window)));
}

gboolean GtkShell::Core::on_key_press(GtkWidget*, GdkEventKey*, gpointer data)
{
    auto& w = *static_cast<WebWindow*>(data);
    (void)grab_keyboard(w, true);
    return FALSE;
}

void GtkShell::Core::on_unmap(GtkWidget*, gpointer data)
{
    release_keyboard(*static_cast<WebWindow*>(data));
}

// A page that crashed or was ended never lets the keyboard go itself.
void GtkShell::Core::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
{
    release_keyboard(*static_cast<WebWindow*>(data));
}

// A page that hangs keeps its capture: after a quiet spell the keyboard is the desktop's again.
gboolean GtkShell::Core::on_quiet(gpointer data)
{
    auto& w = *static_cast<WebWindow*>(data);
    w.keyboard.quiet_timer = 0;
    release_keyboard(w);
    return G_SOURCE_REMOVE;
}

// During the grab GDK ignores focus changes, so a click into another window would not make the
// panel lose its focus. Once the hold ends, GDK learns where the focus is and the loss takes its
// usual way.
gboolean GtkShell::Core::watch_keyboard_focus(gpointer data)
{
    auto& w = *static_cast<WebWindow*>(data);
    const bool focused = holds_x_focus(w.window);
    if (focused || !w.keyboard.focused) {
        w.keyboard.focused = focused;
        return G_SOURCE_CONTINUE;
    }
    w.keyboard.focus_watch = 0;
    release_keyboard(w);
    return G_SOURCE_REMOVE;
}

} // namespace talvine::platform::linux_desktop
