// The history store at 100,000 clips with 384-float embeddings: insert, list, search, reading
// every embedding and opening, each measured three ways — through db::Store, as the same
// statements on the bare SQLite C API on the same keyed file (the floor the store can reach), and
// on the same schema unencrypted (what the encryption costs). Ends with the FIGURE lines.
//
// The bare connections run the store's pragmas in the store's order and its exact statements, so
// store/raw is the cost of our wrapper alone. SQLCipher's memory security is process-wide: once the
// keyed connections turn it on, the plain one's allocations are locked and wiped as well, so
// keyed/plain is the cost of encrypting and authenticating pages, not of the wiping.
#include <sqlite3.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/internal.h"
#include "db/store.h"
#include "platform/memory/journal.h"
#include "platform/memory/keychain.h"
#include "platform/memory/system.h"
#include "reporter.h"
#include "tests/support/temp_dir.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/utf8.h"

namespace {

using namespace talvine;
namespace fs = std::filesystem;

constexpr int fixture_rows = 100'000;
constexpr int embedding_size = 384;
constexpr std::int64_t list_limit = 200;
// In one text in a thousand, so a search reads the whole table to find its 100 rows.
constexpr const char* search_query = "needle";

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "store_bench: %s\n", what.c_str());
    std::exit(1);
}

void check(sqlite3* db, int rc, const char* what)
{
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        die(std::string(what) + ": " + sqlite3_errmsg(db));
}

std::string sha256_prefix_hex(const void* data, std::size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
    return util::hex(std::span<const std::uint8_t>(digest, 16));
}

std::string uuid_text()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    return text;
}

