// The Secret Service keychain against gnome-keyring on a session bus of the test's own: the
// contract suite, a locked collection unlocked through gcr's real dialog under Xvfb, a dismissed
// unlock (Locked, never "not found"), and no service at all, found out at once.
#include "platform/linux/keychain.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../platform/keychain_contract.h"
#include "servers.h"
#include "support/expected.h"

namespace talvine::platform::linux_desktop::e2e {
namespace {

// libsecret keeps its first session bus connection for the life of the process, so one keyring
// serves every test of a process, and tests that need another bus run in a process of their own.
Keyring start_shared_keyring()
{
    Keyring keyring = require(Keyring::start(), "gnome-keyring");
    // GIO reads this address when the process first connects to the session bus, so it has to be
    // set before any keychain or D-Bus call. The last argument replaces an address inherited from
    // the desktop.
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
    return keyring;
}

void use_shared_keyring()
{
    // A function-local static starts the keyring on the first call, makes later calls do nothing,
    // and keeps it running until the process exits.
    static const Keyring keyring = start_shared_keyring();
}

class SecretServiceBackend {
public:
    // Members are built before this body runs, so m_keychain already exists when the keyring
    // starts; what counts is that the bus address is set before the first call through keychain().
    explicit SecretServiceBackend(std::vector<config::WindowSpec>) { use_shared_keyring(); }

