// The tray icon on libayatana-appindicator3, with a fallback of our own for XEmbed trays.
#include "platform/linux/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "util/env.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop::tray {

namespace {

constexpr const char* icon_name = "talvine-tray-icon";
// A template icon's two variants: its own dark glyph for light panels, and white for dark ones.
constexpr const char* dark_icon_name = "talvine-tray-icon-dark";
constexpr const char* light_icon_name = "talvine-tray-icon-light";

struct ItemClick {
    Indicator::OnItem* on_item;
    std::string item_id;
};

void on_item_activated(GtkMenuItem*, gpointer data)
{
    const auto* click = static_cast<const ItemClick*>(data);
    if (*click->on_item)
        (*click->on_item)(click->item_id);
}

void free_item_click(gpointer data, GClosure*)
{
    delete static_cast<ItemClick*>(data);
}

GtkWidget* build_menu(const Menu& menu, Indicator::OnItem* on_item)
{
    GtkWidget* widget = gtk_menu_new();
    for (const MenuEntry& entry : menu.entries) {
        GtkWidget* child = nullptr;
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            child = gtk_menu_item_new_with_label(item->text.c_str());
            gtk_widget_set_sensitive(child, item->enabled);
            g_signal_connect_data(child, "activate", G_CALLBACK(on_item_activated), new ItemClick{on_item, item->id},
                                  free_item_click, GConnectFlags{});
        } else {
            child = gtk_separator_menu_item_new();
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), child);
    }
    gtk_widget_show_all(widget);
    return widget;
}

std::expected<std::filesystem::path, std::string> make_icon_dir()
{
    std::string pattern = (std::filesystem::path(g_get_user_runtime_dir()) / "talvine-tray-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return std::unexpected(util::str_cat("cannot make the tray icon directory: ", std::strerror(errno)));
    return std::filesystem::path(pattern);
}

// gdk-pixbuf's own save opens the file without close-on-exec.
std::expected<void, std::string> write_new_file(const std::filesystem::path& file, const char* bytes, std::size_t size)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::unexpected(util::str_cat("cannot write the tray icon: ", std::strerror(errno)));
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int failure = errno;
            ::close(fd);
            return std::unexpected(util::str_cat("cannot write the tray icon: ", std::strerror(failure)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return std::unexpected(util::str_cat("cannot write the tray icon: ", std::strerror(errno)));
    return {};
}

std::expected<void, std::string> write_png(const config::RgbaImage& icon, const std::filesystem::path& file)
{
    const std::size_t expected_size = std::size_t{icon.width} * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected_size)
        return std::unexpected(util::str_cat("tray icon is not ", icon.width, "x", icon.height, " RGBA"));
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    gchar* png = nullptr;
    gsize size = 0;
    const gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!encoded) {
        std::string text = util::str_cat("cannot write the tray icon: ", error->message);
        g_error_free(error);
        return std::unexpected(std::move(text));
    }
    auto written = write_new_file(file, png, size);
    g_free(png);
    return written;
}

// The template's glyph in white, its alpha kept.
config::RgbaImage in_white(const config::RgbaImage& icon)
{
    config::RgbaImage white = icon;
    for (std::size_t i = 0; i + 3 < white.rgba.size(); i += 4)
        white.rgba[i] = white.rgba[i + 1] = white.rgba[i + 2] = 0xff;
    return white;
}

// Whether the panel the icon sits on is dark. GNOME Shell's top bar is dark in every stock theme,
// whatever the GTK theme; the other panels are drawn in the GTK theme, whose text colour tells.
bool panel_is_dark()
{
    const auto desktop = util::process_env("XDG_CURRENT_DESKTOP");
    if (desktop && desktop->find("GNOME") != std::string::npos)
        return true;
    GtkStyleContext* style = gtk_style_context_new();
    GtkWidgetPath* path = gtk_widget_path_new();
    gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
    // Style sheets match CSS node names, which a path only has when told.
    gtk_widget_path_iter_set_object_name(path, 0, "window");
    gtk_widget_path_iter_add_class(path, 0, GTK_STYLE_CLASS_BACKGROUND);
    gtk_style_context_set_path(style, path);
    gtk_style_context_set_screen(style, gdk_screen_get_default());
    GdkRGBA text{};
    gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &text);
    gtk_widget_path_unref(path);
    g_object_unref(style);
    return 0.2126 * text.red + 0.7152 * text.green + 0.0722 * text.blue > 0.5;
}

// Where no StatusNotifier host is, the indicator falls back to a GtkStatusIcon, which XEmbed
// trays (trayer, stalonetray, older panels) embed. The library's own fallback renames the icon
// after GTK has made its tray window: GTK makes that window again, and each time a tray embeds
// it GDK reports a thaw of updates it never froze. So the indicator type here makes the icon
// itself, unrenamed, and otherwise does what the library's does: the indicator's icon file and
// status, and its menu on either click.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void show_indicator_state(AppIndicator* indicator, gpointer data)
{
    GtkStatusIcon* icon = GTK_STATUS_ICON(data);
    const AppIndicatorStatus status = app_indicator_get_status(indicator);
    const char* name = status == APP_INDICATOR_STATUS_ATTENTION && app_indicator_get_attention_icon(indicator)
                           ? app_indicator_get_attention_icon(indicator)
                           : app_indicator_get_icon(indicator);
    if (name) {
        const char* theme_path = app_indicator_get_icon_theme_path(indicator);
        const std::filesystem::path file =
            std::filesystem::path(theme_path ? theme_path : "") / (std::string(name) + ".png");
        if (theme_path && std::filesystem::exists(file))
            gtk_status_icon_set_from_file(icon, file.c_str());
        else
            gtk_status_icon_set_from_icon_name(icon, name);
    }
    switch (status) {
    case APP_INDICATOR_STATUS_PASSIVE:
        gtk_status_icon_set_visible(icon, FALSE);
        return;
    case APP_INDICATOR_STATUS_ACTIVE:
    case APP_INDICATOR_STATUS_ATTENTION:
        gtk_status_icon_set_visible(icon, TRUE);
        return;
    }
}