// A connection on the bare C API with the statements of the store's operations, each prepared
// once: the floor the store's own wrapper can reach.
class RawDb {
public:
    // hex_key empty: the plain, unencrypted file. Without statements, it is only opened, as the
    // store prepares its own on first use.
    RawDb(const fs::path& path, const std::string& hex_key, bool with_statements = true)
    {
        check(m_db, sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), "open");
        if (!hex_key.empty()) {
            exec("PRAGMA cipher_log_level = NONE");
            exec("PRAGMA cipher_memory_security = ON");
            exec(("PRAGMA key = \"x'" + hex_key + "'\"").c_str());
            exec("SELECT count(*) FROM sqlite_master");
        }
        exec("PRAGMA journal_mode = 'WAL'");
        exec("PRAGMA synchronous = 'NORMAL'");
        check(m_db, sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, static_cast<int*>(nullptr)), "qpsg");
        exec(db::internal::schema_sql());
        exec(db::internal::order_indexes_sql().c_str());
        if (!with_statements)
            return;
        m_list = prepare("SELECT id, kind, text, source_app, ts, pinned, redacted_reason, char_count, image_width, "
                         "image_height, image_bytes FROM clips ORDER BY pinned DESC, ts DESC LIMIT ?1");
        m_search = prepare("SELECT id, kind, text, source_app, ts, pinned, redacted_reason, char_count, image_width, "
                           "image_height, image_bytes FROM clips WHERE text LIKE ?1 ESCAPE '\\' ORDER BY pinned "
                           "DESC, ts DESC LIMIT ?2");
        m_embeddings = prepare("SELECT id, embedding FROM clips WHERE embedding IS NOT NULL");
        m_newest = prepare("SELECT id, text, ts FROM clips ORDER BY ts DESC LIMIT 1");
        m_insert = prepare("INSERT INTO clips (id, kind, text, text_hash, source_app, ts, pinned, redacted_reason, "
                           "char_count) VALUES (?1, 'text', ?2, ?3, ?4, ?5, 0, ?6, ?7)");
        m_by_id = prepare("SELECT id, kind, text, source_app, ts, pinned, redacted_reason, char_count, image_width, "
                          "image_height, image_bytes FROM clips WHERE id = ?1");
    }
    ~RawDb()
    {
        for (sqlite3_stmt* statement : {m_list, m_search, m_embeddings, m_newest, m_insert, m_by_id})
            sqlite3_finalize(statement);
        sqlite3_close(m_db);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    [[nodiscard]] sqlite3* handle() const { return m_db; }

    void exec(const char* sql) { check(m_db, sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), "exec"); }

    std::vector<db::Clip> list(std::int64_t limit)
    {
        sqlite3_bind_int64(m_list, 1, limit);
        return clips(m_list);
    }

    std::vector<db::Clip> search(std::string_view query, std::int64_t limit)
    {
        std::string pattern = "%";
        for (char c : query) {
            if (c == '%')
                pattern += '\\';
            pattern += c;
        }
        pattern += '%';
        sqlite3_bind_text(m_search, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
        sqlite3_bind_int64(m_search, 2, limit);
        return clips(m_search);
    }

    std::vector<std::pair<std::string, std::vector<float>>> all_embeddings()
    {
        std::vector<std::pair<std::string, std::vector<float>>> rows;
        int rc;
        while ((rc = sqlite3_step(m_embeddings)) == SQLITE_ROW) {
            const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_embeddings, 1));
            const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(m_embeddings, 1));
            std::vector<float> vector(bytes / sizeof(float));
            if (!vector.empty())
                std::memcpy(vector.data(), blob, vector.size() * sizeof(float));
            rows.emplace_back(text(m_embeddings, 0), std::move(vector));
        }
        check(m_db, rc, "embeddings");
        sqlite3_reset(m_embeddings);
        return rows;
    }

    // The store's insert_clip on the bare API: the newest-clip check, the insert, the read-back.
    db::Clip insert_clip(std::string_view text_value, std::int64_t ts)
    {
        const std::string id = uuid_text();
        const std::string hash = sha256_prefix_hex(text_value.data(), text_value.size());
        const auto chars = static_cast<std::int64_t>(util::utf8::scalar_count(text_value));

        if (sqlite3_step(m_newest) == SQLITE_ROW) {
            const auto* newest = reinterpret_cast<const char*>(sqlite3_column_text(m_newest, 1));
            const bool duplicate =
                newest && text_value == newest && std::llabs(ts - sqlite3_column_int64(m_newest, 2)) < 60'000;
            if (duplicate)
                die("unexpected duplicate");
        }
        sqlite3_reset(m_newest);

        sqlite3_bind_text(m_insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(m_insert, 2, text_value.data(), static_cast<int>(text_value.size()), SQLITE_STATIC);
        sqlite3_bind_text(m_insert, 3, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
        sqlite3_bind_null(m_insert, 4);
        sqlite3_bind_int64(m_insert, 5, ts);
        sqlite3_bind_null(m_insert, 6);
        sqlite3_bind_int64(m_insert, 7, chars);
        check(m_db, sqlite3_step(m_insert), "insert");
        sqlite3_reset(m_insert);
        sqlite3_clear_bindings(m_insert);

        sqlite3_bind_text(m_by_id, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        auto rows = clips(m_by_id);
        if (rows.size() != 1)
            die("read-back failed");
        return std::move(rows.front());
    }

private:
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* statement = nullptr;
        check(m_db, sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr), sql);
        return statement;
    }

    static std::string text(sqlite3_stmt* statement, int column)
    {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
        return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
    }
    static std::optional<std::string> optional_text(sqlite3_stmt* statement, int column)
    {
        if (sqlite3_column_type(statement, column) == SQLITE_NULL)
            return std::nullopt;
        return text(statement, column);
    }
    static std::optional<std::int64_t> optional_integer(sqlite3_stmt* statement, int column)
    {
        if (sqlite3_column_type(statement, column) == SQLITE_NULL)
            return std::nullopt;
        return sqlite3_column_int64(statement, column);
    }

    std::vector<db::Clip> clips(sqlite3_stmt* statement)
    {
        std::vector<db::Clip> rows;
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            db::Clip clip;
            clip.id = text(statement, 0);
            clip.kind = text(statement, 1);
            clip.text = optional_text(statement, 2);
            clip.source_app = optional_text(statement, 3);
            clip.ts = sqlite3_column_int64(statement, 4);
            clip.pinned = sqlite3_column_int64(statement, 5) != 0;
            clip.redacted_reason = optional_text(statement, 6);
            clip.char_count = sqlite3_column_int64(statement, 7);
            clip.image_width = optional_integer(statement, 8);
            clip.image_height = optional_integer(statement, 9);
            clip.image_bytes = optional_integer(statement, 10);
            rows.push_back(std::move(clip));
        }
        check(m_db, rc, "rows");
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return rows;
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_list = nullptr;
    sqlite3_stmt* m_search = nullptr;
    sqlite3_stmt* m_embeddings = nullptr;
    sqlite3_stmt* m_newest = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_by_id = nullptr;
};

