// The encrypted history database: clips, dictations, settings and embeddings in one SQLCipher
// file, its key in the keychain. One connection behind one mutex serves every thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/keychain.h"
#include "platform/shell.h"
#include "platform/system.h"
#include "util/clock.h"
#include "util/foreground_mutex.h"

namespace talvine::db {

namespace internal {
class Connection;
}

inline constexpr std::string_view keychain_service = "com.talvine.desktop";
inline constexpr std::string_view keychain_account = "db-key";

// A database failure: the library's description, and its result code for callers that tell
// "file is not a database" apart.
struct SqliteError {
    int code = 0;
    std::string message;
};

struct DbError {
    enum class Kind { Sqlite, Keychain, Io };
    Kind kind = Kind::Sqlite;
    SqliteError sqlite;  // for Kind::Sqlite
    std::string message; // for Kind::Keychain and Kind::Io

    // "sqlite: {}", "keyring: {}" or "io: {}".
    [[nodiscard]] std::string text() const;
};

enum class RowKind { Clip, Dictation };
[[nodiscard]] std::string_view debug_name(RowKind kind); // "Clip" or "Dictation"

struct Clip {
    std::string id{};
    std::string kind{}; // "text" or "image"
    std::optional<std::string> text{};
    std::optional<std::string> source_app{};
    std::int64_t ts = 0;
    bool pinned = false;
    std::optional<std::string> redacted_reason{};
    std::int64_t char_count = 0;
    std::optional<std::int64_t> image_width{};
    std::optional<std::int64_t> image_height{};
    std::optional<std::int64_t> image_bytes{};
};

struct Dictation {
    std::string id{};
    std::string text{};
    std::optional<std::int64_t> duration_ms{};
    std::optional<std::string> model{};
    std::int64_t ts = 0;
    bool pinned = false;
    bool edited = false;
    std::int64_t char_count = 0;
};

// JSON objects with every key in declaration order; an absent optional is null.
[[nodiscard]] nlohmann::ordered_json to_json(const Clip& clip);
[[nodiscard]] nlohmann::ordered_json to_json(const Dictation& dictation);

// The cut-off of a purge: now minus days × 86,400,000 ms, with a clock before the epoch read as 0.
// Saturates instead of wrapping, so a huge number of days deletes nothing and a hugely negative
// one deletes every unpinned clip.
[[nodiscard]] std::int64_t purge_cutoff_ms(std::int64_t now_ms, std::int64_t days);

// The retention thread's body: every 6 hours (on the platform's clock) it deletes the unpinned
// clips older than 14 days from the store in the managed AppState. Never returns.
[[noreturn]] void purge_old_clips_loop(platform::AppHandle app);

// What opening needs of the OS: the keychain holding the key, the random source for a new one,
// and the clock that names a moved-aside file.
struct OpenDeps {
    platform::Keychain& keychain;
    platform::SecureRandom& random;
    util::Clock& clock;
};

class Store {
public:
    [[nodiscard]] static std::expected<std::shared_ptr<Store>, DbError> open(const std::filesystem::path& path,
                                                                             const OpenDeps& deps);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // True when this open moved an undecryptable database aside and started an empty one.
    [[nodiscard]] bool was_reset() const { return m_was_reset; }

    // The clean end of the store at exit: waits for the operation in progress, checkpoints the
    // write-ahead log into the database file and closes the connection. Every later operation
    // fails with "the store is closed"; closing again does nothing.
    [[nodiscard]] std::expected<void, DbError> close();

    [[nodiscard]] std::expected<std::vector<Clip>, DbError> list_clips(std::int64_t limit);
    [[nodiscard]] std::expected<std::vector<Dictation>, DbError> list_dictations(std::int64_t limit);
    [[nodiscard]] std::expected<std::vector<Clip>, DbError> search_clips(std::string_view query, std::int64_t limit);
    [[nodiscard]] std::expected<std::vector<Dictation>, DbError> search_dictations(std::string_view query,
                                                                                   std::int64_t limit);
    [[nodiscard]] std::expected<void, DbError> set_pinned(RowKind kind, std::string_view id, bool pinned);
    [[nodiscard]] std::expected<void, DbError> remove(RowKind kind, std::string_view id);
    [[nodiscard]] std::expected<std::uint64_t, DbError> delete_all(RowKind kind, bool keep_pinned);
    [[nodiscard]] std::expected<std::uint64_t, DbError> purge_clips_older_than(std::int64_t cutoff_ms);

    // The clip answered holds the text given, moved, not a copy read back: a large text is in
    // memory once beside what the database makes of it.
    [[nodiscard]] std::expected<Clip, DbError> insert_clip(std::string text, std::optional<std::string_view> source_app,
                                                           std::optional<std::string_view> redacted_reason);
    [[nodiscard]] std::expected<Clip, DbError> insert_image_clip(std::int64_t width, std::int64_t height,
                                                                 std::span<const std::uint8_t> png,
                                                                 std::span<const std::uint8_t> thumb_png,
                                                                 std::optional<std::string_view> source_app);
    [[nodiscard]] std::expected<Dictation, DbError> insert_dictation(std::string_view text,
                                                                     std::optional<std::int64_t> duration_ms,
                                                                     std::optional<std::string_view> model);
    [[nodiscard]] std::expected<Dictation, DbError> update_dictation_text(std::string_view id, std::string_view text);

    // An absent key and a failed read both give none.
    [[nodiscard]] std::optional<std::string> get_setting(std::string_view key);
    [[nodiscard]] std::expected<void, DbError> set_setting(std::string_view key, std::string_view value);

    [[nodiscard]] std::expected<void, DbError> set_embedding(RowKind kind, std::string_view id,
                                                             std::span<const float> vector);
    [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::vector<float>>>, DbError> all_embeddings(
        RowKind kind);
    // What all_embeddings reads, in the same order, a page of (id, vector) at a time: `visit` gets
    // each page with the store's lock released and may take its ids and vectors. On failure the
    // pages already visited stay visited.
    using EmbeddingPage = std::vector<std::pair<std::string, std::vector<float>>>;
    [[nodiscard]] std::expected<void, DbError> each_embedding_page(RowKind kind,
                                                                   const std::function<void(EmbeddingPage&)>& visit);
    [[nodiscard]] std::expected<void, DbError> clear_embeddings(RowKind kind);
    [[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, DbError> rows_missing_embedding(
        RowKind kind);

    [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, DbError> get_clip_image(std::string_view id);
    [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, DbError> get_clip_thumb(std::string_view id);

private:
    Store(std::unique_ptr<internal::Connection> connection, bool was_reset, util::Clock& clock);

    // The connection while the store is open. Called with m_mutex held.
    [[nodiscard]] std::expected<std::reference_wrapper<internal::Connection>, DbError> open_connection();

    // The time of a new row: the wall clock in ms since the epoch, 0 before the epoch.
    [[nodiscard]] std::int64_t now_ms() const;

    // Guards m_connection; every operation holds it for its whole run, but for each_embedding_page, which
    // holds it for one page at a time and steps aside between pages for any other operation.
    util::ForegroundFirstMutex m_mutex;
    std::unique_ptr<internal::Connection> m_connection;
    const bool m_was_reset;
    util::Clock& m_clock;
};

} // namespace talvine::db
