// The update-check task: one check at start, then an hourly wake-up that checks again once a day
// has passed since the last successful check, keeping the found update in the pending slot.
#include "updates/updates.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

#include "platform/events.h"
#include "util/log.h"
#include "util/number.h"

namespace talvine::updates {

namespace {

constexpr std::string_view tag = "updates";
constexpr auto wake_interval = std::chrono::seconds(3600);
constexpr std::uint64_t check_interval_ms = 86'400'000;

std::uint64_t now_ms(util::Clock& clock)
{
    const std::int64_t now = clock.now_ms();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// An optional leading "+", then decimal digits only, with no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    return util::parse_whole<std::uint64_t>(text);
}

// A stored time in the future (the clock was set back) counts as no time passed.
bool check_due(util::Clock& clock, db::Store& store)
{
    const std::uint64_t now = now_ms(clock);
    const std::uint64_t last = last_check_ms(store);
    const std::uint64_t elapsed = now > last ? now - last : 0;
    return elapsed >= check_interval_ms;
}

// Sleeps an hour on the clock; false when the task is asked to stop.
bool sleep_an_hour(util::Clock& clock, const std::stop_token& stop)
{
    std::mutex mutex;
    std::condition_variable woken;
    const std::stop_callback wake_on_stop(stop, [&] {
        std::lock_guard lock(mutex);
        woken.notify_all();
    });
    std::unique_lock lock(mutex);
    return !clock.wait_for(lock, woken, wake_interval, [&] { return stop.stop_requested(); });
}

} // namespace

nlohmann::ordered_json to_json(const UpdateInfo& info)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["version"] = info.version;
    json["notes"] = info.notes ? nlohmann::ordered_json(*info.notes) : nlohmann::ordered_json(nullptr);
    return json;
}

std::uint64_t last_check_ms(db::Store& store)
{
    const auto stored = store.get_setting(last_check_setting);
    if (!stored)
        return 0;
    return parse_unsigned(*stored).value_or(0);
}

void run_check(const platform::AppHandle& app, db::Store& store, PendingUpdate& pending)
{
    auto updater = app->shell->updater();
    if (!updater) {
        util::log_err(tag, "updater unavailable: " + updater.error());
        return;
    }
    auto found = (*updater)->check();
    if (!found) {
        util::log_err(tag, "check failed: " + found.error());
        return;
    }
    (void)store.set_setting(last_check_setting, util::str_cat(now_ms(app->clock_or_system())));
    if (!*found) {
        (void)pending.replace(std::nullopt);
        return;
    }
    UpdateInfo info{(*found)->version, (*found)->notes};
    (void)pending.replace(info);
    (void)app->shell->emit(platform::events::update_available, to_json(info));
}

void run_task(const platform::AppHandle& app, db::Store& store, PendingUpdate& pending, std::stop_token stop)
{
    run_check(app, store, pending);
    while (sleep_an_hour(app->clock_or_system(), stop)) {
        if (check_due(app->clock_or_system(), store))
            run_check(app, store, pending);
    }
}

std::jthread spawn(platform::AppHandle app, std::shared_ptr<db::Store> store, std::shared_ptr<PendingUpdate> pending)
{
    return std::jthread([app = std::move(app), store = std::move(store), pending = std::move(pending)](
                            std::stop_token stop) { run_task(app, *store, *pending, std::move(stop)); });
}

} // namespace talvine::updates
