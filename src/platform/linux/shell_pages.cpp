// The GTK shell's pages: one web context serving the built-in page files through the talvine://
// scheme, a web view per window with the page bridge put into every document, navigation kept
// on the scheme, and events delivered into the pages that subscribed to them.
#include "platform/linux/internal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "util/json.h"
#include "util/log.h"

namespace talvine::platform::linux_desktop {

namespace {

// The memory a web process is meant to stay within; half of it is where it starts letting go.
constexpr guint web_memory_limit_mb = 100;
// The page bridge among the page files (ui/desktop-bridge.js).
constexpr std::string_view bridge_file = "/desktop-bridge.js";

// What a transparent window's page is drawn over: its card colour, rgba(20, 20, 28), opaque.
constexpr GdkRGBA card_background{20.0 / 255, 20.0 / 255, 28.0 / 255, 1};
// A window the X server cuts has hard edges, so without a compositor the main card's corners are
// square (ui/styles).
constexpr const char* square_corners = ":root { --window-radius: 0; }";
// The list a page's drop-down opens is GTK's, in a window attached to the view: drawn in the
// pages' dark colours rather than the theme's.
constexpr const char* option_list_style =
    "webkitwebview window, webkitwebview window treeview.view { background-color: #1c1c26; color: #f0f0f5; }"
    "webkitwebview window treeview.view:selected { background-color: #3b4170; color: #ffffff; }";
// What tells the bridge that the page was restyled (ui/desktop-bridge.js).
constexpr const char* restyled_script = "dispatchEvent(new Event('talvine:restyled'))";
// Where the bridge tells the shell the shapes of the page's content (ui/desktop-bridge.js).
constexpr const char* content_handler = "talvineContent";
// The program's console tag (state/state.h), which this layer does not reach.
constexpr std::string_view console_tag = "talvine/desktop";
// A web process that ends three times within a minute is ending for a reason a new one would meet
// again: the pages are not loaded once more.
constexpr std::size_t page_ends_given_up = 3;
constexpr std::chrono::minutes page_ends_window{1};
// A page marks a few elements; more shapes than this are no content the shell draws.
constexpr std::size_t max_content_shapes = 64;
// Lengths and places past this are no window's: X coordinates are 16-bit.
constexpr double max_coordinate = 32767;

// The shapes of {"content": [[a, b, c, d, e, f, width, height, radius, alpha], ...]}: a box of
// width x height with rounded corners, placed by the matrix (a, b, c, d, e, f). None when the
// message is not that; a shape too large, empty or that no matrix can place is left out.
std::optional<std::vector<shell_internal::ContentShape>> content_shapes(JSCValue* message)
{
    if (!jsc_value_is_object(message))
        return std::nullopt;
    JSCValue* member = jsc_value_object_get_property(message, "content");
    char* json = jsc_value_is_array(member) ? jsc_value_to_json(member, 0) : nullptr;
    g_object_unref(member);
    if (!json)
        return std::nullopt;
    auto list = util::parse_json(json);
    g_free(json);
    if (!list || !list->is_array() || list->size() > max_content_shapes)
        return std::nullopt;
    std::vector<shell_internal::ContentShape> shapes;
    for (const auto& entry : *list) {
        if (!entry.is_array() || entry.size() != 10 ||
            !std::ranges::all_of(entry, [](const auto& number) { return number.is_number(); }))
            return std::nullopt;
        std::array<double, 10> n{};
        for (std::size_t i = 0; i < n.size(); ++i)
            n[i] = entry[i].template get<double>();
        if (!std::ranges::all_of(n, [](double x) { return std::isfinite(x) && std::fabs(x) <= max_coordinate; }))
            continue;
        shell_internal::ContentShape shape;
        cairo_matrix_init(&shape.place, n[0], n[1], n[2], n[3], n[4], n[5]);
        cairo_matrix_t inverse = shape.place;
        if (cairo_matrix_invert(&inverse) != CAIRO_STATUS_SUCCESS || n[6] <= 0 || n[7] <= 0)
            continue;
        shape.width = n[6];
        shape.height = n[7];
        shape.radius = std::clamp(n[8], 0.0, std::min(n[6], n[7]) / 2);
        shape.alpha = std::clamp(n[9], 0.0, 1.0);
        shapes.push_back(shape);
    }
    return shapes;
}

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

// Why WebKit says the pages' web process ended, for the console.
std::string_view ending(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "was ended by the program";
    }
    return "ended";
}

} // namespace

