// The tray icon on libayatana-appindicator3.
#include "platform/linux/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "util/log.h"

namespace talvine::platform::linux_desktop::tray {

namespace {

constexpr const char* icon_name = "talvine-tray-icon";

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

std::expected<void, std::string> write_png(const config::RgbaImage& icon, const std::filesystem::path& file)
{
    const std::size_t expected_size = std::size_t{icon.width} * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected_size)
        return std::unexpected(util::str_cat("tray icon is not ", icon.width, "x", icon.height, " RGBA"));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                 static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = util::str_cat("cannot write the tray icon: ", error->message);
        g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return {};
}

} // namespace

struct Indicator::State {
    AppIndicator* indicator = nullptr;
    std::filesystem::path icon_dir;
    // Menu items point here, so it lives as long as the indicator.
    OnItem on_item;

    ~State()
    {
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

std::expected<std::unique_ptr<Indicator>, std::string> Indicator::create(const std::string& id, const config::RgbaImage& icon,
                                                                         const Menu& menu, OnItem on_item)
{
    auto state = std::make_unique<State>();
    state->on_item = std::move(on_item);
    auto dir = make_icon_dir();
    if (!dir)
        return std::unexpected(dir.error());
    state->icon_dir = *dir;
    if (auto written = write_png(icon, state->icon_dir / (std::string(icon_name) + ".png")); !written)
        return std::unexpected(written.error());

    state->indicator = app_indicator_new(id.c_str(), icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!state->indicator)
        return std::unexpected(std::string("cannot create the tray indicator"));
    app_indicator_set_icon_theme_path(state->indicator, state->icon_dir.c_str());
    app_indicator_set_icon_full(state->indicator, icon_name, id.c_str());
    app_indicator_set_menu(state->indicator, GTK_MENU(build_menu(menu, &state->on_item)));
    app_indicator_set_status(state->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Indicator>(new Indicator(std::move(state)));
}

void Indicator::set_menu(const Menu& menu)
{
    app_indicator_set_menu(m_state->indicator, GTK_MENU(build_menu(menu, &m_state->on_item)));
}

} // namespace talvine::platform::linux_desktop::tray
