// The retention thread: every 6 hours it deletes the unpinned clips older than 14 days.
#include "db/store.h"

#include <chrono>

#include "state/state.h"

namespace talvine::db {

namespace {

constexpr std::chrono::seconds purge_interval{21'600};
constexpr std::int64_t retention_days = 14;

void purge_once(const platform::AppHandle& app, util::Clock& clock)
{
    const auto state = app->shell->state().get<AppState>();
    if (!state)
        return;
    // The count and any failure alike are dropped: the next round tries again.
    (void)state->store->purge_clips_older_than(purge_cutoff_ms(clock.now_ms(), retention_days));
}

} // namespace

void purge_old_clips_loop(platform::AppHandle app)
{
    util::Clock& clock = app->clock_or_system();
    for (;;) {
        clock.sleep_for(purge_interval);
        purge_once(app, clock);
    }
}

} // namespace talvine::db
