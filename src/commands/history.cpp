// The history commands: listing, keyword and semantic search, pinning, deleting, purging, editing
// a dictation, thumbnails, and pasting a text or an image clip into the application in front.
#include "clipboard/clipboard.h"
#include "clipboard/paste.h"
#include "commands/internal.h"
#include "panel/main_panel.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/spawn.h"
#include "util/try.h"

namespace talvine::commands {

nlohmann::ordered_json to_json(const ScoredRow& row)
{
    return {{"id", row.id}, {"score", util::float_json(row.score)}};
}

namespace internal {

namespace {

constexpr std::int64_t default_limit = 200;

Answer list_clips(Call& call)
{
    const auto state = TRY(call.state());
    const auto limit = TRY(call.optional_integer("limit"));
    return stored(state->store->list_clips(limit.value_or(default_limit)));
}

Answer list_dictations(Call& call)
{
    const auto state = TRY(call.state());
    const auto limit = TRY(call.optional_integer("limit"));
    return stored(state->store->list_dictations(limit.value_or(default_limit)));
}

Answer search_clips(Call& call)
{
    const auto state = TRY(call.state());
    const std::string query = TRY(call.text("q"));
    const auto limit = TRY(call.optional_integer("limit"));
    return stored(state->store->search_clips(query, limit.value_or(default_limit)));
}

Answer search_dictations(Call& call)
{
    const auto state = TRY(call.state());
    const std::string query = TRY(call.text("q"));
    const auto limit = TRY(call.optional_integer("limit"));
    return stored(state->store->search_dictations(query, limit.value_or(default_limit)));
}

// Runs on the searches' own thread: the embedding may load the model first, and waits for
// the model's run while the embedding worker or the backfill has it.
Answer semantic_search(Call& call)
{
    const auto state = TRY(call.state());
    const std::string query = TRY(call.text("query"));
    const auto limit = TRY(call.optional_unsigned("limit"));
    const std::vector<ScoredRow> rows = TRY(search::semantic_search(*state->store, query, limit));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const ScoredRow& row : rows)
        out.push_back(to_json(row));
    return out;
}

Answer set_pinned(Call& call)
{
    const auto state = TRY(call.state());
    const KindArg kind = TRY(call.kind("kind"));
    const std::string id = TRY(call.text("id"));
    const bool pinned = TRY(call.flag("pinned"));
    return stored(state->store->set_pinned(row_kind(kind), id, pinned));
}

Answer delete_row(Call& call)
{
    const auto state = TRY(call.state());
    const KindArg kind = TRY(call.kind("kind"));
    const std::string id = TRY(call.text("id"));
    return stored(state->store->remove(row_kind(kind), id));
}

Answer delete_all(Call& call)
{
    const auto state = TRY(call.state());
    const KindArg kind = TRY(call.kind("kind"));
    const bool keep_pinned = TRY(call.flag("keepPinned"));
    return stored(state->store->delete_all(row_kind(kind), keep_pinned));
}

// The cut-off saturates: a huge number of days deletes nothing rather than wrapping round to
// delete everything.
Answer purge_clips(Call& call)
{
    const auto state = TRY(call.state());
    const std::int64_t days = TRY(call.integer("days"));
    const std::int64_t cutoff = db::purge_cutoff_ms(call.app()->clock_or_system().now_ms(), days);
    return stored(state->store->purge_clips_older_than(cutoff));
}

// The row keeps the embedding of its earlier text.
Answer update_dictation_text(Call& call)
{
    const auto state = TRY(call.state());
    const std::string id = TRY(call.text("id"));
    const std::string text = TRY(call.text("text"));
    return stored(state->store->update_dictation_text(id, text));
}

Answer get_clip_thumb(Call& call)
{
    const auto state = TRY(call.state());
    const std::string id = TRY(call.text("id"));
    auto thumb = state->store->get_clip_thumb(id);
    if (!thumb)
        return std::unexpected(thumb.error().text());
    if (!*thumb)
        return null_answer();
    return util::base64_encode(**thumb);
}

// The monitor is paused from now, by a hold the paste thread keeps until its paste and its
// brief pause are under way, so it records nothing the paste puts on the pasteboard; a thread
// that cannot start ends the hold at once.
template <class Paste>
Answer start_paste(const std::shared_ptr<AppState>& state, const platform::AppHandle& app, Paste paste)
{
    clipboard::PauseFlag paused = state->clipboard_paused;
    clipboard::PauseHold hold(paused);
    panel::hide_main_window(app);
    TRY_CONTEXT(util::spawn_detached([app, paused, hold = std::move(hold), paste = std::move(paste)]() mutable {
                    paste(app, std::move(paused));
                }),
                "failed to spawn paste thread: ");
    return null_answer();
}

Answer paste_text(Call& call)
{
    const auto state = TRY(call.state());
    std::string text = TRY(call.text("text"));
    return start_paste(state, call.app(),
                       [text = std::move(text)](const platform::AppHandle& app, clipboard::PauseFlag paused) mutable {
                           clipboard::paste_text_thread(app, std::move(text), std::move(paused));
                       });
}

Answer paste_clip_image(Call& call)
{
    const auto state = TRY(call.state());
    const std::string id = TRY(call.text("id"));
    auto image = state->store->get_clip_image(id);
    if (!image)
        return std::unexpected(image.error().text());
    if (!*image)
        return std::unexpected(std::string("clip has no image"));
    return start_paste(state, call.app(),
                       [png = std::move(**image)](const platform::AppHandle& app, clipboard::PauseFlag paused) mutable {
                           clipboard::paste_image_thread(app, std::move(png), std::move(paused));
                       });
}

constexpr Command commands[] = {
    {"list_clips", Mode::Sync, list_clips},
    {"list_dictations", Mode::Sync, list_dictations},
    {"search_clips", Mode::Sync, search_clips},
    {"search_dictations", Mode::Sync, search_dictations},
    {"semantic_search", Mode::Search, semantic_search},
    {"set_pinned", Mode::Sync, set_pinned},
    {"delete_row", Mode::Sync, delete_row},
    {"delete_all", Mode::Sync, delete_all},
    {"purge_clips", Mode::Sync, purge_clips},
    {"update_dictation_text", Mode::Sync, update_dictation_text},
    {"get_clip_thumb", Mode::Sync, get_clip_thumb},
    {"paste_text", Mode::Sync, paste_text},
    {"paste_clip_image", Mode::Sync, paste_clip_image},
};

} // namespace

std::span<const Command> history_commands()
{
    return commands;
}

} // namespace internal

} // namespace talvine::commands
