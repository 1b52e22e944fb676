// The in-memory window shell and its event loop.
#include "platform/memory/shell.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "util/log.h"
#include "util/oneshot.h"
#include "util/try.h"

namespace talvine::platform::memory {

namespace {

// Runs an application's start-up and event loop on one thread, against windows, trays and events
// that are mere data under m_mutex. run() creates the windows, starts the plugins and calls setup,
// then loop() takes jobs off a queue until an exit status is set. Other threads reach the loop
// through run_on_main(), on which invoke_payload() and click_tray_item() build. Journalled calls
// reach the journal before the lock is taken, so a scripted failure returns with the state
// untouched.
std::uint32_t to_physical(double logical, double scale)
{
    // Clamped at zero before the cast, since a negative size has no unsigned form. Halves round
    // up: 333 at scale 1.5 is 499.5 and becomes 500.
    return static_cast<std::uint32_t>(std::lround(std::max(0.0, logical * scale)));
}

// A disabled item counts as absent, as the user could not click it.
bool has_enabled_item(const Menu& menu, std::string_view id)
{
    return std::ranges::any_of(menu.entries, [&](const MenuEntry& entry) {
        const auto* item = std::get_if<MenuItem>(&entry);
        return item && item->enabled && item->id == id;
    });
}

} // namespace

MemoryShell::MemoryShell(std::shared_ptr<Journal> journal, std::filesystem::path data_dir,
                         std::shared_ptr<Updater> updater)
    : m_journal(std::move(journal))
    , m_data_dir(std::move(data_dir))
    , m_updater(std::move(updater))
{
}

// Turns the journal's scripted message into a ShellError. Callers use it before locking m_mutex
// and before looking anything up, so a call with an unknown label is journalled too.
std::expected<void, ShellError> MemoryShell::enter(std::string call, std::string_view detail)
{
    if (auto failure = m_journal->enter(std::move(call), std::string(detail)))
        return std::unexpected(ShellError{std::move(*failure)});
    return {};
}

// Works once per shell: the phase goes from Idle through Starting and Running to Ended and never
// back. It blocks the calling thread, which becomes the main thread, until exit() or restart() is
// called or start-up fails.
std::expected<int, ShellError> MemoryShell::run(AppSpec startup, const AppHandle& app)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_phase != Phase::Idle)
            return std::unexpected(ShellError{"the shell has already run"});
        m_phase = Phase::Starting;
        m_app = app;
        // The handler moves into the shell so that end() can drop it; start() reads only the other
        // parts of startup.
        m_commands = std::move(startup.commands);
    }
    // Set before start(), so plugins and setup already count as being on the main thread.
    m_main_thread = std::this_thread::get_id();
    // A failed start skips the loop and at_end, but still ends the shell, which drops the jobs
    // queued so far.
    if (auto started = start(startup, app); !started) {
        end();
        return std::unexpected(std::move(started.error()));
    }
    const int status = loop();
    // The phase is already Ended here, so a job that at_end posts is dropped instead of run.
    if (startup.at_end)
        startup.at_end();
    // Where a real shell replaces the process with a new start.
    if (status == restart_status)
        m_journal->record("shell.relaunch");
    return status;
}

// Stops at the first failure. Windows come first, so plugins and setup can find them; jobs posted
// meanwhile wait in the queue until the loop begins.
std::expected<void, ShellError> MemoryShell::start(const AppSpec& startup, const AppHandle& app)
{
    for (const config::WindowSpec& window : startup.context.config.windows) {
        if (!window.create)
            continue;
        TRY(enter("shell.create_window", window.label));
        create_window(window);
    }
    for (const Plugin& plugin : startup.plugins) {
        // A plugin without init is journalled as well, and can be made to fail.
        TRY(enter("shell.plugin", plugin.name));
        if (!plugin.init)
            continue;
        if (auto ready = plugin.init(app); !ready)
            return std::unexpected(ShellError{std::move(ready.error())});
    }
    TRY(enter("shell.setup", {}));
    if (!startup.setup)
        return {};
    if (auto ready = startup.setup(app); !ready)
        return std::unexpected(ShellError{std::move(ready.error())});
    return {};
}

