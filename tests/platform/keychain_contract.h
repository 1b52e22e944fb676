// What every keychain backend must do, as a typed test suite. A backend joins it with
// INSTANTIATE_TYPED_TEST_SUITE_P(Name, KeychainContract, Types<Backend>), where Backend is
// constructible from the windows to create and offers keychain().
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/context.h"
#include "platform/keychain.h"
#include "support/expected.h"

namespace talvine::platform::contract {

// A service name of this test's own, so a persistent keychain cannot carry items between tests.
inline std::string test_service(std::string_view suffix = "")
{
    // googletest has a current test only while one is running, so call this from a test body and
    // not from a static initialiser. The name carries neither the suite nor the backend type:
    // every backend running AnAbsentItemReadsAsNone gets
    // "talvine-contract-AnAbsentItemReadsAsNone".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "talvine-contract-" + std::string(info->name()) + std::string(suffix);
}

// Compares without ever printing a secret.
inline ::testing::AssertionResult reads_as(Keychain& keychain, std::string_view service, std::string_view account,
                                           std::optional<std::string_view> want)
{
    auto got = keychain.get(service, account);
    if (!got)
        return ::testing::AssertionFailure() << "get failed: " << got.error().message;
    const std::optional<std::string>& held = *got;
    // When nothing is held, the first test has already shown that nothing is wanted either, so the
    // comparison dereferences both sides only when both have a value.
    if (held.has_value() == want.has_value() && (!held || *held == *want))
        return ::testing::AssertionSuccess();
    if (!held)
        return ::testing::AssertionFailure() << service << "/" << account << " holds no secret";
    // Only one mismatch is left after this check: both sides have a secret and the texts differ.
    if (!want)
        return ::testing::AssertionFailure() << service << "/" << account << " holds a secret";
    return ::testing::AssertionFailure() << service << "/" << account << " holds another secret";
}

template <class Backend>
class KeychainContract : public ::testing::Test {
protected:
    // The keychain tests need no windows, so the list is empty. googletest builds a new fixture,
    // and so a new Backend, for each test.
    Backend backend{std::vector<config::WindowSpec>{}};
    Keychain& keychain() { return backend.keychain(); }
};

TYPED_TEST_SUITE_P(KeychainContract);

TYPED_TEST_P(KeychainContract, AnAbsentItemReadsAsNone)
{
    EXPECT_TRUE(reads_as(this->keychain(), test_service(), "nobody", std::nullopt));
}

TYPED_TEST_P(KeychainContract, SetThenGetRoundTripsAndASecondSetOverwrites)
{
    const std::string service = test_service();
    ASSERT_OK(this->keychain().set(service, "user", "first secret"));
    EXPECT_TRUE(reads_as(this->keychain(), service, "user", "first secret"));
    // The second secret is longer than the first and has non-ASCII letters, so a backend that kept
    // the old length or changed the bytes would fail the read below.
    ASSERT_OK(this->keychain().set(service, "user", "second, longer secret ünï"));
    EXPECT_TRUE(reads_as(this->keychain(), service, "user", "second, longer secret ünï"));
}

TYPED_TEST_P(KeychainContract, RemoveDeletesAndRemovingAnAbsentItemSucceeds)
{
    const std::string service = test_service();
    ASSERT_OK(this->keychain().set(service, "user", "secret"));
    ASSERT_OK(this->keychain().remove(service, "user"));
    EXPECT_TRUE(reads_as(this->keychain(), service, "user", std::nullopt));
    // The read above has shown the item gone, so this remove meets an absent one; the next tries
    // an account that never existed.
    EXPECT_OK(this->keychain().remove(service, "user"));
    EXPECT_OK(this->keychain().remove(service, "never-set"));
}

TYPED_TEST_P(KeychainContract, ServicesAndAccountsDoNotCollide)
{
    const std::string a = test_service("-a");
    const std::string b = test_service("-b");
    struct Item {
        std::string service;
        std::string account;
        std::string secret;
    };
    // The last two differ only in where a '/' falls, which a key made by joining would merge.
    const std::vector<Item> items = {
        {a, "one", "secret a1"},
        {a, "two", "secret a2"},
        {b, "one", "secret b1"},
        {a + "/x", "y", "secret slash service"},
        {a, "x/y", "secret slash account"},
    };
    // All items are written before the first is read. With keys joined by '/', the last two would
    // both become a/x/y, the later write would win, and reading "secret slash service" would fail.
    for (const Item& item : items)
        ASSERT_OK(this->keychain().set(item.service, item.account, item.secret)) << item.service;
    for (const Item& item : items)
        EXPECT_TRUE(reads_as(this->keychain(), item.service, item.account, item.secret));

    ASSERT_OK(this->keychain().remove(a, "one"));
    EXPECT_TRUE(reads_as(this->keychain(), a, "one", std::nullopt));
    // Removing the first item must leave the other four alone. The temporary vector lives until
    // the loop ends, so the references into it stay valid.
    for (const Item& item : std::vector(items.begin() + 1, items.end()))
        EXPECT_TRUE(reads_as(this->keychain(), item.service, item.account, item.secret));
    // Leaves a persistent keychain as it was found. The first item is already gone, so this also
    // relies on removing an absent item being a success.
    for (const Item& item : items)
        EXPECT_OK(this->keychain().remove(item.service, item.account));
}

// A new TYPED_TEST_P has to be named here as well, since googletest rejects a suite with a test
// that was defined but not registered.
REGISTER_TYPED_TEST_SUITE_P(KeychainContract, AnAbsentItemReadsAsNone, SetThenGetRoundTripsAndASecondSetOverwrites,
                            RemoveDeletesAndRemovingAnAbsentItemSucceeds, ServicesAndAccountsDoNotCollide);

} // namespace talvine::platform::contract