void GtkShell::Core::start_web_context()
{
    if (GdkScreen* screen = gdk_screen_get_default()) {
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, option_list_style, -1, nullptr);
        gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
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

    webkit_user_content_manager_register_script_message_handler(content, content_handler);
    g_signal_connect(content, (std::string("script-message-received::") + content_handler).c_str(),
                     G_CALLBACK(on_content_message), &w);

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
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_pages_ended), &w);
    g_signal_connect(w.view, "notify::uri", G_CALLBACK(on_uri_changed), &w);
}

void GtkShell::Core::draw_for_screen(WebWindow& w)
{
    webkit_web_view_set_background_color(w.view, &card_background);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w.view);
    webkit_user_content_manager_remove_all_style_sheets(content);
    if (!gdk_screen_is_composited(gtk_widget_get_screen(w.window))) {
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(square_corners, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                  WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    // Restyled corners change no element's size: the bridge is told to look at the content again.
    webkit_web_view_evaluate_javascript(w.view, restyled_script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    shape_window(w);
    gtk_widget_queue_draw(w.window);
}

void GtkShell::Core::on_content_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data)
{
    auto& w = *static_cast<WebWindow*>(data);
    if (!is_local(w))
        return;
    auto shapes = content_shapes(webkit_javascript_result_get_js_value(message));
    if (!shapes)
        return;
    w.content = std::move(*shapes);
    shape_window(w);
    gtk_widget_queue_draw(w.window);
    // A sheet opened or a part came or went: the pointer may rest over something else now.
    point_again(w);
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
    w.committed = true;
    w.subscriptions.clear();
    (void)grab_keyboard(w, false);
}

void GtkShell::Core::on_pages_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    Core& core = *static_cast<WebWindow*>(data)->core;
    PageEnds& ends = core.page_ends;
    // Only an end the shell asked for itself is expected; the other views hear of the same end.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || ends.reload != 0 || ends.given_up)
        return;
    const util::Nanos now = core.clock.monotonic();
    while (!ends.times.empty() && now - ends.times.front() >= page_ends_window)
        ends.times.pop_front();
    ends.times.push_back(now);
    if (ends.times.size() >= page_ends_given_up) {
        ends.given_up = true;
        util::log_err(console_tag, util::str_cat("the pages' web process ", ending(reason),
                                                 ", its third end within a minute: the pages are not loaded again"));
        return;
    }
    util::log_err(console_tag, util::str_cat("the pages' web process ", ending(reason), ": loading the pages again"));
    ends.reload = g_idle_add(reload_pages, &core);
}

gboolean GtkShell::Core::reload_pages(gpointer data)
{
    Core& core = *static_cast<Core*>(data);
    core.page_ends.reload = 0;
    for (auto& [label, w] : core.windows)
        webkit_web_view_load_uri(w->view, (std::string(origin) + "/" + w->spec.url).c_str());
    return G_SOURCE_REMOVE;
}

void GtkShell::Core::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data)
{
    auto& w = *static_cast<WebWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && *uri)
        return;
    // Only a document that committed is loaded again: a load that fails before that is not
    // retried over and over.
    const bool lost = std::exchange(w.committed, false);
    PageEnds& ends = w.core->page_ends;
    if (!lost || ends.reload != 0 || ends.given_up || ends.lost != 0)
        return;
    ends.lost = g_idle_add(load_lost_pages, w.core);
}

gboolean GtkShell::Core::load_lost_pages(gpointer data)
{
    Core& core = *static_cast<Core*>(data);
    core.page_ends.lost = 0;
    // An end said meanwhile loads every page itself.
    if (core.page_ends.reload != 0 || core.page_ends.given_up)
        return G_SOURCE_REMOVE;
    for (auto& [label, w] : core.windows) {
        const char* uri = webkit_web_view_get_uri(w->view);
        if ((!uri || !*uri) && !webkit_web_view_is_loading(w->view))
            webkit_web_view_load_uri(w->view, (std::string(origin) + "/" + w->spec.url).c_str());
    }
    return G_SOURCE_REMOVE;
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
