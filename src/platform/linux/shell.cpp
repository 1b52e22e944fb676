// The window shell on GTK 3 and WebKitGTK 4.1: its start, its main loop and its end. The other
// parts are in the shell_*.cpp files beside this one (see internal.h).
#include "platform/linux/shell.h"

#include <EGL/egl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/events.h"
#include "platform/linux/install.h"
#include "platform/linux/internal.h"
#include "platform/linux/system.h"
#include "platform/linux/updater.h"
#include "util/env.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

namespace shell_internal {

std::string dump(const nlohmann::ordered_json& value)
{
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace shell_internal

namespace {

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

// A variable set for a moment, then put back as it was.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : m_name(name)
        , m_old(util::process_env(name))
    {
        setenv(name, value, 1);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// This process only shows what the web process draws, which needs no GL; yet GDK opens GLX when it
// opens the display and WebKit an EGL display with its first view, and either loads Mesa with its
// LLVM here, some 25 MB for nothing. GDK is told to leave GL alone, and libglvnd, which reads its
// list of EGL vendors once, at the first EGL call, finds none for this process. Both variables
// are put back at once, before any thread or child (the web process among them) starts, so the web
// process keeps its GL.
void init_gtk_without_gl(int& argc, char**& args, bool& opened)
{
    {
        const ScopedEnv no_vendors("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
        (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    }
    const ScopedEnv no_gdk_gl("GDK_GL", "disable");
    opened = gtk_init_check(&argc, &args);
}

} // namespace

GtkShell::Core::Core(SignatureKeyReader read_signature_key, util::Clock& clock,
                     std::shared_ptr<const x11::UserTime> user_input)
    : main_thread(std::this_thread::get_id())
    , queue(std::make_shared<shell_internal::JobQueue>())
    , user_input(std::move(user_input))
    , read_signature_key(std::move(read_signature_key))
    , clock(clock)
{
}

AppHandle GtkShell::Core::running_app()
{
    std::lock_guard lock(mutex);
    return app;
}

CommandHandler GtkShell::Core::command_handler()
{
    std::lock_guard lock(mutex);
    return commands;
}

void GtkShell::Core::end()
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
    if (page_ends.reload != 0)
        g_source_remove(std::exchange(page_ends.reload, 0));
    for (auto& [label, w] : windows)
        g_signal_handlers_disconnect_by_func(w->view, reinterpret_cast<gpointer>(on_uri_changed), w.get());
    if (page_ends.lost != 0)
        g_source_remove(std::exchange(page_ends.lost, 0));
    // Destroying a focused window takes its focus: nothing may react to that any more.
    for (auto& [label, w] : windows) {
        w->on_focus_lost.clear();
        release_keyboard(*w);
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

GtkShell::GtkShell(std::unique_ptr<Core> core)
    : m_core(std::move(core))
{
}

GtkShell::~GtkShell() = default;

std::expected<std::shared_ptr<GtkShell>, std::string> GtkShell::create(SignatureKeyReader read_signature_key,
                                                                       util::Clock& clock,
                                                                       const std::optional<std::string>& display_name,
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
    bool opened = false;
    init_gtk_without_gl(argc, args, opened);
    if (!opened)
        return std::unexpected(util::str_cat("cannot open the display ",
                                             display_name.value_or(util::process_env("DISPLAY").value_or(""))));
    return std::shared_ptr<GtkShell>(
        new GtkShell(std::make_unique<Core>(std::move(read_signature_key), clock, std::move(user_input))));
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
    // A restart leaves the way a quit does: the new start must find everything put away.
    if (spec.at_end)
        spec.at_end();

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
        restore_core_limit();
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

void GtkShell::set_background_only() {}

std::expected<void, ShellError> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload)
{
    if (!valid_event_name(event))
        return std::unexpected(ShellError{util::str_cat("invalid event name: ", event)});
    auto text = std::make_shared<std::string>(shell_internal::dump(payload));
    Core* core = m_core.get();
    shell_internal::EmitOrder& order = core->emits;
    const std::lock_guard lock(order.mutex);
    const bool interim = event == events::dictation_interim;
    if (interim && order.waiting_interim && order.waiting_interim_at == order.posted) {
        *order.waiting_interim = std::move(*text);
        return {};
    }
    if (interim) {
        order.waiting_interim = text;
        order.waiting_interim_at = order.posted + 1;
    }
    run_on_main([core, event = std::string(event), text, interim] {
        std::string latest;
        {
            const std::lock_guard taken(core->emits.mutex);
            latest = std::move(*text);
            if (interim && core->emits.waiting_interim == text)
                core->emits.waiting_interim.reset();
        }
        core->deliver(event, latest);
    });
    ++order.posted;
    return {};
}

std::expected<std::shared_ptr<Updater>, std::string> GtkShell::updater()
{
    // Asked first: it takes the same lock.
    const auto data_dir = app_data_dir();
    std::lock_guard lock(m_core->mutex);
    if (m_core->updater)
        return m_core->updater;
    if (!m_core->started)
        return std::unexpected(std::string("the shell has not started"));
    if (!data_dir)
        return std::unexpected(data_dir.error().text());
    m_core->updater = TRY(
        HttpUpdater::create(m_core->updater_settings, m_core->read_signature_key, m_core->version, *data_dir,
                            [](const UpdatePackage& package) { return install_program(package, running_program()); }));
    return m_core->updater;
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
        shell_internal::wake_locked(m_core->queue);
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

} // namespace talvine::platform::linux_desktop
