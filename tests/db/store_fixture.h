// What the store's tests share: a temp directory, a hand-driven clock, the memory keychain and
// random source, and helpers to open the store and to look at its file from a second connection.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/files.h"

#include "db/internal.h"
#include "db/store.h"
#include "platform/memory/journal.h"
#include "platform/memory/keychain.h"
#include "platform/memory/system.h"
#include "support/expected.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/hex.h"

namespace talvine::test {

namespace fs = std::filesystem;

// The keychain, random source and clock one open of the store needs.
struct OpenWorld {
    util::ManualClock clock{1'700'000'000'000};
    std::shared_ptr<platform::memory::Journal> journal = std::make_shared<platform::memory::Journal>(clock);
    platform::memory::MemoryKeychain keychain{journal};
    platform::memory::MemorySecureRandom random{journal};

    db::OpenDeps deps() { return db::OpenDeps{keychain, random, clock}; }

    std::expected<std::shared_ptr<db::Store>, db::DbError> open(const fs::path& path)
    {
        return db::Store::open(path, deps());
    }

    // The text of the key item; none when there is none or the keychain fails.
    std::optional<std::string> item()
    {
        auto found = keychain.get(db::keychain_service, db::keychain_account);
        return found ? *found : std::nullopt;
    }

    // The key as the keychain item holds it; fails the test when there is none.
    std::unique_ptr<db::internal::Key> key()
    {
        auto item = keychain.get(db::keychain_service, db::keychain_account);
        EXPECT_TRUE(item && *item) << "no database key in the keychain";
        auto key = std::make_unique<db::internal::Key>();
        if (!item || !*item)
            return key;
        auto bytes = util::base64_decode(**item);
        EXPECT_TRUE(bytes && bytes->size() == 32);
        if (bytes && bytes->size() == 32)
            std::copy(bytes->begin(), bytes->end(), key->bytes.begin());
        return key;
    }

    void set_key(const db::internal::Key& key)
    {
        ASSERT_OK(keychain.set(db::keychain_service, db::keychain_account, util::base64_encode(key.bytes)));
    }
};

// A second connection on a store's file, keyed like the store's own.
inline std::unique_ptr<db::internal::Connection> inspect(const fs::path& path, const db::internal::Key& key)
{
    auto connection = db::internal::open_keyed(path, key);
    EXPECT_OK(connection);
    return connection ? std::move(*connection) : nullptr;
}

// The first column of the first row as text ("NULL" for a null), or the failure's text.
inline std::string scalar(db::internal::Connection& connection, std::string_view sql)
{
    auto query = connection.query(sql);
    if (!query)
        return query.error().text();
    auto row = query->step();
    if (!row)
        return row.error().text();
    if (!*row)
        return "no row";
    auto text = query->optional_text(0);
    if (text)
        return text->value_or("NULL");
    auto number = query->optional_integer(0);
    if (number)
        return number->has_value() ? std::to_string(**number) : "NULL";
    return number.error().text();
}

inline void exec(db::internal::Connection& connection, const char* sql)
{
    auto done = connection.exec(sql);
    ASSERT_OK(done) << sql;
}

} // namespace talvine::test
