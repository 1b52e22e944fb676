// The history store's rows: clips (text and images, a copy of the newest one kept once),
// dictations and settings, listed, searched, pinned, edited and deleted, each under the one mutex.
#include "db/store.h"

#include <sqlite3.h>
#include <uuid/uuid.h>

#include "db/internal.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::db {

using internal::Connection;
using internal::Query;
using internal::TableSql;
using internal::collect;
using internal::sql_for;

namespace {

// Two copies of one clip closer in time than this are one clip.
constexpr std::int64_t duplicate_window_ms = 60'000;

// Kept apart from the text so that clip_but_text_by_id_sql can select NULL in its place. The text
// stays column 2 either way, and row_to_clip reads both forms by the same numbers.
#define CLIP_COLUMNS_BUT_TEXT \
    "source_app, ts, pinned, redacted_reason, char_count, image_width, image_height, image_bytes"
#define CLIP_COLUMNS "id, kind, text, " CLIP_COLUMNS_BUT_TEXT
#define DICTATION_COLUMNS "id, text, duration_ms, model, ts, pinned, edited, char_count"

// Pinned rows sort first and count towards the limit: with 60 pinned clips and a limit of 50, no
// unpinned clip is listed. SQLite takes a negative limit as no limit.
constexpr std::string_view list_clips_sql = "SELECT " CLIP_COLUMNS " FROM clips ORDER BY pinned DESC, ts DESC LIMIT ?1";
constexpr std::string_view list_dictations_sql =
    "SELECT " DICTATION_COLUMNS " FROM dictations ORDER BY pinned DESC, ts DESC LIMIT ?1";
// LIKE is never true for a NULL text, so image clips, which are stored without one, do not turn up
// in a search.
constexpr std::string_view search_clips_sql =
    "SELECT " CLIP_COLUMNS " FROM clips WHERE text LIKE ?1 ESCAPE '\\' ORDER BY pinned DESC, ts DESC LIMIT ?2";
constexpr std::string_view search_dictations_sql =
    "SELECT " DICTATION_COLUMNS " FROM dictations WHERE text LIKE ?1 ESCAPE '\\' ORDER BY "
    "pinned DESC, ts DESC LIMIT ?2";
constexpr std::string_view clip_by_id_sql = "SELECT " CLIP_COLUMNS " FROM clips WHERE id = ?1";
// The text read as NULL: its bytes are known already.
constexpr std::string_view clip_but_text_by_id_sql =
    "SELECT id, kind, NULL, " CLIP_COLUMNS_BUT_TEXT " FROM clips WHERE id = ?1";
constexpr std::string_view dictation_by_id_sql = "SELECT " DICTATION_COLUMNS " FROM dictations WHERE id = ?1";
// Only the newest row is compared, so copying A, then B, then A again stores three rows. This
// query and the next put the id, the compared value and ts in columns 0, 1 and 2, where
// duplicate_of_newest reads them.
constexpr std::string_view newest_clip_text_sql = "SELECT id, text, ts FROM clips ORDER BY ts DESC LIMIT 1";
constexpr std::string_view newest_clip_hash_sql = "SELECT id, text_hash, ts FROM clips ORDER BY ts DESC LIMIT 1";
constexpr std::string_view insert_clip_sql =
    "INSERT INTO clips (id, kind, text, text_hash, source_app, ts, pinned, redacted_reason, char_count) "
    "VALUES (?1, 'text', ?2, ?3, ?4, ?5, 0, ?6, ?7)";
// An image has no text and a char_count of 0. Its text_hash holds the hash of the PNG bytes, which
// newest_clip_hash_sql reads back to recognise a copy.
constexpr std::string_view insert_image_clip_sql =
    "INSERT INTO clips (id, kind, text, text_hash, source_app, ts, pinned, redacted_reason, char_count, image, "
    "thumb, image_width, image_height, image_bytes) "
    "VALUES (?1, 'image', NULL, ?2, ?3, ?4, 0, NULL, 0, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view insert_dictation_sql =
    "INSERT INTO dictations (id, text, duration_ms, model, ts, pinned, edited, char_count) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 0, 0, ?6)";
// The row counts as edited even when the new text equals the old one.
constexpr std::string_view update_dictation_text_sql =
    "UPDATE dictations SET text = ?1, edited = 1, char_count = ?2 WHERE id = ?3";
// The comparison is strict: a clip whose ts equals the cutoff stays until a later round.
constexpr std::string_view purge_sql = "DELETE FROM clips WHERE pinned = 0 AND ts < ?1";
constexpr std::string_view get_setting_sql = "SELECT value FROM settings WHERE key = ?1";
// An upsert, so the first write of a setting and a later change take the same path. ON
// CONFLICT(key) needs a unique constraint on that column; without one SQLite refuses to prepare
// the statement.
constexpr std::string_view set_setting_sql =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr std::string_view clip_image_sql = "SELECT image FROM clips WHERE id = ?1";
constexpr std::string_view clip_thumb_sql = "SELECT thumb FROM clips WHERE id = ?1";

#undef CLIP_COLUMNS
#undef CLIP_COLUMNS_BUT_TEXT
#undef DICTATION_COLUMNS

std::string new_row_id()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    // uuid_unparse_lower writes 36 characters and a closing NUL; the returned string takes the 36
    // alone.
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text, 36);
}

