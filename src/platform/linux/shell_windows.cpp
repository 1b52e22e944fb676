// The GTK shell's windows: one GTK window per window description, its geometry in physical
// pixels, showing and focusing with the time of the user's input, and the floating panels'
// loss of focus.
#include "platform/linux/internal.h"

#include <cmath>

#include "platform/linux/x11.h"
#include "util/log.h"
#include "util/try.h"
// Xlib last: its None and Bool macros would clash with names in the headers above.
#include <gdk/gdkx.h>

namespace talvine::platform::linux_desktop {

namespace {

// How often a window whose focus a keyboard grab has taken is looked at again.
constexpr guint grabbed_focus_check_ms = 100;
// Where a transparent GTK window keeps its shell window, for the screen's signals.
constexpr const char* web_window_key = "talvine-web-window";

// The outline of a shape's box with its rounded corners, in the window's points.
void trace(cairo_t* cr, const shell_internal::ContentShape& shape)
{
    cairo_save(cr);
    cairo_transform(cr, &shape.place);
    const double r = shape.radius;
    const double w = shape.width;
    const double h = shape.height;
    cairo_new_sub_path(cr);
    cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
    cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
    cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_restore(cr);
}

ShellError window_not_found(std::string_view label)
{
    return ShellError{util::str_cat("window not found: ", label)};
}

void set_size_limits(GtkWidget* window, const config::WindowSpec& spec)
{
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
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, static_cast<GdkWindowHints>(hints));
}

} // namespace

// A keyboard grab (a global hotkey held down, ours or another program's) takes the focus in
// GTK's eyes while X keeps it on the window; the window has lost nothing.
bool GtkShell::Core::holds_x_focus(GtkWidget* window)
{
    GdkWindow* own = gtk_widget_get_window(window);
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

guint32 GtkShell::Core::user_time() const
{
    const Time gdk_time = gdk_x11_display_get_user_time(gdk_display_get_default());
    return static_cast<guint32>(user_input ? x11::later_time(gdk_time, user_input->latest()) : gdk_time);
}

std::expected<GtkShell::Core::WebWindow*, ShellError> GtkShell::Core::find(std::string_view label)
{
    const auto found = windows.find(label);
    if (found == windows.end())
        return std::unexpected(window_not_found(label));
    return found->second.get();
}

int GtkShell::Core::scale_of(const WebWindow& w)
{
    return std::max(1, gtk_widget_get_scale_factor(w.window));
}

void GtkShell::Core::create_window(const config::WindowSpec& spec)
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
    gtk_window_set_default_size(window, static_cast<int>(std::lround(spec.width)),
                                static_cast<int>(std::lround(spec.height)));
    set_size_limits(w.window, w.spec);
    if (spec.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (spec.visible_on_all_workspaces)
        gtk_window_stick(window);
    if (spec.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(w.window);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(w.window, visual);
        gtk_widget_set_app_paintable(w.window, TRUE);
        g_object_set_data(G_OBJECT(w.window), web_window_key, &w);
        g_signal_connect(w.window, "draw", G_CALLBACK(on_draw), &w);
        // A compositor may start or stop while the window lives; the handler goes with the window.
        g_signal_connect_object(screen, "composited-changed", G_CALLBACK(on_composited_changed), w.window,
                                G_CONNECT_SWAPPED);
    }
    // Closing a window only hides it: the windows live as long as the shell.
    g_signal_connect(w.window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus_out), &w);

    create_view(w);
    size_view(w, spec.width, spec.height);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    if (spec.transparent)
        draw_for_screen(w);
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

void GtkShell::Core::on_composited_changed(GtkWidget* window)
{
    draw_for_screen(*static_cast<WebWindow*>(g_object_get_data(G_OBJECT(window), web_window_key)));
}

gboolean GtkShell::Core::on_draw(GtkWidget* window, cairo_t* cr, gpointer data)
{
    auto& w = *static_cast<WebWindow*>(data);
    if (!gdk_screen_is_composited(gtk_widget_get_screen(window)))
        return FALSE;
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_restore(cr);
    if (!w.content)
        return TRUE;
    cairo_push_group(cr);
    gtk_container_propagate_draw(GTK_CONTAINER(window), GTK_WIDGET(w.view), cr);
    cairo_pattern_t* page = cairo_pop_group(cr);
    // Where shapes overlap their opacities add up as the page's layers do.
    cairo_push_group_with_content(cr, CAIRO_CONTENT_ALPHA);
    for (const shell_internal::ContentShape& shape : *w.content) {
        trace(cr, shape);
        cairo_set_source_rgba(cr, 0, 0, 0, shape.alpha);
        cairo_fill(cr);
    }
    cairo_pattern_t* opacity = cairo_pop_group(cr);
    cairo_set_source(cr, page);
    cairo_mask(cr, opacity);
    cairo_pattern_destroy(opacity);
    cairo_pattern_destroy(page);
    return TRUE;
}

void GtkShell::Core::shape_window(WebWindow& w)
{
    if (!w.content) {
        gtk_widget_shape_combine_region(w.window, nullptr);
        gtk_widget_input_shape_combine_region(w.window, nullptr);
        return;
    }
    // The shapes drawn without soft edges on a one-bit image of the window, which GDK turns into
    // the region of its set pixels.
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_A1, std::max(width, 1), std::max(height, 1));
    cairo_t* cr = cairo_create(image);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    for (const shell_internal::ContentShape& shape : *w.content)
        if (shape.alpha > 0)
            trace(cr, shape);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(image);
    cairo_surface_destroy(image);
    // A compositor shows the window through what it draws; the pointer still goes only to the
    // shapes, so a click beside them reaches the window beneath.
    gtk_widget_shape_combine_region(w.window,
                                    gdk_screen_is_composited(gtk_widget_get_screen(w.window)) ? nullptr : region);
    gtk_widget_input_shape_combine_region(w.window, region);
    cairo_region_destroy(region);
}

