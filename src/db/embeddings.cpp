// The history store's embeddings: one vector per clip or dictation, stored as a blob of
// little-endian floats, written, read back a page at a time, cleared, and the rows still without
// one.
#include "db/store.h"

#include <bit>
#include <cstring>
#include <limits>

#include <sqlite3.h>

#include "db/internal.h"
#include "util/try.h"

namespace talvine::db {

using internal::Connection;
using internal::Query;
using internal::collect;
using internal::sql_for;

namespace {

std::vector<std::uint8_t> embedding_blob(std::span<const float> vector)
{
    std::vector<std::uint8_t> blob(vector.size() * sizeof(float));
    if constexpr (std::endian::native == std::endian::little) {
        if (!vector.empty())
            std::memcpy(blob.data(), vector.data(), blob.size());
        return blob;
    }
    for (std::size_t i = 0; i < vector.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
        for (std::size_t b = 0; b < 4; ++b)
            blob[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return blob;
}

// Consecutive little-endian floats; 1 to 3 bytes left at the end are ignored. The vector keeps its
// storage when it has room.
void read_embedding(std::span<const std::uint8_t> blob, std::vector<float>& vector)
{
    vector.resize(blob.size() / sizeof(float));
    if constexpr (std::endian::native == std::endian::little) {
        if (!vector.empty())
            std::memcpy(vector.data(), blob.data(), vector.size() * sizeof(float));
        return;
    }
    for (std::size_t i = 0; i < vector.size(); ++i) {
        std::uint32_t bits = 0;
        for (std::size_t b = 0; b < 4; ++b)
            bits |= static_cast<std::uint32_t>(blob[4 * i + b]) << (8 * b);
        vector[i] = std::bit_cast<float>(bits);
    }
}

} // namespace

std::expected<void, DbError> Store::set_embedding(RowKind kind, std::string_view id, std::span<const float> vector)
{
    const std::vector<std::uint8_t> blob = embedding_blob(vector);
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(sql_for(kind).set_embedding));
    TRY(query.bind(std::span<const std::uint8_t>(blob), id));
    return query.run();
}

std::expected<void, DbError> Store::each_embedding_page(RowKind kind, const std::function<void(EmbeddingPage&)>& visit)
{
    // Read in rowid order a page at a time, letting any other operation in between pages: a whole
    // table is long enough a read that a command on the main thread would otherwise wait for all of it.
    // A page ends early once someone waits for the store, so a command waits for one row, not a page.
    // The page's vectors keep their storage from page to page: a search over 100,000 rows would
    // otherwise allocate and free 150 MB, growing its thread's heap a memory page at a time, each
    // growth a write hold on the process's address space that every thread's mlock waits behind.
    constexpr std::int64_t page_rows = 256;
    EmbeddingPage page;
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (;;) {
        std::size_t read = 0;
        bool table_done = true;
        {
            m_mutex.lock_background();
            std::lock_guard lock(m_mutex, std::adopt_lock);
            Connection& connection = TRY(open_connection());
            auto query = TRY(connection.query(sql_for(kind).all_embeddings));
            TRY(query.bind(after, page_rows));
            while (TRY(query.step())) {
                after = TRY(query.integer(0));
                auto id = TRY(query.text(1));
                const auto blob = TRY(query.optional_blob(2));
                if (!blob)
                    return std::unexpected(internal::sqlite_error(
                        SQLITE_MISMATCH, "Invalid column type Null at index: 1, name: embedding"));
                if (read == page.size())
                    page.emplace_back();
                page[read].first = std::move(id);
                read_embedding(*blob, page[read].second);
                ++read;
                if (read == static_cast<std::size_t>(page_rows) || m_mutex.foreground_waiting()) {
                    table_done = false;
                    break;
                }
            }
        }
        page.resize(read);
        if (read > 0)
            visit(page);
        if (table_done)
            return {};
    }
}

std::expected<std::vector<std::pair<std::string, std::vector<float>>>, DbError> Store::all_embeddings(RowKind kind)
{
    EmbeddingPage rows;
    TRY(each_embedding_page(kind, [&rows](EmbeddingPage& page) {
        for (auto& row : page)
            rows.push_back(std::move(row));
    }));
    return rows;
}

std::expected<void, DbError> Store::clear_embeddings(RowKind kind)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(sql_for(kind).clear_embeddings));
    return query.run();
}

std::expected<std::vector<std::pair<std::string, std::string>>, DbError> Store::rows_missing_embedding(RowKind kind)
{
    std::lock_guard lock(m_mutex);
    Connection& connection = TRY(open_connection());
    auto query = TRY(connection.query(sql_for(kind).rows_missing_embedding));
    return collect(query, [](const Query& row) -> std::expected<std::pair<std::string, std::string>, DbError> {
        return std::pair(TRY(row.text(0)), TRY(row.text(1)));
    });
}

} // namespace talvine::db