std::int64_t char_count(std::string_view text)
{
    return static_cast<std::int64_t>(util::utf8::scalar_count(text));
}

// Looks both ways, since the clock may have been set back or two inserts may take the mutex in the
// other order than they read the time. A gap of 59'999 ms is inside the window, one of 60'000 ms
// is not.
bool within_duplicate_window(std::int64_t new_ts, std::int64_t old_ts)
{
    std::int64_t difference = 0;
    // Stored times can be far apart enough to overflow the subtraction; such a gap is well outside
    // the window.
    if (__builtin_sub_overflow(new_ts, old_ts, &difference))
        return false;
    return difference > -duplicate_window_ms && difference < duplicate_window_ms;
}

// The LIKE pattern of a search: "%" escaped, the query enclosed in "%".
std::string search_pattern(std::string_view query)
{
    std::string pattern = "%";
    pattern.reserve(query.size() + 2);
    for (const char c : query) {
        if (c == '%')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}
// The column numbers follow the order of CLIP_COLUMNS, so a column added there in the middle
// shifts the ones after it here. The first read that fails ends the mapping, and no half-filled
// clip gets out.
std::expected<Clip, DbError> row_to_clip(const Query& row)
{
    Clip clip;
    clip.id = TRY(row.text(0));
    clip.kind = TRY(row.text(1));
    clip.text = TRY(row.optional_text(2));
    clip.source_app = TRY(row.optional_text(3));
    clip.ts = TRY(row.integer(4));
    clip.pinned = TRY(row.flag(5));
    clip.redacted_reason = TRY(row.optional_text(6));
    clip.char_count = TRY(row.integer(7));
    clip.image_width = TRY(row.optional_integer(8));
    clip.image_height = TRY(row.optional_integer(9));
    clip.image_bytes = TRY(row.optional_integer(10));
    return clip;
}

// Reads by the order of DICTATION_COLUMNS. Unlike a clip's text, a dictation's text may not be
// NULL: text() makes that an error, and through collect it fails the whole list.
std::expected<Dictation, DbError> row_to_dictation(const Query& row)
{
    Dictation dictation;
    dictation.id = TRY(row.text(0));
    dictation.text = TRY(row.text(1));
    dictation.duration_ms = TRY(row.optional_integer(2));
    dictation.model = TRY(row.optional_text(3));
    dictation.ts = TRY(row.integer(4));
    dictation.pinned = TRY(row.flag(5));
    dictation.edited = TRY(row.flag(6));
    dictation.char_count = TRY(row.integer(7));
    return dictation;
}

// The map must copy what it keeps, because the query goes on return and resets the statement under
// any view into the row. The result type is the map's own, so its errors pass straight through.
template <class Map>
auto read_one(Connection& connection, std::string_view sql, std::string_view id, Map map)
    -> std::invoke_result_t<Map, const Query&>
{
    auto query = TRY(connection.query(sql));
    TRY(query.bind(id));
    // A missing row is an error here, where read_blob and get_setting give none: callers ask for a
    // row they just wrote or found. It carries SQLITE_DONE, the code of a step that had no row.
    if (!TRY(query.step()))
        return std::unexpected(internal::sqlite_error(SQLITE_DONE, "Query returned no rows"));
    return map(query);
}

// The id of the newest clip when it is a copy of the new one: its column (text, or the hash of
// an image) equal to `value` and its time within the window of `ts`. None when it is not, when
// the table is empty, or when the read fails for any reason.
std::optional<std::string> duplicate_of_newest(Connection& connection, std::string_view sql, std::string_view value,
                                               std::int64_t ts)
{
    // The lambda gives TRY a function to return from, so that each failure lands in one expected
    // value, which the last line turns into none.
    auto read = [&]() -> std::expected<std::optional<std::string>, DbError> {
        auto query = TRY(connection.query(sql));
        if (!TRY(query.step()))
            return std::nullopt;
        const auto compared = TRY(query.optional_text_view(1));
        // A NULL column, such as the text of an image clip, is no duplicate. The time is read only
        // after the values match, and the view is used before any further step could end it.
        const bool duplicate = compared && *compared == value && within_duplicate_window(ts, TRY(query.integer(2)));
        if (!duplicate)
            return std::nullopt;
        return TRY(query.text(0));
    };
    // A failed check counts as no duplicate, so the worst outcome is a second row for the same
    // copy; the insert that follows reports an error of its own if the database is at fault.
    return read().value_or(std::nullopt);
}

// None stands both for an id with no row and for a row whose column is NULL, as with the image of
// a text clip; the caller cannot tell them apart.
std::expected<std::optional<std::vector<std::uint8_t>>, DbError> read_blob(Connection& connection, std::string_view sql,
                                                                           std::string_view id)
{
    auto query = TRY(connection.query(sql));
    TRY(query.bind(id));
    if (!TRY(query.step()))
        return std::nullopt;
    const auto blob = TRY(query.optional_blob(0));
    if (!blob)
        return std::nullopt;
    // Copied out, since the blob's memory is valid only until the statement steps or is reset, and
    // the query goes on return.
    return std::vector<std::uint8_t>(blob->begin(), blob->end());
}

// An absent column is JSON null.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value)
{
    if (!value)
        return nullptr;
    return *value;
}

} // namespace

