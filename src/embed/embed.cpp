// The embedding model's process-wide life: loading it from the registry's provider, the one
// worker thread fed by a channel, and the start-up backfill. Console lines carry the tag "embed"
// and name rows by id only, never by their text.
#include "embed/embed.h"

#include <mutex>
#include <utility>

#include "embed/pooling.h"
#include "extensions/download.h"
#include "util/log.h"
#include "util/spawn.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::embed {

// Never destroyed: the worker and the backfill use them until the process ends.
util::OnceCell<std::shared_ptr<util::MutexCell<Embedder>>>& EMBEDDER =
    util::leak<util::OnceCell<std::shared_ptr<util::MutexCell<Embedder>>>>();
util::OnceCell<util::Sender<EmbedJob>>& WORKER = util::leak<util::OnceCell<util::Sender<EmbedJob>>>();

namespace {

constexpr std::string_view tag = "embed";
constexpr std::string_view no_provider = "no embeddings provider in registry";
constexpr std::string_view warmup_text = "warmup";

constexpr std::string_view still_downloading = "embedding model still downloading";

// A background fetch starts a download only when none runs or waits for its turn, so a query
// typed letter by letter adds no thread per letter.
std::expected<std::filesystem::path, std::string> model_dir(Fetch fetch)
{
    const auto registry = extensions::REGISTRY.get();
    if (!registry || !*registry)
        return std::unexpected(std::string(no_provider));
    const extensions::manifest::ProviderDef* provider = internal::embeddings_provider(**registry);
    if (!provider || !provider->download)
        return std::unexpected(std::string(no_provider));
    const extensions::manifest::DownloadSpec& download = *provider->download;
    if (fetch == Fetch::Background && !extensions::download::provider_ready(download)) {
        if (auto waiting = extensions::download::waiting_after_failure(download))
            return std::unexpected(std::move(*waiting));
        if (!extensions::download::downloading(download))
            extensions::download::ensure_provider_bg(download);
        return std::unexpected(std::string(still_downloading));
    }
    return extensions::download::ensure_provider(download);
}

// Two first calls may both load; the first to fill the cell wins and the other copy is dropped.
std::expected<std::shared_ptr<util::MutexCell<Embedder>>, std::string> loaded_embedder(Fetch fetch)
{
    if (auto loaded = EMBEDDER.get())
        return *loaded;
    Embedder embedder = TRY(Embedder::load(TRY(model_dir(fetch))));
    auto cell = std::make_shared<util::MutexCell<Embedder>>(std::move(embedder));
    // ONNX Runtime tears itself down at exit: a run in progress then finishes, and none starts.
    if (EMBEDDER.set(cell))
        cell->hold_at_exit();
    return *EMBEDDER.get();
}

void run_worker(db::Store& store, util::Receiver<EmbedJob>& jobs)
{
    while (auto job = jobs.recv())
        embed_and_store(store, job->kind, job->id, job->text);
}

// Starts the worker on the first call; concurrent first calls start exactly one. WORKER is never
// destroyed, so the worker's channel never closes and the worker never ends.
std::optional<util::Sender<EmbedJob>> worker_for(const std::shared_ptr<db::Store>& store)
{
    static std::mutex starting;
    const std::lock_guard lock(starting);
    if (auto worker = WORKER.get())
        return worker;
    auto [sender, receiver] = util::channel<EmbedJob>();
    if (!util::spawn_detached([store, jobs = std::move(receiver)]() mutable { run_worker(*store, jobs); })) {
        // WORKER stays empty, so the next row tries again; this one waits for the next backfill.
        util::log_err(tag, "failed to spawn thread");
        return std::nullopt;
    }
    WORKER.set(sender);
    return sender;
}

bool version_is_current(db::Store& store)
{
    return store.get_setting(embedder_version_key) == embedder_version;
}

void clear_all(db::Store& store)
{
    for (const db::RowKind kind : {db::RowKind::Clip, db::RowKind::Dictation}) {
        if (auto cleared = store.clear_embeddings(kind); !cleared)
            util::log_err(tag, util::str_cat("clear ", db::debug_name(kind), ": ", cleared.error().text()));
    }
}

void embed_missing(db::Store& store, db::RowKind kind)
{
    const auto rows = store.rows_missing_embedding(kind);
    if (!rows) {
        util::log_err(tag, util::str_cat("scan ", db::debug_name(kind), ": ", rows.error().text()));
        return;
    }
    for (const auto& [id, text] : *rows)
        embed_and_store(store, kind, id, text);
}

} // namespace

