// The dictation key, showing the overlay, and the finishing task.
#include "app/dictation.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "auth/auth.h"
#include "clipboard/paste.h"
#include "embed/embed.h"
#include "extensions/capability.h"
#include "extensions/download.h"
#include "panel/overlay.h"
#include "platform/events.h"
#include "state/state.h"
#include "stt/cloud.h"
#include "stt/stt.h"
#include "util/log.h"
#include "util/thread_pool.h"

namespace talvine {

util::MutexCell<std::optional<stt::Session>>& CURRENT_SESSION =
    util::leak<util::MutexCell<std::optional<stt::Session>>>();

namespace {

using namespace std::chrono_literals;

// The pill's offset in the overlay's page, in points: 22 before its tail, at least 8.
constexpr std::int64_t pill_before_tail = 22;
constexpr std::int64_t pill_min = 8;

constexpr auto cloud_wait = 3s;
constexpr auto on_device_wait = 30s;

bool model_ready(const extensions::manifest::ProviderDef& provider, const platform::AppHandle& app)
{
    return !provider.download ||
           extensions::download::provider_ready(*provider.download, {app, &app->clock_or_system()});
}

// What the press starts into the slot; the slot stays empty when nothing is recorded.
std::optional<stt::Session> start_dictation(const platform::AppHandle& app)
{
    std::optional<extensions::manifest::ProviderDef> provider;
    if (const auto state = app->shell->state().get<AppState>())
        provider = extensions::capability::Capability{"stt", *state->registry, *state->store}.active();

    if (provider && provider->privacy == extensions::manifest::Privacy::Local) {
        if (model_ready(*provider, app)) {
            show_overlay(app);
            util::log_out(shell_tag, "\u25B6 dictation (on-device, private)");
            return stt::start(app, std::move(*provider));
        }
        // No cloud fallback: what the user chose to keep on the device stays there. A press is the
        // user asking, so its download goes at once, whatever the wait after an earlier failure.
        util::log_out(shell_tag, "on-device model not ready \u2014 downloading (no cloud fallback)");
        extensions::download::ensure_provider_bg(*provider->download, extensions::download::Start::User);
        show_overlay(app);
        stt::emit_interim(app, std::string(preparing_text));
        return std::nullopt;
    }

    std::optional<std::string> token = auth::current_bearer(*app);
    if (!token) {
        util::log_err(shell_tag, "no bearer \u2014 sign in via the tray menu");
        return std::nullopt;
    }
    show_overlay(app);
    util::log_out(shell_tag, "\u25B6 dictation (cloud)");
    return stt::cloud::start(app, std::move(*token));
}

std::int64_t whole_ms(util::Nanos elapsed)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// Whether the dictation key is held for a dictation being recorded: a finished dictation's
// paste waits for it to be let go.
bool recording()
{
    return CURRENT_SESSION.with([](const std::optional<stt::Session>& slot) { return slot.has_value(); });
}

// The pastes' places in the order of the releases. A place passed on out of turn (its text came
// to nothing while an earlier one still waits) is remembered until the turn reaches it.
class PasteLine {
public:
    std::uint64_t join()
    {
        std::lock_guard lock(m_mutex);
        return m_next++;
    }

    void wait_for(std::uint64_t number)
    {
        std::unique_lock lock(m_mutex);
        m_turn.wait(lock, [&] { return m_serving == number; });
    }

    void leave(std::uint64_t number)
    {
        {
            std::lock_guard lock(m_mutex);
            m_left.insert(number);
            while (m_left.erase(m_serving) > 0)
                ++m_serving;
        }
        m_turn.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_turn;
    std::uint64_t m_next = 0;
    std::uint64_t m_serving = 0;
    std::set<std::uint64_t> m_left;
};

// Never destroyed: a finishing task may still pass its place on while the process ends.
PasteLine& paste_line = util::leak<PasteLine>();

} // namespace

void show_overlay(const platform::AppHandle& app)
{
    platform::Shell& shell = *app->shell;
    if (!shell.has_window(overlay_label))
        return;
    const std::int64_t tail = panel::place_overlay(shell, overlay_label);
    const std::int64_t pill = std::max(tail - pill_before_tail, pill_min);
    (void)shell.show_window(overlay_label);
    (void)shell.emit(platform::events::dictation_start,
                     nlohmann::ordered_json{{"pill_offset", static_cast<std::uint64_t>(pill)},
                                            {"tail_offset", static_cast<std::uint64_t>(tail)}});
}

void on_dictate_press(const platform::AppHandle& app)
{
    // Held for the whole press, so two presses can never both start a session.
    CURRENT_SESSION.with([&](std::optional<stt::Session>& slot) {
        if (slot)
            return;
        slot = start_dictation(app);
    });
}

void on_dictate_release(const platform::AppHandle& app)
{
    (void)app->shell->hide_window(overlay_label);
    std::optional<stt::Session> session = CURRENT_SESSION.replace(std::nullopt);
    if (!session)
        return;
    (void)std::move(session->stop_tx).send();
    const util::Nanos limit = session->model == "cloud" ? util::Nanos{cloud_wait} : util::Nanos{on_device_wait};
    util::blocking_pool().post([app, model = std::move(session->model), result = std::move(session->result_rx), limit,
                                place = dictation::PastePlace::take()]() mutable {
        dictation::finish(app, model, std::move(result), limit,
                          dictation::FinishOptions{.queue_embedding = embed::embed_row_async}, std::move(place));
    });
}

namespace dictation {

PastePlace PastePlace::take()
{
    return PastePlace(paste_line.join());
}

PastePlace::PastePlace(std::uint64_t number)
    : m_number(number)
{
}

PastePlace::PastePlace(PastePlace&& other) noexcept
    : m_number(std::exchange(other.m_number, std::nullopt))
{
}

PastePlace::~PastePlace()
{
    if (m_number)
        paste_line.leave(*m_number);
}

void PastePlace::wait_for_turn() const
{
    if (m_number)
        paste_line.wait_for(*m_number);
}

void finish(const platform::AppHandle& app, const std::string& model, util::OneShotReceiver<std::string> result,
            util::Nanos limit, const FinishOptions& options, PastePlace place)
{
    util::Clock& clock = app->clock_or_system();
    const util::Nanos started = clock.monotonic();
    // A time-out, a session that ended without a text and an empty text all end here in silence.
    const auto text = result.recv_for(limit, clock);
    if (!text || text->empty())
        return;
    const std::int64_t duration_ms = whole_ms(clock.monotonic() - started);

    const auto state = app->shell->state().get<AppState>();
    if (!state) {
        place.wait_for_turn();
        clipboard::paste_dictation(app, *text, nullptr, recording);
        return;
    }
    auto row = state->store->insert_dictation(*text, duration_ms, model);
    if (row) {
        (void)app->shell->emit(platform::events::dictation_appended, db::to_json(*row));
        if (options.queue_embedding)
            options.queue_embedding(state->store, db::RowKind::Dictation, row->id, *text);
    } else {
        util::log_err(shell_tag, util::str_cat("dictation insert failed: ", row.error().text()));
    }
    // The text goes where the user dictated it even when it could not be kept.
    place.wait_for_turn();
    clipboard::paste_dictation(app, *text, state->clipboard_paused, recording);
}

} // namespace dictation
} // namespace talvine
