// The history store's opening and life: the key, the keyed open, moving an undecryptable file
// aside, the schema, the exit hold and the close. Its operations are in rows.cpp and
// embeddings.cpp, each under the one mutex.
#include "db/store.h"

#include <array>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "db/internal.h"
#include "util/exit_hold.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/try.h"

namespace talvine::db {

namespace fs = std::filesystem;
using internal::Connection;

namespace {

constexpr std::string_view console_tag = "talvine/desktop";

// Every statement uses IF NOT EXISTS: an existing table is left as it is.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS clips (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL DEFAULT 'text',
    text TEXT,
    text_hash TEXT NOT NULL,
    source_app TEXT,
    ts INTEGER NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    redacted_reason TEXT,
    char_count INTEGER NOT NULL,
    image BLOB,
    thumb BLOB,
    image_width INTEGER,
    image_height INTEGER,
    image_bytes INTEGER,
    embedding BLOB
);
CREATE INDEX IF NOT EXISTS idx_clips_ts ON clips (ts DESC);
CREATE INDEX IF NOT EXISTS idx_clips_hash ON clips (text_hash);
CREATE TABLE IF NOT EXISTS dictations (
    id TEXT PRIMARY KEY,
    text TEXT NOT NULL,
    duration_ms INTEGER,
    model TEXT,
    ts INTEGER NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0,
    edited INTEGER NOT NULL DEFAULT 0,
    char_count INTEGER NOT NULL,
    embedding BLOB
);
CREATE INDEX IF NOT EXISTS idx_dictations_ts ON dictations (ts DESC);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Beyond the schema: these serve the lists' "ORDER BY pinned DESC, ts DESC", which would otherwise
// sort the whole table. An existing table may lack a column (the schema never alters one), so
// each is made on its own, and one that cannot be made only costs speed.
struct OrderIndex {
    std::string_view name;
    const char* sql;
};
constexpr std::array<OrderIndex, 2> order_indexes = {{
    {"idx_clips_pinned_ts", "CREATE INDEX IF NOT EXISTS idx_clips_pinned_ts ON clips (pinned DESC, ts DESC)"},
    {"idx_dictations_pinned_ts",
     "CREATE INDEX IF NOT EXISTS idx_dictations_pinned_ts ON dictations (pinned DESC, ts DESC)"},
}};

void create_order_indexes(Connection& connection)
{
    for (const OrderIndex& index : order_indexes) {
        if (auto made = connection.exec(index.sql); !made)
            util::log_err(console_tag, util::str_cat("db index ", index.name,
                                                     " not created, lists run without it: ", made.error().text()));
    }
}

// The database and its two companions, which SQLite finds by appending "-wal" and "-shm" to the
// database's own name.
constexpr std::array<std::string_view, 3> companion_tails = {"", "-wal", "-shm"};

fs::path with_tail(const fs::path& base, std::string_view tail)
{
    return fs::path(util::str_cat(base.string(), tail));
}

DbError io_error(const std::error_code& error)
{
    return DbError{DbError::Kind::Io, {}, error.message()};
}

// Only the user reads the history: see util::make_private_dir.
std::expected<void, DbError> create_parent(const fs::path& path)
{
    if (!path.has_parent_path())
        return {};
    if (auto made = util::make_private_dir(path.parent_path()); !made)
        return std::unexpected(DbError{DbError::Kind::Io, {}, std::move(made.error())});
    return {};
}

// The database file is made 0600 before SQLite opens it, as SQLite gives its log and index the
// database file's mode; files of an earlier run are brought to 0600. Anything that is not a
// regular file is left for the open to report.
void make_private_files(const fs::path& path)
{
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (created >= 0) {
        ::close(created);
        return;
    }
    for (const std::string_view tail : companion_tails) {
        const fs::path file = with_tail(path, tail);
        struct stat status {};
        if (::lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0777) != 0600)
            (void)::chmod(file.c_str(), 0600);
    }
}

bool is_not_a_database(const DbError& error)
{
    return error.kind == DbError::Kind::Sqlite && error.sqlite.code == SQLITE_NOTADB;
}

std::expected<bool, DbError> something_at(const fs::path& path)
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found)
        return false;
    if (error)
        return std::unexpected(io_error(error));
    return true;
}

fs::path moved_aside_name(const fs::path& path, std::int64_t ms)
{
    return fs::path(util::str_cat(path.string(), ".unreadable-", ms));
}