std::expected<Embedder, std::string> Embedder::load(const std::filesystem::path& model_dir)
{
    auto tokenizer = TRY_CONTEXT(internal::Tokenizer::from_file(model_dir / "tokenizer.json"), "load tokenizer: ");
    TRY_CONTEXT(tokenizer.set_truncation(max_tokens), "set truncation: ");
    internal::Model session = TRY(internal::Model::load(model_dir / "model.onnx"));
    return Embedder{std::move(session), std::move(tokenizer)};
}

std::expected<std::vector<float>, std::string> Embedder::embed(std::string_view text)
{
    const auto encoding = TRY_CONTEXT(tokenizer.encode(text), "encode: ");
    if (encoding.ids.empty())
        return std::unexpected(std::string("empty tokenization"));
    const internal::HiddenStates hidden = TRY(session.run(encoding));
    return internal::pool(hidden);
}

std::expected<std::vector<float>, std::string> embed_one(std::string_view text, Fetch fetch)
{
    const std::shared_ptr<util::MutexCell<Embedder>> embedder = TRY(loaded_embedder(fetch));
    return embedder->with([&](Embedder& loaded) { return loaded.embed(text); });
}

void embed_and_store(db::Store& store, db::RowKind kind, std::string_view id, std::string_view text)
{
    const auto vector = embed_one(util::utf8::truncate_chars(text, max_row_chars));
    if (!vector) {
        util::log_err(tag, util::str_cat(id, ": ", vector.error()));
        return;
    }
    if (auto stored = store.set_embedding(kind, id, *vector); !stored)
        util::log_err(tag, util::str_cat("store ", id, ": ", stored.error().text()));
}

void embed_row_async(std::shared_ptr<db::Store> store, db::RowKind kind, std::string id, std::string text)
{
    const auto worker = worker_for(store);
    if (!worker)
        return;
    if (!worker->send(EmbedJob{kind, std::move(id), std::move(text)}))
        util::log_err(tag, "worker channel closed");
}

std::expected<void, std::string> spawn_backfill(std::shared_ptr<db::Store> store)
{
    if (!util::spawn_detached([store = std::move(store)] { internal::run_backfill(*store); }))
        return std::unexpected(std::string("failed to spawn thread"));
    return {};
}

namespace internal {

const extensions::manifest::ProviderDef* embeddings_provider(const extensions::Registry& registry)
{
    const std::vector<const extensions::manifest::ProviderDef*> providers = registry.providers("embeddings");
    for (const extensions::manifest::ProviderDef* provider : providers) {
        if (provider->is_default)
            return provider;
    }
    return providers.empty() ? nullptr : providers.front();
}

void run_backfill(db::Store& store)
{
    // A failed read counts as a change of version, as an absent value does.
    const bool version_changed = !version_is_current(store);
    if (auto warm = embed_one(warmup_text); !warm) {
        util::log_err(tag, util::str_cat("backfill skipped — model unavailable: ", warm.error()));
        return;
    }
    if (version_changed)
        clear_all(store);
    embed_missing(store, db::RowKind::Clip);
    embed_missing(store, db::RowKind::Dictation);
    // A failed write only means the next start clears and recomputes again.
    if (version_changed)
        (void)store.set_setting(embedder_version_key, embedder_version);
}

} // namespace internal

} // namespace talvine::embed