    Keychain& keychain() { return m_keychain; }

private:
    SecretServiceKeychain m_keychain;
};

// Calls a method of the Secret Service on the session bus; none (and a test failure) when it fails.
std::optional<GVariant*> call_service(const char* interface, const char* method, GVariant* parameters)
{
    GError* error = nullptr;
    // GIO hands out one shared connection per process, so the unref below drops only this
    // function's reference and does not close the bus for others.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << "no session bus: " << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", interface, method,
                                    parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        ADD_FAILURE() << method << " failed: " << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    // The caller owns the reply and must unref it.
    return reply;
}

std::string default_collection()
{
    const auto reply = call_service("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
    if (!reply)
        return {};
    const gchar* path = nullptr;
    // The & in the format borrows the string from the reply instead of copying it, so it is copied
    // into out before the reply is released.
    g_variant_get(*reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(*reply);
    return out;
}

void lock(const std::string& collection)
{
    // The ^ao format reads a C array of paths up to its null terminator, hence the trailing
    // nullptr.
    const char* paths[] = {collection.c_str(), nullptr};
    if (const auto reply = call_service("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths)))
        g_variant_unref(*reply);
}

// gnome-keyring's own way to unlock with the password, which asks no one.
void unlock(const std::string& collection, const std::string& password)
{
    // The "plain" algorithm passes secrets over the bus unencrypted and needs no key exchange, so
    // its input is just an empty string.
    const auto session = call_service("org.freedesktop.Secret.Service", "OpenSession",
                                      g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!session)
        return;
    GVariant* output = nullptr;
    const gchar* session_path = nullptr;
    // v returns a new reference, released at the end, while &o borrows from the session reply.
    // That reply must therefore outlive the last use of session_path.
    g_variant_get(*session, "(v&o)", &output, &session_path);
    // A Secret Service secret is a struct of session path, algorithm parameters, value and content
    // type. The parameters are an empty byte array because a plain session has none. The struct is
    // floating, and the @ format in the call below takes it over.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session_path, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    const auto reply =
        call_service("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                     g_variant_new("(o@(oayays))", collection.c_str(), secret));
    if (reply)
        g_variant_unref(*reply);
    g_variant_unref(output);
    g_variant_unref(*session);
}

struct Call {
    const char* name;
    std::function<std::expected<void, KeychainError>(Keychain&)> run;
};

// Drops the value so that a get fits the same signature as set and remove. An absent item
// (nullopt) counts as success here, so a locked keychain that answered "not found" would fail the
// checks built on this.
std::expected<void, KeychainError> as_void(std::expected<std::optional<std::string>, KeychainError> got)
{
    if (!got)
        return std::unexpected(got.error());
    return {};
}

// Every kind of call, on an item that exists and on one that does not.
std::vector<Call> every_call(const std::string& service)
{
    // The lambdas capture service by value, so the calls stay valid after the caller's string is
    // gone.
    return {
        {"get of a stored item", [=](Keychain& k) { return as_void(k.get(service, "db-key")); }},
        {"get of an absent item", [=](Keychain& k) { return as_void(k.get(service, "nobody")); }},
        {"set over a stored item", [=](Keychain& k) { return k.set(service, "db-key", "a new key"); }},
        {"set of a new item", [=](Keychain& k) { return k.set(service, "newcomer", "a new key"); }},
        {"remove of a stored item", [=](Keychain& k) { return k.remove(service, "db-key"); }},
        {"remove of an absent item", [=](Keychain& k) { return k.remove(service, "nobody"); }},
    };
}

// The ASSERT leaves only this helper, at the first call that succeeds; the calling test carries on
// with its next line.
void expect_every_call_fails_with(Keychain& keychain, const std::string& service, KeychainErrorKind kind)
{
    for (const Call& call : every_call(service)) {
        const auto result = call.run(keychain);
        ASSERT_FALSE(result.has_value()) << call.name << " succeeded";
        EXPECT_EQ(result.error().kind, kind) << call.name << ": " << result.error().message;
    }
}

// The shared keyring's prompts are dismissed at once, as by a user who closes the dialog.
TEST(SecretServiceKeychainTest, ALockedCollectionWhoseUnlockIsDismissedIsLockedAndKeepsItsItems)
{
    // The rest locks the default collection, which would break other tests using the same keyring
    // in this process.
    if (!in_own_process())
        return;
    use_shared_keyring();
    SecretServiceKeychain keychain;
    const std::string service = contract::test_service();
    const auto stored = keychain.set(service, "db-key", "the real key");
    ASSERT_OK(stored);
    const std::string collection = default_collection();
    ASSERT_FALSE(collection.empty());

    lock(collection);
    expect_every_call_fails_with(keychain, service, KeychainErrorKind::Locked);
    const auto got = keychain.get(service, "db-key");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message, ::testing::HasSubstr("unlock prompt was dismissed"));

    unlock(collection, Keyring::password);
    // The failed calls included an overwrite and a removal of db-key and a set of newcomer. The
    // old value and the missing newcomer show that none of them took effect behind the error.
    EXPECT_TRUE(contract::reads_as(keychain, service, "db-key", "the real key"));
    EXPECT_TRUE(contract::reads_as(keychain, service, "newcomer", std::nullopt));
}

TEST(SecretServiceKeychainTest, ALockedCollectionIsUnlockedThroughTheDesktopsOwnPrompt)
{
    if (!in_own_process())
        return;
    // Declared before the keyring, so it is destroyed after it and the prompt's display lasts as
    // long as the keyring does.
    const XServer server = require(XServer::start(), "Xvfb");
    const Keyring keyring = require(Keyring::start({.prompt_display = server.display()}), "gnome-keyring");
    setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
    SecretServiceKeychain keychain;
    const std::string service = contract::test_service();
    ASSERT_OK(keychain.set(service, "db-key", "the real key"));

    ASSERT_OK(keyring.lock());
    // The read blocks until the dialog is answered, so the answer has to come from another thread.
    std::jthread user([&] { answer_unlock_dialog(server, std::string(Keyring::password)); });
    EXPECT_TRUE(contract::reads_as(keychain, service, "db-key", "the real key"));
    // Joined before the next lock, so this helper cannot answer the second dialog with the
    // password.
    user.join();

    // Closing the dialog leaves it locked, and says so.
    ASSERT_OK(keyring.lock());
    std::jthread refusing([&] { answer_unlock_dialog(server, std::nullopt); });
    const auto refused = keychain.get(service, "db-key");
    refusing.join();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, KeychainErrorKind::Locked);
}

TEST(SecretServiceKeychainTest, ABusWithoutTheServiceIsUnavailableAtOnce)
{
    if (!in_own_process())
        return;
    const SessionBus bus = require(SessionBus::start(), "dbus-daemon");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    SecretServiceKeychain keychain;
    const auto started = std::chrono::steady_clock::now();
    expect_every_call_fails_with(keychain, contract::test_service(), KeychainErrorKind::Unavailable);
    // The bound covers all six calls together: a wait of just 400 ms in each would add up to 2.4 s
    // and fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_THAT(keychain.get(contract::test_service(), "db-key").error().message,
                ::testing::HasSubstr("no Secret Service on the session bus"));
}

// A service file whose program never takes the name would hold each call for the bus's own
// activation time-out.
TEST(SecretServiceKeychainTest, AServiceThatNeverComesUpIsUnavailableWithinItsBound)
{
    if (!in_own_process())
        return;
    // The activated program lives for 8 s without claiming the name. The 7 s bound below is
    // shorter, so a call that merely waited for the program to end would fail the test.
    const SessionBus bus = require(SessionBus::start({{"org.freedesktop.secrets", "/bin/sleep 8"}}), "dbus-daemon");
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    SecretServiceKeychain keychain;
    const auto started = std::chrono::steady_clock::now();
    const auto got = keychain.get(contract::test_service(), "db-key");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, KeychainErrorKind::Unavailable) << got.error().message;
}

TEST(SecretServiceKeychainTest, NoSessionBusAtAllIsUnavailableAtOnce)
{
    if (!in_own_process())
        return;
    // With no address set, GIO looks for a socket named bus in XDG_RUNTIME_DIR. Pointing that at a
    // fresh directory keeps the test off the real session bus of whoever runs it.
    const TempDir runtime("runtime");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    SecretServiceKeychain keychain;
    expect_every_call_fails_with(keychain, contract::test_service(), KeychainErrorKind::Unavailable);
    EXPECT_THAT(keychain.get(contract::test_service(), "db-key").error().message,
                ::testing::HasSubstr("no D-Bus session bus"));
}

TEST(SecretServiceKeychainTest, NoSessionBusIsUnavailable)
{
    if (!in_own_process())
        return;
    // Unlike the test above, an address is given here, but no socket exists at its path, so it is
    // the connection itself that fails.
    const TempDir dir("no-bus");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "nothing").string()).c_str(), 1);
    SecretServiceKeychain keychain;
    expect_every_call_fails_with(keychain, contract::test_service(), KeychainErrorKind::Unavailable);
}

} // namespace
} // namespace talvine::platform::linux_desktop::e2e

namespace talvine::platform::contract {

using SecretServiceBackends = ::testing::Types<linux_desktop::e2e::SecretServiceBackend>;
// Runs each test of the contract suite against SecretServiceBackend, whose constructor brings up
// the shared keyring.
INSTANTIATE_TYPED_TEST_SUITE_P(Keychain, KeychainContract, SecretServiceBackends);

} // namespace talvine::platform::contract