// The time value of the suffix: now, or the first later millisecond that no file moved aside
// before already carries, so a moved-aside file is never overwritten.
std::expected<std::int64_t, DbError> free_suffix_time(const fs::path& path, std::int64_t now)
{
    for (std::int64_t ms = now;; ++ms) {
        bool taken = false;
        for (const std::string_view tail : companion_tails)
            taken = taken || TRY(something_at(with_tail(moved_aside_name(path, ms), tail)));
        if (!taken)
            return ms;
    }
}

// Moves the file and its companions that exist aside as one set that SQLite opens together:
// "talvine.db.unreadable-<ms>" with "-wal" and "-shm" after that name. A failed move ends it at
// once, the files moved before it staying moved.
std::expected<void, DbError> move_aside(const fs::path& path, std::int64_t now)
{
    const fs::path moved = moved_aside_name(path, TRY(free_suffix_time(path, now)));
    for (const std::string_view tail : companion_tails) {
        const fs::path file = with_tail(path, tail);
        if (!TRY(something_at(file)))
            continue;
        std::error_code error;
        fs::rename(file, with_tail(moved, tail), error);
        if (error)
            return std::unexpected(io_error(error));
    }
    return {};
}

} // namespace

std::string DbError::text() const
{
    switch (kind) {
    case Kind::Sqlite:
        return util::str_cat("sqlite: ", sqlite.message);
    case Kind::Keychain:
        return util::str_cat("keyring: ", message);
    case Kind::Io:
        return util::str_cat("io: ", message);
    }
    return message;
}

Store::Store(std::unique_ptr<Connection> connection, bool was_reset, util::Clock& clock)
    : m_connection(std::move(connection))
    , m_was_reset(was_reset)
    , m_clock(clock)
{
    // Registered after the first connection opened, so the hold runs before the exit handlers of
    // SQLCipher and OpenSSL: no worker's statement runs into their teardown.
    util::add_to_exit_hold(m_mutex);
}

// A store that goes while the process exits is left open: the libraries may be gone already.
Store::~Store()
{
    if (!util::remove_from_exit_hold(m_mutex))
        (void)m_connection.release();
}

std::expected<std::reference_wrapper<Connection>, DbError> Store::open_connection()
{
    if (!m_connection)
        return std::unexpected(internal::sqlite_error(SQLITE_MISUSE, "the store is closed"));
    return std::ref(*m_connection);
}

std::expected<void, DbError> Store::close()
{
    std::lock_guard lock(m_mutex);
    if (!m_connection)
        return {};
    // Everything in the write-ahead log goes into the database file, so the file alone holds the
    // whole history; closing the last connection then removes the log and its index.
    auto checkpointed = m_connection->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    m_connection.reset();
    return checkpointed;
}

std::expected<std::shared_ptr<Store>, DbError> Store::open(const fs::path& path, const OpenDeps& deps)
{
    TRY(create_parent(path));
    const auto key = TRY(internal::load_or_create_key(deps.keychain, deps.random));
    make_private_files(path);
    auto connection = internal::open_keyed(path, *key);
    bool was_reset = false;
    if (!connection && is_not_a_database(connection.error())) {
        const std::int64_t now = deps.clock.now_ms();
        TRY(move_aside(path, now < 0 ? 0 : now));
        util::log_err(console_tag, util::str_cat("DB at ", path.string(),
                                                 " couldn't be decrypted with the current key (keychain key likely "
                                                 "deleted/rotated); moved aside, starting fresh"));
        make_private_files(path);
        connection = internal::open_keyed(path, *key);
        was_reset = true;
    }
    if (!connection)
        return std::unexpected(std::move(connection.error()));
    TRY((*connection)->exec(internal::schema_sql()));
    create_order_indexes(**connection);
    return std::shared_ptr<Store>(new Store(std::move(*connection), was_reset, deps.clock));
}

std::int64_t Store::now_ms() const
{
    const std::int64_t now = m_clock.now_ms();
    return now < 0 ? 0 : now;
}

namespace internal {

const char* schema_sql()
{
    return schema;
}

std::string order_indexes_sql()
{
    std::string script;
    for (const OrderIndex& index : order_indexes)
        script += util::str_cat(index.sql, ";\n");
    return script;
}

} // namespace internal

} // namespace talvine::db