// 100,000 clips, 1% pinned, one text in a thousand holding the search word, each with an
// embedding; written in one transaction.
void load_fixture(RawDb& db)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> embedding(embedding_size);
    sqlite3_stmt* insert = nullptr;
    check(db.handle(),
          sqlite3_prepare_v2(db.handle(),
                             "INSERT INTO clips (id, kind, text, text_hash, source_app, ts, pinned, "
                             "redacted_reason, char_count, embedding) VALUES (?1, 'text', ?2, ?3, NULL, ?4, ?5, NULL, "
                             "?6, ?7)",
                             -1, &insert, nullptr),
          "prepare fixture insert");
    db.exec("BEGIN");
    for (int i = 0; i < fixture_rows; ++i) {
        const std::string id = uuid_text();
        const std::string text = "copied text number " + std::to_string(i) +
                                 (i % 1000 == 500 ? " with a needle in it" : " about the usual things");
        const std::string hash = sha256_prefix_hex(text.data(), text.size());
        for (float& v : embedding)
            v = value(random);
        sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 4, 1'600'000'000'000 + std::int64_t{i} * 1000);
        sqlite3_bind_int64(insert, 5, i % 100 == 0 ? 1 : 0);
        sqlite3_bind_int64(insert, 6, static_cast<std::int64_t>(text.size()));
        sqlite3_bind_blob(insert, 7, embedding.data(), embedding_size * sizeof(float), SQLITE_STATIC);
        check(db.handle(), sqlite3_step(insert), "fixture insert");
        sqlite3_reset(insert);
    }
    db.exec("COMMIT");
    sqlite3_finalize(insert);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The keychain, random source and clock the store opens with.
struct World {
    util::ManualClock clock{1'700'000'000'000};
    std::shared_ptr<platform::memory::Journal> journal = std::make_shared<platform::memory::Journal>(clock);
    platform::memory::MemoryKeychain keychain{journal};
    platform::memory::MemorySecureRandom random{journal};

    db::OpenDeps deps() { return db::OpenDeps{keychain, random, clock}; }
};

struct Fixture {
    test::TempDir temp{"store-bench"};
    fs::path dir = temp.path();
    fs::path keyed_path;
    fs::path plain_path;
    World world;
    std::shared_ptr<db::Store> store;
    std::unique_ptr<RawDb> raw;
    std::unique_ptr<RawDb> plain;
    std::int64_t insert_counter = 0;

    Fixture()
    {
        // The files live in the temporary directory ($TMPDIR, else /tmp), keyed and plain side by
        // side on one file system. On the usual disk-backed /tmp every checkpoint pays the disk's
        // fsync, as the real data directory does; a tmpfs $TMPDIR measures without it.
        keyed_path = dir / "keyed" / "talvine.db";
        plain_path = dir / "plain" / "talvine.db";
        fs::create_directories(plain_path.parent_path());

        // The first open makes the key and the schema.
        if (auto made = db::Store::open(keyed_path, world.deps()); !made)
            die("store open: " + made.error().text());
        std::fprintf(stderr, "building the fixture in %s: %d clips with %d-float embeddings, keyed and plain\n",
                     dir.c_str(), fixture_rows, embedding_size);
        {
            RawDb keyed_loader(keyed_path, hex_key(), false);
            RawDb plain_loader(plain_path, "", false);
            load_fixture(keyed_loader);
            load_fixture(plain_loader);
        }
        // The measured connections all open afterwards: the one that wrote 100,000 rows reads
        // measurably slower than a fresh one, which would flatter the store.
        auto opened = db::Store::open(keyed_path, world.deps());
        if (!opened)
            die("store open: " + opened.error().text());
        store = *opened;
        raw = std::make_unique<RawDb>(keyed_path, hex_key());
        plain = std::make_unique<RawDb>(plain_path, "");
    }

