// Start-up of the application: the context thread, the shell's builder and the setup step.
#include "app/startup.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <stop_token>

#include "app/tray_menu_and_hotkeys.h"
#include "auth/auth.h"
#include "clipboard/clipboard.h"
#include "commands/commands.h"
#include "embed/embed.h"
#include "hotkeys/hotkeys.h"
#include "panel/panel.h"
#include "tts/reading/task.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/spawn.h"
#include "util/try.h"

namespace talvine {

namespace {

std::expected<void, std::string> store_app_handle(SetupContext& ctx)
{
    APP_HANDLE.set(ctx.app);
    return {};
}

std::expected<void, std::string> hide_from_dock(SetupContext& ctx)
{
    ctx.app->shell->set_background_only();
    return {};
}

// A failed conversion is a console line; the plain window still works.
std::expected<void, std::string> install_panel(SetupContext& ctx)
{
    panel::install_main_panel(ctx.app);
    return {};
}

std::expected<void, std::string> find_data_dir(SetupContext& ctx)
{
    auto dir = ctx.app->shell->app_data_dir();
    if (!dir)
        return std::unexpected(dir.error().message);
    ctx.data_dir = std::move(*dir);
    return {};
}

std::expected<void, std::string> open_store(SetupContext& ctx)
{
    const std::filesystem::path path = ctx.data_dir / "talvine.db";
    const platform::Platform& os = *ctx.app;
    util::Clock& clock = os.clock_or_system();
    ctx.store = TRY_CONTEXT(db::Store::open(path, db::OpenDeps{*os.keychain, *os.random, clock}), "db open: ");
    util::log_out(shell_tag, util::str_cat("db opened at ", path.string(),
                                           ctx.store->was_reset() ? " (reset: prior DB was undecryptable)" : ""));
    return {};
}

// The monitor thread is never joined; its pause flag goes into AppState.
std::expected<void, std::string> start_clipboard_monitor(SetupContext& ctx)
{
    ctx.clipboard_paused = clipboard::spawn(ctx.app, ctx.store);
    return {};
}

std::expected<void, std::string> create_pending_update(SetupContext& ctx)
{
    ctx.pending_update = std::make_shared<updates::PendingUpdate>();
    return {};
}

// The task is never stopped or joined; it ends with the process.
std::expected<void, std::string> start_update_check(SetupContext& ctx)
{
    TRY_CONTEXT(util::spawn_detached([app = ctx.app, store = ctx.store, pending = ctx.pending_update] {
                    updates::run_task(app, *store, *pending, std::stop_token{});
                }),
                "unable to start the update check: ");
    return {};
}

std::expected<void, std::string> load_registry(SetupContext& ctx)
{
    ctx.registry = extensions::load(ctx.app);
    return {};
}

// Never joined; a thread that cannot start ends start-up.
std::expected<void, std::string> start_embedding_backfill(SetupContext& ctx)
{
    return embed::spawn_backfill(ctx.store);
}

std::expected<void, std::string> manage_state(SetupContext& ctx)
{
    auto state = std::make_shared<AppState>(AppState{
        .store = ctx.store,
        .clipboard_paused = ctx.clipboard_paused,
        .registry = ctx.registry,
        .pending_update = ctx.pending_update,
        .db_was_reset = ctx.store->was_reset(),
    });
    ctx.app->shell->state().manage(std::move(state));
    return {};
}

// A refused default combination is a console line; start-up goes on. The registration waits for
// the OS, so it runs on the hotkeys' thread, where a change or listing from a page comes after it.
std::expected<void, std::string> register_hotkeys(SetupContext& ctx)
{
    hotkeys::post_in_order([app = ctx.app, store = ctx.store] { hotkeys::register_at_startup(app, *store); });
    return {};
}

// The read-aloud task, told the stored voice and speed on its own sender before any command
// posted through tts_send can reach it.
std::expected<void, std::string> start_read_aloud(SetupContext& ctx)
{
    const platform::AppHandle app = ctx.app;
    tts::Engine engine = TRY(tts::start(app, [app] { return auth::current_bearer(*app); }));
    if (auto voice = ctx.store->get_setting("tts_voice"))
        (void)engine.tx.send(tts::cmd::SetVoice{std::move(*voice)});
    if (auto stored = ctx.store->get_setting("tts_speed")) {
        if (auto speed = tts::parse_speed(*stored))
            (void)engine.tx.send(tts::cmd::SetSpeed{*speed});
    }
    TTS_ENGINE.replace(std::move(engine));
    return {};
}

// The tray menu, the built-in image and the icon; each failure ends start-up.
std::expected<void, std::string> create_tray(SetupContext& ctx)
{
    return create_tray_icon(ctx.app);
}

// Never joined: the thread lives as long as the process.
std::expected<void, std::string> start_purge_thread(SetupContext& ctx)
{
    TRY_CONTEXT(util::spawn_detached(db::purge_old_clips_loop, ctx.app), "unable to start the purge thread: ");
    return {};
}

// Runs the context builder on a thread with an 8 MiB stack, as the builder's record is large.
class ContextThread {
public:
    static std::expected<config::GeneratedContext, std::string> build(const ContextBuilder& builder)
    {
        ContextThread job{builder};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
        pthread_t thread;
        const int rc = pthread_create(&thread, &attr, &ContextThread::main, &job);
        pthread_attr_destroy(&attr);
        if (rc != 0)
            return std::unexpected(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
        pthread_join(thread, nullptr);
        if (!job.m_context)
            return std::unexpected("generated context failed during creation: " + job.m_failure);
        return std::move(*job.m_context);
    }

private:
    explicit ContextThread(const ContextBuilder& builder)
        : m_builder(builder)
    {
    }

    static void* main(void* arg)
    {
        auto* job = static_cast<ContextThread*>(arg);
        try {
            job->m_context = job->m_builder(config::builtin_assets());
        } catch (const std::exception& e) {
            job->m_failure = e.what();
        } catch (...) {
            job->m_failure = "unknown failure";
        }
        return nullptr;
    }

    const ContextBuilder& m_builder;
    std::optional<config::GeneratedContext> m_context;
    std::string m_failure;
};

// A clean exit leaves the whole history in the database file: the workers that still hold the
// store find it closed from here on.
void close_store(const platform::Platform& os)
{
    const auto state = os.shell->state().get<AppState>();
    if (!state || !state->store)
        return;
    if (auto closed = state->store->close(); !closed)
        util::log_err(shell_tag, util::str_cat("db close failed: ", closed.error().text()));
}

// The end of a quit and of a restart alike.
void end_cleanly(const platform::Platform& os)
{
    close_store(os);
    // The user's text that a paste put back on the clipboard outlives the program.
    if (os.pasteboard)
        os.pasteboard->hand_over_at_exit();
}

int fatal(std::string_view text)
{
    util::log_err(shell_tag, text);
    return fatal_status;
}

} // namespace

const std::vector<SetupStep>& setup_steps()
{
    static const std::vector<SetupStep> steps = {
        {"app handle", store_app_handle},
        {"background only", hide_from_dock},
        {"main panel", install_panel},
        {"data dir", find_data_dir},
        {"open store", open_store},
        {"clipboard monitor", start_clipboard_monitor},
        {"pending update", create_pending_update},
        {"update check", start_update_check},
        {"provider registry", load_registry},
        {"embedding backfill", start_embedding_backfill},
        {"manage state", manage_state},
        {"hotkeys", register_hotkeys},
        {"read-aloud task", start_read_aloud},
        {"tray icon", create_tray},
        {"purge thread", start_purge_thread},
    };
    return steps;
}

std::expected<void, std::string> setup(const platform::AppHandle& app)
{
    SetupContext ctx{app};
    for (const SetupStep& step : setup_steps()) {
        if (auto done = step.run(ctx); !done)
            return done;
    }
    return {};
}

std::expected<InstanceLock, std::string> lock_one_program(const std::filesystem::path& data_dir)
{
    TRY_CONTEXT(util::make_private_dir(data_dir), util::str_cat("cannot make ", data_dir.string(), ": "));
    const std::filesystem::path path = data_dir / instance_lock_name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(util::str_cat("cannot open ", path.string(), ": ", std::strerror(errno)));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return InstanceLock::Held; // the descriptor stays open until the process ends
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
        return InstanceLock::HeldByAnother;
    return std::unexpected(util::str_cat("cannot lock ", path.string(), ": ", std::strerror(error)));
}

int run(const platform::AppHandle& app, const ContextBuilder& build_context)
{
    // Workers are never joined and may still be encrypting a store page when the process ends:
    // OpenSSL must not tear itself down at exit under them.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    auto context = ContextThread::build(build_context);
    if (!context)
        return fatal(context.error());

    platform::AppSpec spec{
        .commands = commands::dispatch,
        .plugins = {panel::plugin(), global_shortcut_plugin()},
        .setup = setup,
        .at_end = [&app] { end_cleanly(*app); },
        .context = std::move(*context),
    };
    auto status = app->shell->run(std::move(spec), app);
    if (!status)
        return fatal("error while running talvine desktop: " + status.error().message);
    return *status;
}

} // namespace talvine