void on_indicator_told(AppIndicator* indicator, const char*, gpointer data)
{
    show_indicator_state(indicator, data);
}

void show_indicator_menu(AppIndicator* indicator)
{
    if (GtkMenu* menu = app_indicator_get_menu(indicator))
        gtk_menu_popup_at_pointer(menu, nullptr);
}

void on_icon_activated(GtkStatusIcon*, gpointer data)
{
    show_indicator_menu(static_cast<AppIndicator*>(data));
}

void on_icon_menu(GtkStatusIcon*, guint, guint, gpointer data)
{
    show_indicator_menu(static_cast<AppIndicator*>(data));
}

GtkStatusIcon* make_status_icon(AppIndicator* indicator)
{
    GtkStatusIcon* icon = gtk_status_icon_new();
    if (const char* title = app_indicator_get_title(indicator))
        gtk_status_icon_set_title(icon, title);
    for (const char* change : {APP_INDICATOR_SIGNAL_NEW_ICON, APP_INDICATOR_SIGNAL_NEW_ATTENTION_ICON})
        g_signal_connect(indicator, change, G_CALLBACK(show_indicator_state), icon);
    // These tell the new value too.
    for (const char* change : {APP_INDICATOR_SIGNAL_NEW_STATUS, APP_INDICATOR_SIGNAL_NEW_ICON_THEME_PATH})
        g_signal_connect(indicator, change, G_CALLBACK(on_indicator_told), icon);
    g_signal_connect(icon, "activate", G_CALLBACK(on_icon_activated), indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(on_icon_menu), indicator);
    show_indicator_state(indicator, icon);
    return icon;
}

void drop_status_icon(AppIndicator* indicator, GtkStatusIcon* icon)
{
    g_signal_handlers_disconnect_by_data(indicator, icon);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

void init_indicator_class(gpointer klass, gpointer)
{
    auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
    indicator_class->fallback = make_status_icon;
    indicator_class->unfallback = drop_status_icon;
}

GType indicator_type()
{
    static const GType type =
        g_type_register_static_simple(APP_INDICATOR_TYPE, "TalvineTrayIndicator", sizeof(AppIndicatorClass),
                                      init_indicator_class, sizeof(AppIndicator), nullptr, GTypeFlags{});
    return type;
}

} // namespace

struct Indicator::State {
    AppIndicator* indicator = nullptr;
    std::filesystem::path icon_dir;
    std::string id;
    // Menu items point here, so it lives as long as the indicator.
    OnItem on_item;
    // A template icon follows the theme: the handlers of GTK's theme changes.
    std::vector<gulong> theme_handlers;

    // The variant for the panel's shade now.
    void pick_variant() const
    {
        app_indicator_set_icon_full(indicator, panel_is_dark() ? light_icon_name : dark_icon_name, id.c_str());
    }

    static void on_theme_changed(GObject*, GParamSpec*, gpointer data)
    {
        static_cast<const State*>(data)->pick_variant();
    }

    ~State()
    {
        for (const gulong handler : theme_handlers)
            g_signal_handler_disconnect(gtk_settings_get_default(), handler);
        if (indicator)
            g_object_unref(indicator);
        std::error_code ignored;
        if (!icon_dir.empty())
            std::filesystem::remove_all(icon_dir, ignored);
    }
};

Indicator::Indicator(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

Indicator::~Indicator() = default;

std::expected<std::unique_ptr<Indicator>, std::string> Indicator::create(const std::string& id,
                                                                         const config::RgbaImage& icon, IconKind kind,
                                                                         const Menu& menu, OnItem on_item)
{
    auto state = std::make_unique<State>();
    state->on_item = std::move(on_item);
    state->id = id;
    state->icon_dir = TRY(make_icon_dir());
    const auto png = [&](const char* name) { return state->icon_dir / (std::string(name) + ".png"); };
    if (kind == IconKind::Template) {
        TRY(write_png(icon, png(dark_icon_name)));
        TRY(write_png(in_white(icon), png(light_icon_name)));
    } else {
        TRY(write_png(icon, png(icon_name)));
    }

    // What app_indicator_new makes, of the type with the fallback above.
    state->indicator =
        APP_INDICATOR(g_object_new(indicator_type(), "id", id.c_str(), "category", "ApplicationStatus", "icon-name",
                                   kind == IconKind::Template ? dark_icon_name : icon_name, nullptr));
    if (!state->indicator)
        return std::unexpected(std::string("cannot create the tray indicator"));
    app_indicator_set_icon_theme_path(state->indicator, state->icon_dir.c_str());
    if (kind == IconKind::Template) {
        state->pick_variant();
        for (const char* setting : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"})
            state->theme_handlers.push_back(g_signal_connect(gtk_settings_get_default(), setting,
                                                             G_CALLBACK(State::on_theme_changed), state.get()));
    } else {
        app_indicator_set_icon_full(state->indicator, icon_name, id.c_str());
    }
    app_indicator_set_menu(state->indicator, GTK_MENU(build_menu(menu, &state->on_item)));
    app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Indicator>(new Indicator(std::move(state)));
}

void Indicator::set_menu(const Menu& menu)
{
    app_indicator_set_menu(m_state->indicator, GTK_MENU(build_menu(menu, &m_state->on_item)));
}

} // namespace talvine::platform::linux_desktop::tray