    ~Fixture()
    {
        raw.reset();
        plain.reset();
        store.reset();
    }

    std::string hex_key()
    {
        auto item = world.keychain.get(db::keychain_service, db::keychain_account);
        auto bytes = util::base64_decode(**item);
        return util::hex(*bytes);
    }

    // A text no clip has yet, so every insert really inserts.
    std::string next_text() { return "a freshly copied text, number " + std::to_string(insert_counter++); }
    // Every way's inserts get a newer time, so each writes the same index pages.
    std::int64_t next_ts()
    {
        world.clock.advance(std::chrono::milliseconds(1));
        return world.clock.now_ms();
    }
};

Fixture* fixture = nullptr;

enum class Way { Store, Raw, Plain };

const char* way_name(Way way)
{
    switch (way) {
    case Way::Store:
        return "store";
    case Way::Raw:
        return "raw";
    case Way::Plain:
        return "plain";
    }
    return "";
}

RawDb& raw_for(Way way)
{
    return way == Way::Plain ? *fixture->plain : *fixture->raw;
}

void bench_insert(benchmark::State& state, Way way)
{
    for (auto _ : state) {
        const std::string text = fixture->next_text();
        const std::int64_t ts = fixture->next_ts();
        if (way == Way::Store) {
            auto clip = fixture->store->insert_clip(text, std::nullopt, std::nullopt);
            if (!clip)
                die(clip.error().text());
            benchmark::DoNotOptimize(clip);
            continue;
        }
        benchmark::DoNotOptimize(raw_for(way).insert_clip(text, ts));
    }
    state.SetItemsProcessed(state.iterations());
}

void bench_list(benchmark::State& state, Way way)
{
    for (auto _ : state) {
        if (way == Way::Store) {
            auto rows = fixture->store->list_clips(list_limit);
            if (!rows || rows->size() != list_limit)
                die("list_clips");
            benchmark::DoNotOptimize(rows);
            continue;
        }
        benchmark::DoNotOptimize(raw_for(way).list(list_limit));
    }
}

void bench_search(benchmark::State& state, Way way)
{
    for (auto _ : state) {
        if (way == Way::Store) {
            auto rows = fixture->store->search_clips(search_query, list_limit);
            if (!rows || rows->size() != fixture_rows / 1000)
                die("search_clips");
            benchmark::DoNotOptimize(rows);
            continue;
        }
        benchmark::DoNotOptimize(raw_for(way).search(search_query, list_limit));
    }
}

void bench_embeddings(benchmark::State& state, Way way)
{
    for (auto _ : state) {
        if (way == Way::Store) {
            auto rows = fixture->store->all_embeddings(db::RowKind::Clip);
            if (!rows || rows->size() < fixture_rows)
                die("all_embeddings");
            benchmark::DoNotOptimize(rows);
            continue;
        }
        benchmark::DoNotOptimize(raw_for(way).all_embeddings());
    }
}

// A second connection comes and goes while the first stays open, as the store's own does.
void bench_open(benchmark::State& state, Way way)
{
    for (auto _ : state) {
        if (way == Way::Store) {
            auto store = db::Store::open(fixture->keyed_path, fixture->world.deps());
            if (!store)
                die(store.error().text());
            benchmark::DoNotOptimize(store);
            continue;
        }
        if (way == Way::Raw) {
            RawDb db(fixture->keyed_path, fixture->hex_key(), false);
            benchmark::DoNotOptimize(db.handle());
            continue;
        }
        RawDb db(fixture->plain_path, "", false);
        benchmark::DoNotOptimize(db.handle());
    }
}

struct Operation {
    const char* name;
    void (*run)(benchmark::State&, Way);
    benchmark::TimeUnit unit;
    int iterations; // 0: as many as the minimum time takes
};