// Sizes are described in logical units and stored in physical ones. With a 2000x1000 monitor at
// scale 2, a centred 400x300 window becomes 800x600, leaving 1200x400 free, and so sits 600 right
// and 200 down from the monitor's origin. Without a monitor the scale is 1 and the position keeps
// its default.
void MemoryShell::create_window(const config::WindowSpec& described)
{
    std::lock_guard lock(m_mutex);
    const double scale = m_monitor ? m_monitor->scale_factor : 1.0;
    WindowState window;
    window.visible = described.visible;
    window.scale_factor = scale;
    window.rect.size = {to_physical(described.width, scale), to_physical(described.height, scale)};
    if (m_monitor) {
        const Rect& screen = m_monitor->rect;
        window.rect.position = screen.position;
        if (described.center) {
            // Signed, because a window may be larger than the screen: 1200 on a screen 1000 wide
            // leaves -200 and shifts the window 100 to the left, where unsigned arithmetic would
            // wrap.
            const auto free_width = static_cast<std::int64_t>(screen.size.width) - window.rect.size.width;
            const auto free_height = static_cast<std::int64_t>(screen.size.height) - window.rect.size.height;
            window.rect.position.x += static_cast<std::int32_t>(free_width / 2);
            window.rect.position.y += static_cast<std::int32_t>(free_height / 2);
        }
    }
    m_windows.insert_or_assign(described.label, window);
}

int MemoryShell::loop()
{
    std::unique_lock lock(m_mutex);
    m_phase = Phase::Running;
    // Stays true after the loop ends, unlike the phase, so wait_until_running() can't miss a short
    // run.
    m_reached_loop = true;
    m_changed.notify_all();
    while (true) {
        m_changed.wait(lock, [&] { return m_exit_status || !m_jobs.empty(); });
        // The exit status is looked at before the queue, so jobs still waiting are not run but
        // left for end() to drop. An exit() called during setup ends the loop before its first
        // job.
        if (m_exit_status)
            break;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // A job calls back into shell methods that lock m_mutex, which is not recursive; running
        // it under the lock would deadlock.
        lock.unlock();
        job();
        // Whatever the job holds is released before the lock is taken again.
        job = nullptr;
        lock.lock();
    }
    const int status = *m_exit_status;
    // end() takes the lock itself.
    lock.unlock();
    end();
    return status;
}

void MemoryShell::end()
{
    // Dropped outside the lock: what a job or the handler holds may post to this shell as it goes.
    std::deque<std::function<void()>> dropped;
    AppHandle app;
    CommandHandler commands;
    {
        std::lock_guard lock(m_mutex);
        // The phase changes under the same lock as the queue is emptied: a job posted at that
        // moment is either swapped out here or refused by run_on_main(), never left behind.
        m_phase = Phase::Ended;
        dropped.swap(m_jobs);
        // A handle from make_memory_platform() leads to a Platform that holds this shell. Letting
        // go of it breaks that cycle, which would otherwise keep both alive.
        app = std::exchange(m_app, nullptr);
        commands = std::exchange(m_commands, nullptr);
    }
    // Wakes wait_until_running() when start-up failed and the loop will not be reached.
    m_changed.notify_all();
}

ManagedState& MemoryShell::state()
{
    return m_state;
}

std::expected<std::filesystem::path, ShellError> MemoryShell::app_data_dir()
{
    TRY(enter("shell.app_data_dir", {}));
    return m_data_dir;
}

void MemoryShell::set_background_only()
{
    m_journal->record("shell.set_background_only");
}

// The caller must hold m_mutex and use the pointer only under that same lock. It writes no journal
// entry, so the test-facing helpers can share it.
std::expected<WindowState*, ShellError> MemoryShell::find_window(std::string_view label)
{
    const auto found = m_windows.find(label);
    if (found == m_windows.end())
        return std::unexpected(ShellError{util::str_cat("window not found: ", label)});
    return &found->second;
}

bool MemoryShell::has_window(std::string_view label)
{
    m_journal->record("shell.has_window", std::string(label));
    std::lock_guard lock(m_mutex);
    return m_windows.contains(label);
}

