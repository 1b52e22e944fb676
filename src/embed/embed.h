// On-device embeddings: the model of the registry's "embeddings" provider, loaded once per process,
// one text turned into a unit-length vector, the single worker that embeds rows as they are stored,
// and the start-up backfill that embeds what has no vector yet.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/store.h"
#include "embed/model.h"
#include "embed/tokenizer.h"
#include "extensions/registry.h"
#include "util/cell.h"
#include "util/channel.h"

namespace talvine::embed {

// The setting that names the model whose vectors are stored, and the current model.
inline constexpr std::string_view embedder_version_key = "embedder_version";
inline constexpr std::string_view embedder_version = "embed-text-v2";

// Stored rows are cut to this many Unicode scalar values before they are embedded.
inline constexpr std::size_t max_row_chars = 1024;
// Tokens per model run, the tokenizer's special tokens included.
inline constexpr std::size_t max_tokens = 512;

// The loaded model, immutable once loaded; runs are serialised by EMBEDDER's mutex.
struct Embedder {
    internal::Model session;
    internal::Tokenizer tokenizer;

    // Reads "tokenizer.json" ("load tokenizer: …"), sets the truncation to max_tokens ("set
    // truncation: …"), and loads "model.onnx" ("session builder: …", "load model: …").
    [[nodiscard]] static std::expected<Embedder, std::string> load(const std::filesystem::path& model_dir);

    // Tokens ("encode: …", "empty tokenization"), one model run, mean pooling and unit length.
    [[nodiscard]] std::expected<std::vector<float>, std::string> embed(std::string_view text);
};

// Empty until the first successful load; then never replaced or emptied.
extern util::OnceCell<std::shared_ptr<util::MutexCell<Embedder>>>& EMBEDDER;

struct EmbedJob {
    db::RowKind kind = db::RowKind::Clip;
    std::string id;
    std::string text;
};

// The producer end of the worker's queue, set by the first embed_row_async and never dropped.
extern util::OnceCell<util::Sender<EmbedJob>>& WORKER;

// What embed_one does when the model's files are missing: wait for their download (minutes, or
// the last failure at once while the wait after a failed download runs), or answer at once and
// leave the download to run in the background.
enum class Fetch { Wait, Background };

// The vector of one text, loading the model first when no load has succeeded yet. Never prints;
// the error is a text for the caller to show.
[[nodiscard]] std::expected<std::vector<float>, std::string> embed_one(std::string_view text,
                                                                       Fetch fetch = Fetch::Wait);

// Embeds the text's first max_row_chars scalar values and stores the vector with the row. A
// failure is printed with the row id, never the text, and the row stays without vector.
void embed_and_store(db::Store& store, db::RowKind kind, std::string_view id, std::string_view text);

// Queues the row for the worker thread, starting it on the first call with this store, which it
// keeps for the life of the process. Never blocks.
void embed_row_async(std::shared_ptr<db::Store> store, db::RowKind kind, std::string id, std::string text);

// Starts the backfill thread, once per process at start-up; "failed to spawn thread" when the
// thread cannot be started.
[[nodiscard]] std::expected<void, std::string> spawn_backfill(std::shared_ptr<db::Store> store);

namespace internal {

// The registry's first "embeddings" provider marked default, else its first one; none when
// there is none.
[[nodiscard]] const extensions::manifest::ProviderDef* embeddings_provider(const extensions::Registry& registry);

// The backfill thread's body: the warm-up, the clearing on a version change, then every row of
// clips and dictations without vector.
void run_backfill(db::Store& store);

} // namespace internal

} // namespace talvine::embed