const std::vector<Operation> operations = {
    {"open", bench_open, benchmark::kMicrosecond, 0},
    {"list_clips_200", bench_list, benchmark::kMicrosecond, 0},
    {"search_clips", bench_search, benchmark::kMillisecond, 2},
    {"all_embeddings", bench_embeddings, benchmark::kMillisecond, 1},
    {"insert_clip", bench_insert, benchmark::kMicrosecond, 0},
};

std::string run_name(const Operation& op, Way way)
{
    return std::string(op.name) + "/" + way_name(way);
}

} // namespace

int main(int argc, char** argv)
{
    // Nine repetitions of each unless the command line says otherwise, the three ways of one
    // operation interleaved at random: other work on the machine then lands on all three alike,
    // and the fastest repetition of each is compared. Operations run one after another in the
    // order listed, the inserts last: a write through one connection empties the page cache of
    // the others, which would tilt every read measured after it. --benchmark_filter picks whole
    // operations, all three ways of each; the FIGURE lines need every operation.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string aggregates = "--benchmark_display_aggregates_only=true";
    std::string interleaving = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {repetitions.data(), aggregates.data(), interleaving.data()});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    Fixture built;
    fixture = &built;

    for (const Operation& op : operations) {
        for (const Way way : {Way::Store, Way::Raw, Way::Plain}) {
            auto* registered = benchmark::RegisterBenchmark(run_name(op, way).c_str(), op.run, way);
            registered->Unit(op.unit)->UseRealTime()->ComputeStatistics(
                "min", [](const std::vector<double>& v) { return *std::ranges::min_element(v); });
            if (op.iterations > 0)
                registered->Iterations(op.iterations);
            else
                registered->MinTime(0.5);
        }
    }
    const std::regex wanted(benchmark::GetBenchmarkFilter());
    std::vector<const Operation*> measured;
    for (const Operation& op : operations) {
        const bool picked = std::ranges::any_of(std::array{Way::Store, Way::Raw, Way::Plain},
                                                [&](Way way) { return std::regex_search(run_name(op, way), wanted); });
        if (picked)
            measured.push_back(&op);
    }
    bench::AggregateReporter reporter("min");
    for (const Operation* op : measured)
        benchmark::RunSpecifiedBenchmarks(&reporter, util::str_cat("^", op->name, "/"));
    benchmark::Shutdown();

    auto time_of = [&](const Operation& op, Way way) {
        const auto found = reporter.nanoseconds(run_name(op, way));
        if (!found)
            die("no result for " + run_name(op, way));
        return *found;
    };
    double worst_overhead = 0;
    std::printf("\n%-16s %14s %14s %14s %12s %12s\n", "operation", "store ns", "raw ns", "plain ns", "store/raw",
                "keyed/plain");
    for (const Operation* op : measured) {
        const double store = time_of(*op, Way::Store);
        const double raw = time_of(*op, Way::Raw);
        const double plain = time_of(*op, Way::Plain);
        worst_overhead = std::max(worst_overhead, store / raw);
        std::printf("%-16s %14.0f %14.0f %14.0f %12.3f %12.3f\n", op->name, store, raw, plain, store / raw,
                    raw / plain);
    }
    if (measured.size() != operations.size())
        return 0;
    const Operation& list = operations[1];
    const Operation& search = operations[2];
    const Operation& insert = operations[4];
    std::printf("FIGURE store_overhead_vs_raw %.3f x\n", worst_overhead);
    std::printf("FIGURE store_list_ratio %.3f x\n", time_of(list, Way::Store) / time_of(list, Way::Plain));
    // The insert goal is a ratio to the bare C API's insert on the same keyed file, measured in
    // this run; the rates themselves are for information.
    std::printf("FIGURE store_insert_vs_bare %.3f x\n", time_of(insert, Way::Store) / time_of(insert, Way::Raw));
    std::printf("FIGURE store_insert_rows_per_s %.0f rows/s\n", 1e9 / time_of(insert, Way::Store));
    std::printf("FIGURE store_insert_bare_rows_per_s %.0f rows/s\n", 1e9 / time_of(insert, Way::Raw));
    std::printf("FIGURE store_scan_ratio %.3f x\n", time_of(search, Way::Raw) / time_of(search, Way::Plain));
    return 0;
}