std::expected<void, ShellError> MemoryShell::show_window(std::string_view label)
{
    TRY(enter("shell.show_window", label));
    std::lock_guard lock(m_mutex);
    TRY(find_window(label))->visible = true;
    return {};
}

std::expected<void, ShellError> MemoryShell::hide_window(std::string_view label)
{
    TRY(enter("shell.hide_window", label));
    std::lock_guard lock(m_mutex);
    WindowState* window = TRY(find_window(label));
    window->visible = false;
    // A hidden window can't keep the focus; showing it again does not give it back.
    window->focused = false;
    return {};
}

std::expected<void, ShellError> MemoryShell::focus_window(std::string_view label)
{
    TRY(enter("shell.focus_window", label));
    std::lock_guard lock(m_mutex);
    // Looked up before the others lose focus, so an unknown label leaves the focus where it was.
    WindowState* target = TRY(find_window(label));
    for (auto& [name, window] : m_windows)
        window.focused = false;
    target->focused = true;
    return {};
}

std::expected<bool, ShellError> MemoryShell::is_visible(std::string_view label)
{
    TRY(enter("shell.is_visible", label));
    std::lock_guard lock(m_mutex);
    return TRY(find_window(label))->visible;
}

std::expected<Rect, ShellError> MemoryShell::window_rect(std::string_view label)
{
    TRY(enter("shell.window_rect", label));
    std::lock_guard lock(m_mutex);
    return TRY(find_window(label))->rect;
}

std::expected<void, ShellError> MemoryShell::set_window_position(std::string_view label, PhysicalPosition position)
{
    TRY(enter("shell.set_window_position", label));
    std::lock_guard lock(m_mutex);
    TRY(find_window(label))->rect.position = position;
    return {};
}

std::expected<void, ShellError> MemoryShell::set_window_size(std::string_view label, PhysicalSize size)
{
    TRY(enter("shell.set_window_size", label));
    std::lock_guard lock(m_mutex);
    TRY(find_window(label))->rect.size = size;
    return {};
}

std::expected<double, ShellError> MemoryShell::scale_factor(std::string_view label)
{
    TRY(enter("shell.scale_factor", label));
    std::lock_guard lock(m_mutex);
    return TRY(find_window(label))->scale_factor;
}

std::optional<Monitor> MemoryShell::primary_monitor()
{
    m_journal->record("shell.primary_monitor");
    std::lock_guard lock(m_mutex);
    return m_monitor;
}

std::expected<void, ShellError> MemoryShell::create_tray(TrayIconSpec tray)
{
    TRY(enter("shell.create_tray", tray.id));
    std::lock_guard lock(m_mutex);
    const bool exists =
        std::ranges::any_of(m_trays, [&](const Tray& existing) { return existing.settings.id == tray.id; });
    if (exists)
        return std::unexpected(ShellError{"tray already exists: " + tray.id});
    // A new tray has no rectangle until set_tray_rect() gives it one.
    m_trays.push_back(Tray{std::move(tray), std::nullopt});
    return {};
}

std::expected<void, ShellError> MemoryShell::set_tray_menu(std::string_view tray_id, Menu menu)
{
    TRY(enter("shell.set_tray_menu", tray_id));
    std::lock_guard lock(m_mutex);
    const auto tray =
        std::ranges::find(m_trays, tray_id, [](const Tray& t) { return std::string_view(t.settings.id); });
    if (tray == m_trays.end())
        return std::unexpected(ShellError{util::str_cat("tray not found: ", tray_id)});
    // Only the menu changes; the tray's on_menu_event stays and serves the new items.
    tray->settings.menu = std::move(menu);
    return {};
}

bool MemoryShell::has_tray(std::string_view tray_id)
{
    m_journal->record("shell.has_tray", std::string(tray_id));
    std::lock_guard lock(m_mutex);
    return std::ranges::any_of(m_trays, [&](const Tray& tray) { return tray.settings.id == tray_id; });
}