std::string_view debug_name(RowKind kind)
{
    switch (kind) {
    case RowKind::Clip:
        return "Clip";
    case RowKind::Dictation:
        return "Dictation";
    }
    // Reached only by a value outside the enumerators; sql_for falls back to the clips in the same
    // way.
    return "Clip";
}

// Every key is written even when its value is absent, so a reader finds null instead of a missing
// key. ordered_json keeps the keys in the order given here.
nlohmann::ordered_json to_json(const Clip& clip)
{
    return nlohmann::ordered_json{
        {"id", clip.id},
        {"kind", clip.kind},
        {"text", or_null(clip.text)},
        {"source_app", or_null(clip.source_app)},
        {"ts", clip.ts},
        {"pinned", clip.pinned},
        {"redacted_reason", or_null(clip.redacted_reason)},
        {"char_count", clip.char_count},
        {"image_width", or_null(clip.image_width)},
        {"image_height", or_null(clip.image_height)},
        {"image_bytes", or_null(clip.image_bytes)},
    };
}

nlohmann::ordered_json to_json(const Dictation& dictation)
{
    return nlohmann::ordered_json{
        {"id", dictation.id},
        {"text", dictation.text},
        {"duration_ms", or_null(dictation.duration_ms)},
        {"model", or_null(dictation.model)},
        {"ts", dictation.ts},
        {"pinned", dictation.pinned},
        {"edited", dictation.edited},
        {"char_count", dictation.char_count},
    };
}