void GtkShell::Core::point_again(WebWindow& w)
{
    GtkWidget* view = GTK_WIDGET(w.view);
    GdkWindow* own = gtk_widget_get_window(view);
    if (!own || !gtk_widget_get_mapped(view))
        return;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(own)));
    // Only a pointer over this window itself: not over another window above it.
    GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
    if (!under || gdk_window_get_toplevel(under) != gtk_widget_get_window(w.window))
        return;
    double x = 0;
    double y = 0;
    GdkModifierType state{};
    gdk_window_get_device_position_double(own, pointer, &x, &y, &state);
    int root_x = 0;
    int root_y = 0;
    gdk_window_get_root_coords(own, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    motion->motion.window = GDK_WINDOW(g_object_ref(own));
    motion->motion.send_event = TRUE;
    motion->motion.time = GDK_CURRENT_TIME;
    motion->motion.x = x;
    motion->motion.y = y;
    motion->motion.x_root = root_x;
    motion->motion.y_root = root_y;
    motion->motion.state = state;
    gdk_event_set_device(motion, pointer);
    gtk_widget_event(view, motion);
    gdk_event_free(motion);
}

void GtkShell::Core::size_view(WebWindow& w, double width, double height)
{
    if (w.spec.resizable)
        return;
    gtk_widget_set_size_request(GTK_WIDGET(w.view), static_cast<int>(std::lround(width)),
                                static_cast<int>(std::lround(height)));
}

// X reports a focus change as a loss and a gain when focus moves onto a window the pointer
// was already giving focus to, and around keyboard grabs. So the loss is only believed once
// the events queued with it have been handled and the window is still not the active one.
gboolean GtkShell::Core::on_focus_out(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* w = static_cast<WebWindow*>(data);
    if (w->focus_check == 0)
        w->focus_check = g_idle_add(check_focus_lost, w);
    return FALSE;
}

gboolean GtkShell::Core::check_focus_lost(gpointer data)
{
    auto* w = static_cast<WebWindow*>(data);
    w->focus_check = 0;
    if (gtk_window_is_active(GTK_WINDOW(w->window)))
        return G_SOURCE_REMOVE;
    // GTK says nothing more until the grab ends, and nothing at all if the focus moves on
    // meanwhile: so it is looked at again until one or the other happens.
    if (gtk_widget_get_mapped(w->window) && holds_x_focus(w->window)) {
        w->focus_check = g_timeout_add(grabbed_focus_check_ms, check_focus_lost, w);
        return G_SOURCE_REMOVE;
    }
    // Copied first: a callback may register another one.
    const std::vector<std::function<void()>> callbacks = w->on_focus_lost;
    for (const auto& callback : callbacks)
        callback();
    return G_SOURCE_REMOVE;
}

bool GtkShell::has_window(std::string_view label)
{
    return m_core
        ->on_main<bool>(*this, [&]() -> std::expected<bool, ShellError> { return m_core->windows.contains(label); })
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
                    {static_cast<std::uint32_t>(std::max(width, 0) * scale),
                     static_cast<std::uint32_t>(std::max(height, 0) * scale)}};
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
        return Monitor{
            Rect{{area.x * scale, area.y * scale},
                 {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)}},
            static_cast<double>(scale)};
    });
    if (!monitor)
        return std::nullopt;
    return *monitor;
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