std::optional<Rect> MemoryShell::tray_rect(std::string_view tray_id)
{
    m_journal->record("shell.tray_rect", std::string(tray_id));
    std::lock_guard lock(m_mutex);
    const auto tray =
        std::ranges::find(m_trays, tray_id, [](const Tray& t) { return std::string_view(t.settings.id); });
    if (tray == m_trays.end())
        return std::nullopt;
    // May be empty as well, so none means either no such tray or a tray without a rectangle.
    return tray->rect;
}

std::expected<void, ShellError> MemoryShell::emit(std::string_view event, const nlohmann::ordered_json& payload)
{
    TRY(enter("shell.emit", event));
    // A refused name shows in the journal but not in emitted().
    if (!valid_event_name(event))
        return std::unexpected(ShellError{util::str_cat("invalid event name: ", event)});
    std::lock_guard lock(m_mutex);
    m_emitted.push_back(EmittedEvent{std::string(event), payload});
    return {};
}

std::expected<std::shared_ptr<Updater>, std::string> MemoryShell::updater()
{
    if (auto failure = m_journal->enter("shell.updater"))
        return std::unexpected(std::move(*failure));
    if (!m_updater)
        return std::unexpected(std::string("no updater configured"));
    return m_updater;
}

// Jobs run in the order posted and never inside this call, even when it comes from the main
// thread. Before run() they simply wait.
void MemoryShell::run_on_main(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_phase != Phase::Ended) {
            m_jobs.push_back(std::move(job));
            // The loop and wait_until_running() share this condition variable; waking just one
            // waiter could pick the wrong one and leave the job unnoticed.
            m_changed.notify_all();
            return;
        }
    }
    // The loop is over: the job is dropped here, outside the lock, like the ones it left queued.
}

// False on every thread before run(), as a default thread id matches no running thread.
bool MemoryShell::on_main_thread() const
{
    return m_main_thread.load() == std::this_thread::get_id();
}

void MemoryShell::exit(int status)
{
    m_journal->record("shell.exit", util::str_cat(status));
    std::lock_guard lock(m_mutex);
    // The first request wins: exit(3) followed by restart() ends with 3 and no relaunch.
    if (!m_exit_status)
        m_exit_status = status;
    m_changed.notify_all();
}

void MemoryShell::restart()
{
    m_journal->record("shell.restart");
    std::lock_guard lock(m_mutex);
    if (!m_exit_status)
        m_exit_status = restart_status;
    m_changed.notify_all();
}

// Both are copied under one lock, so a caller can't get the handler from before end() and the app
// from after it.
std::pair<CommandHandler, AppHandle> MemoryShell::command_handler() const
{
    std::lock_guard lock(m_mutex);
    return {m_commands, m_app};
}

AppHandle MemoryShell::running_app() const
{
    std::lock_guard lock(m_mutex);
    return m_app;
}

std::optional<Answer> MemoryShell::invoke(std::string window, std::string command, const nlohmann::json& args,
                                          std::chrono::milliseconds real_timeout)
{
    return invoke_payload(std::move(window), std::move(command), JsonPayload{args.dump()}, real_timeout);
}

// Posts the command to the main thread and blocks for the answer, so it must be called from
// another thread: on the main thread the loop could not reach the job before the timeout. None
// means a timeout or a responder dropped unanswered, which includes a shell that has already
// ended.
std::optional<Answer> MemoryShell::invoke_payload(std::string window, std::string command, Payload args,
                                                  std::chrono::milliseconds real_timeout)
{
    auto [sender, receiver] = util::oneshot<Answer>();
    // std::function needs a copyable callable; the sender is move-only.
    // Only the responder holds the sender, so a responder dropped unanswered closes the channel.
    auto slot = std::make_shared<util::OneShotSender<Answer>>(std::move(sender));
    Responder responder([slot = std::move(slot)](Answer answer) { (void)std::move(*slot).send(std::move(answer)); });

    run_on_main(
        [this, window = std::move(window), command = std::move(command), args = std::move(args), responder]() mutable {
            auto [handler, app] = command_handler();
            // The original moves into the invocation, so this copy is what can still reject a
            // command that no handler took.
            Responder keep = responder;
            const bool served = handler && handler(Invocation{std::move(window), command, std::move(args),
                                                              std::move(responder), std::move(app)});
            if (!served)
                keep.reject(util::str_cat("Command ", command, " not found"));
        });
    // Only the job holds the responder now: dropping it unanswered closes the channel.
    responder = Responder();

    auto answer = receiver.recv_for(real_timeout);
    if (!answer)
        return std::nullopt;
    return std::move(*answer);
}