// With now_ms at 1'700'000'000'000 and 14 days, the span is 1'209'600'000 and the cutoff
// 1'698'790'400'000. A time before 1970 counts as 0.
std::int64_t purge_cutoff_ms(std::int64_t now_ms, std::int64_t days)
{
    constexpr std::int64_t day_ms = 86'400'000;
    const std::int64_t now = now_ms < 0 ? 0 : now_ms;
    std::int64_t span = 0;
    // Too many days to express in milliseconds clamp to INT64_MIN, and no ts is less than that, so
    // the purge deletes nothing. Without the clamp a wrapped span could put the cutoff in the
    // future and delete recent clips.
    if (__builtin_mul_overflow(days, day_ms, &span))
        return days > 0 ? INT64_MIN : INT64_MAX;
    std::int64_t cutoff = 0;
    // A negative span moves the cutoff forward from now and can pass the top of the range, where
    // it clamps to INT64_MAX.
    if (__builtin_sub_overflow(now, span, &cutoff))
        return span > 0 ? INT64_MIN : INT64_MAX;
    return cutoff;
}

// The lock is taken before the connection is used and declared before the query, so it goes last:
// the cached statement is reset while the mutex is still held. The other methods keep the same
// order.
std::expected<std::vector<Clip>, DbError> Store::list_clips(std::int64_t limit)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(list_clips_sql));
    TRY(query.bind(limit));
    return collect(query, row_to_clip);
}

std::expected<std::vector<Dictation>, DbError> Store::list_dictations(std::int64_t limit)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(list_dictations_sql));
    TRY(query.bind(limit));
    return collect(query, row_to_dictation);
}

// An empty query gives the pattern "%%", which matches each clip that has a text. The pattern is
// built before the lock, and SQLite's LIKE ignores case for ASCII letters only, unless set
// otherwise.
std::expected<std::vector<Clip>, DbError> Store::search_clips(std::string_view query_text, std::int64_t limit)
{
    const std::string pattern = search_pattern(query_text);
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(search_clips_sql));
    TRY(query.bind(pattern, limit));
    return collect(query, row_to_clip);
}

std::expected<std::vector<Dictation>, DbError> Store::search_dictations(std::string_view query_text, std::int64_t limit)
{
    const std::string pattern = search_pattern(query_text);
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(search_dictations_sql));
    TRY(query.bind(pattern, limit));
    return collect(query, row_to_dictation);
}

// An unknown id changes no row and still succeeds; the same holds for remove.
std::expected<void, DbError> Store::set_pinned(RowKind kind, std::string_view id, bool pinned)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(sql_for(kind).set_pinned));
    TRY(query.bind(std::int64_t{pinned ? 1 : 0}, id));
    return query.run();
}

std::expected<void, DbError> Store::remove(RowKind kind, std::string_view id)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(sql_for(kind).remove));
    TRY(query.bind(id));
    return query.run();
}

std::expected<std::uint64_t, DbError> Store::delete_all(RowKind kind, bool keep_pinned)
{
    const TableSql& sql = sql_for(kind);
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(keep_pinned ? sql.delete_unpinned : sql.delete_all));
    TRY(query.run());
    // Read under the same lock as the delete, since the count belongs to the connection and
    // another thread's statement would replace it.
    return connection.changes();
}

std::expected<std::uint64_t, DbError> Store::purge_clips_older_than(std::int64_t cutoff_ms)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(purge_sql));
    TRY(query.bind(cutoff_ms));
    TRY(query.run());
    return connection.changes();
}

// The row's text is the given text byte for byte (stored as bound, or compared equal), so the
// clip takes it over rather than reading a second copy back.
std::expected<Clip, DbError> Store::insert_clip(std::string text, std::optional<std::string_view> source_app,
                                                std::optional<std::string_view> redacted_reason)
{
    // The id, hash, time and count are worked out before the lock, so hashing a long text does not
    // hold up other users of the store.
    const std::string id = new_row_id();
    const std::string hash = util::bytes_hash(text);
    const std::int64_t ts = now_ms();
    const std::int64_t count = char_count(text);

    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    // Moves the text out, so it may run only once and after the last use of text; each path below
    // calls it in its return. The query reads the text as NULL, and the move fills it in.
    const auto with_text = [&](std::string_view row_id) -> std::expected<Clip, DbError> {
        Clip clip = TRY(read_one(connection, clip_but_text_by_id_sql, row_id, row_to_clip));
        clip.text = std::move(text);
        return clip;
    };
    // A copy gives back the existing row unchanged, with its first ts and source_app. The window
    // therefore runs from the first copy: with copies at 0, 50 and 70 seconds, the second joins
    // the first and the third gets a new row.
    if (const auto existing = duplicate_of_newest(connection, newest_clip_text_sql, text, ts))
        return with_text(*existing);
    {
        // The block ends the query before with_text moves the text away, so the bindings are
        // cleared while the string they were made from is still whole.
        auto query = TRY(connection.query(insert_clip_sql));
        TRY(query.bind(id, text, hash, source_app, ts, redacted_reason, count));
        TRY(query.run());
    }
    return with_text(id);
}

