// The GTK shell's pages: one web context serving the built-in page files through the talvine://
// scheme, a web view per window with the page bridge put into every document, navigation kept
// on the scheme, and events delivered into the pages that subscribed to them.
#include "platform/linux/internal.h"

#include "util/log.h"

namespace talvine::platform::linux_desktop {

namespace {

// The memory a web process is meant to stay within; half of it is where it starts letting go.
constexpr guint web_memory_limit_mb = 100;
// The page bridge among the page files (ui/desktop-bridge.js).
constexpr std::string_view bridge_file = "/desktop-bridge.js";

constexpr GdkRGBA clear_background{0, 0, 0, 0};
// The pages' card colour, rgba(20, 20, 28) made opaque: a window drawn opaque looks the same.
constexpr GdkRGBA card_background{20.0 / 255, 20.0 / 255, 28.0 / 255, 1};
// An opaque window is a rectangle, so the pages square the corners they round (ui/styles).
constexpr const char* square_corners = ":root { --window-radius: 0; }";

void serve_page(WebKitURISchemeRequest* request, gpointer data)
{
    const auto& assets = *static_cast<const config::AssetBundle*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = config::get_asset(assets, path ? path : "");
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto size = static_cast<gint64>(asset->bytes.size());
    auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
    GBytes* data_bytes = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); },
        bytes);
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
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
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
    if (uri && std::string_view(uri).starts_with(std::string(GtkShell::origin) + "/"))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

} // namespace

void GtkShell::Core::start_web_context()
{
    if (auto script = config::get_file(assets, bridge_file))
        bridge = std::string(script->bytes.begin(), script->bytes.end());
    // Two small local pages: past 50 MB a web process is under pressure and lets go of what an
    // idle page need not hold (caches, collected script memory).
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, web_memory_limit_mb);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.3);
    web_context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    // The pages come from the program itself: no page or resource cache is worth its memory.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, scheme, serve_page, &assets, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

void GtkShell::Core::create_view(WebWindow& w)
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    receive_commands(content, w);
    if (bridge) {
        WebKitUserScript* script =
            webkit_user_script_new(bridge->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    // Every view after the first is related to it, so all the pages share one web process
    // instead of one each; each keeps its own settings and content manager.
    WebKitWebView* related = windows.empty() ? nullptr : windows.begin()->second->view;
    WebKitSettings* settings = webkit_settings_new();
    // Two small pages drawn in software: a GL compositor (and the Mesa it loads in every
    // process) would cost far more memory than it saves time.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    w.view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", content, "settings", settings, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                    "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    if (w.spec.javascript_disabled)
        webkit_settings_set_enable_javascript(webkit_web_view_get_settings(w.view), FALSE);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
}

void GtkShell::Core::draw_background(GtkWidget* window)
{
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window));
    webkit_web_view_set_background_color(view, composited ? &clear_background : &card_background);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_remove_all_style_sheets(content);
    if (composited)
        return;
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(square_corners, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, sheet);
    webkit_user_style_sheet_unref(sheet);
}

bool GtkShell::Core::is_local(const WebWindow& w)
{
    const char* uri = webkit_web_view_get_uri(w.view);
    return uri && std::string_view(uri).starts_with(std::string(origin) + "/");
}

void GtkShell::Core::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    // A new document starts with no subscriptions, the old one's handler ids meaning nothing now,
    // and does not hold the keyboard for a capture the old one never ended.
    auto& w = *static_cast<WebWindow*>(data);
    w.subscriptions.clear();
    (void)grab_keyboard(w, false);
}

void GtkShell::Core::deliver(const std::string& event, const std::string& payload)
{
    const std::string name = shell_internal::dump(event);
    for (auto& [label, w] : windows) {
        const std::vector<std::uint64_t> handlers = w->subscriptions.handlers(event);
        if (handlers.empty())
            continue;
        const std::string ids = shell_internal::dump(nlohmann::ordered_json(handlers));
        const std::string script = util::str_cat("window.__TALVINE_INTERNALS__&&window.__TALVINE_INTERNALS__.deliver(",
                                                 name, ",", payload, ",", ids, ")");
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

} // namespace talvine::platform::linux_desktop