// True means an enabled item with that id exists, not that anything ran: the handler is only
// posted, and a tray without one still answers true. With the same id in two trays, the one
// created first is used.
bool MemoryShell::click_tray_item(std::string id)
{
    std::function<void(const AppHandle&, const std::string&)> handler;
    {
        std::lock_guard lock(m_mutex);
        const auto tray =
            std::ranges::find_if(m_trays, [&](const Tray& t) { return has_enabled_item(t.settings.menu, id); });
        if (tray == m_trays.end())
            return false;
        handler = tray->settings.on_menu_event;
    }
    if (!handler)
        return true;
    // The app is looked up when the job runs, not at the click, since a click may come before
    // run() has stored it.
    run_on_main([this, handler = std::move(handler), id = std::move(id)] { handler(running_app(), id); });
    return true;
}

bool MemoryShell::wait_until_running(std::chrono::milliseconds real_timeout)
{
    std::unique_lock lock(m_mutex);
    // Ended is awaited too, so a failed start answers false at once rather than after the whole
    // timeout.
    m_changed.wait_for(lock, real_timeout, [&] { return m_reached_loop || m_phase == Phase::Ended; });
    return m_reached_loop;
}

std::vector<EmittedEvent> MemoryShell::emitted() const
{
    std::lock_guard lock(m_mutex);
    return m_emitted;
}

void MemoryShell::clear_emitted()
{
    std::lock_guard lock(m_mutex);
    m_emitted.clear();
    m_emitted.shrink_to_fit();
}

std::optional<WindowState> MemoryShell::window(std::string_view label) const
{
    std::lock_guard lock(m_mutex);
    const auto found = m_windows.find(label);
    if (found == m_windows.end())
        return std::nullopt;
    return found->second;
}

// Leaves no journal entry; MemoryPanels::order_out() relies on that, having recorded the call
// under its own name.
bool MemoryShell::set_window_visible(std::string_view label, bool visible)
{
    std::lock_guard lock(m_mutex);
    auto window = find_window(label);
    if (!window)
        return false;
    (*window)->visible = visible;
    if (!visible)
        (*window)->focused = false;
    return true;
}

bool MemoryShell::set_scale_factor(std::string_view label, double factor)
{
    // Written as a negation so that NaN is refused along with zero and negatives.
    if (!(factor > 0))
        return false;
    std::lock_guard lock(m_mutex);
    auto found = find_window(label);
    if (!found)
        return false;
    WindowState& window = **found;
    const double old = window.scale_factor;
    // Keeps the logical size, not the physical one: 800 wide at scale 2 is 400 logical, and
    // becomes 600 at scale 1.5. The position is left alone.
    window.rect.size = {to_physical(window.rect.size.width / old, factor),
                        to_physical(window.rect.size.height / old, factor)};
    window.scale_factor = factor;
    return true;
}

void MemoryShell::set_primary_monitor(std::optional<Monitor> monitor)
{
    std::lock_guard lock(m_mutex);
    // Only windows created from now on take their scale and position from it; those that exist
    // keep theirs.
    m_monitor = monitor;
}

bool MemoryShell::set_tray_rect(std::string_view tray_id, std::optional<Rect> rect)
{
    std::lock_guard lock(m_mutex);
    const auto tray =
        std::ranges::find(m_trays, tray_id, [](const Tray& t) { return std::string_view(t.settings.id); });
    if (tray == m_trays.end())
        return false;
    tray->rect = rect;
    return true;
}

std::optional<TrayIconSpec> MemoryShell::tray(std::string_view tray_id) const
{
    std::lock_guard lock(m_mutex);
    const auto tray =
        std::ranges::find(m_trays, tray_id, [](const Tray& t) { return std::string_view(t.settings.id); });
    if (tray == m_trays.end())
        return std::nullopt;
    return tray->settings;
}

} // namespace talvine::platform::memory
