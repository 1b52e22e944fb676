// The least a program of two WebKit pages can hold: two hidden windows, each with a one-line page,
// on a web context and process model like the program's own (one web process for both views,
// the same memory-pressure settings and cache model, software drawing, no GL in this process).
// The desktop benchmark measures it beside the program. Says "floor ready" once both pages have
// loaded; ends on SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <EGL/egl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// As the program's shell sets them up.
constexpr guint memory_limit_mb = 100;

int g_loaded = 0;

// Sets a variable for the length of a call, then puts it back, so the web process started
// later sees the environment as it was.
template <typename Call>
void with_env(const char* name, const char* value, Call&& call)
{
    const char* old = std::getenv(name);
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(name, value, 1);
    call();
    if (saved)
        setenv(name, saved->c_str(), 1);
    else
        unsetenv(name);
}

// As the program does: GDK leaves GL alone and libglvnd finds no EGL vendor for this process, so
// Mesa is loaded in the web process only.
void init_gtk_without_gl(int& argc, char**& argv)
{
    with_env("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null",
             [] { (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS); });
    with_env("GDK_GL", "disable", [&] { gtk_init(&argc, &argv); });
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    if (++g_loaded == 2) {
        std::printf("floor ready\n");
        std::fflush(stdout);
    }
}

gboolean on_stop(gpointer)
{
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

WebKitWebContext* make_context()
{
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, memory_limit_mb);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.3);
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

// A realised window that is never shown, with its view; views after the first are related to it,
// so that both share one web process.
WebKitWebView* hidden_page(WebKitWebContext* context, WebKitWebView* related, const char* line)
{
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    auto* view = WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 440, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_realize(window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    webkit_web_view_load_html(view, line, "about:blank");
    return view;
}

} // namespace

int main(int argc, char** argv)
{
    init_gtk_without_gl(argc, argv);
    WebKitWebContext* context = make_context();
    WebKitWebView* first = hidden_page(context, nullptr, "<p>first</p>");
    hidden_page(context, first, "<p>second</p>");
    g_unix_signal_add(SIGTERM, on_stop, nullptr);
    g_unix_signal_add(SIGINT, on_stop, nullptr);
    gtk_main();
    return 0;
}