std::expected<Clip, DbError> Store::insert_image_clip(std::int64_t width, std::int64_t height,
                                                      std::span<const std::uint8_t> png,
                                                      std::span<const std::uint8_t> thumb_png,
                                                      std::optional<std::string_view> source_app)
{
    const std::string id = new_row_id();
    const std::string hash = util::bytes_hash(png);
    const std::int64_t ts = now_ms();
    const auto byte_count = static_cast<std::int64_t>(png.size());

    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    // Images are compared by hash, which spares reading the stored PNG back. The thumbnail and the
    // size play no part in the comparison.
    if (const auto existing = duplicate_of_newest(connection, newest_clip_hash_sql, hash, ts))
        return internal::read_clip_by_id(connection, *existing);
    {
        auto query = TRY(connection.query(insert_image_clip_sql));
        TRY(query.bind(id, hash, source_app, ts, png, thumb_png, width, height, byte_count));
        TRY(query.run());
    }
    return internal::read_clip_by_id(connection, id);
}

std::expected<Dictation, DbError> Store::insert_dictation(std::string_view text,
                                                          std::optional<std::int64_t> duration_ms,
                                                          std::optional<std::string_view> model)
{
    const std::string id = new_row_id();
    const std::int64_t ts = now_ms();
    const std::int64_t count = char_count(text);

    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    {
        // There is no duplicate check for dictations: saying the same thing twice gives two rows.
        auto query = TRY(connection.query(insert_dictation_sql));
        TRY(query.bind(id, text, duration_ms, model, ts, count));
        TRY(query.run());
    }
    return internal::read_dictation_by_id(connection, id);
}

std::expected<Dictation, DbError> Store::update_dictation_text(std::string_view id, std::string_view text)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    const std::int64_t count = char_count(text);
    {
        auto query = TRY(connection.query(update_dictation_text_sql));
        TRY(query.bind(text, count, id));
        TRY(query.run());
    }
    // This read is what reports an unknown id: the UPDATE matches no row and succeeds, then the
    // read fails with "Query returned no rows".
    return internal::read_dictation_by_id(connection, id);
}

std::optional<std::string> Store::get_setting(std::string_view key)
{
    std::lock_guard lock(m_mutex);
    auto read = [&]() -> std::expected<std::optional<std::string>, DbError> {
        Connection& connection = TRY(open_connection());
        auto query = TRY(connection.query(get_setting_sql));
        TRY(query.bind(key));
        if (!TRY(query.step()))
            return std::nullopt;
        return TRY(query.text(0));
    };
    // A failure to open or read looks the same as a setting that was never stored, so callers use
    // their default in both cases and cannot learn of the error here.
    auto value = read();
    if (!value)
        return std::nullopt;
    return std::move(*value);
}

std::expected<void, DbError> Store::set_setting(std::string_view key, std::string_view value)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(set_setting_sql));
    TRY(query.bind(key, value));
    return query.run();
}

std::expected<std::optional<std::vector<std::uint8_t>>, DbError> Store::get_clip_image(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    return read_blob(connection, clip_image_sql, id);
}

std::expected<std::optional<std::vector<std::uint8_t>>, DbError> Store::get_clip_thumb(std::string_view id)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    return read_blob(connection, clip_thumb_sql, id);
}

namespace internal {

// Takes no lock itself: the insert methods call it with m_mutex held, between their write and
// their return, so no other thread can delete the new row first.
std::expected<Clip, DbError> read_clip_by_id(Connection& connection, std::string_view id)
{
    return read_one(connection, clip_by_id_sql, id, row_to_clip);
}

std::expected<Dictation, DbError> read_dictation_by_id(Connection& connection, std::string_view id)
{
    return read_one(connection, dictation_by_id_sql, id, row_to_dictation);
}

} // namespace internal

} // namespace talvine::db
