// The keychain on the Secret Service through libsecret.
#include "platform/linux/keychain.h"

// The D-Bus path calls let us see which items are locked without libsecret unlocking them.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/env.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

namespace {

// Stores, reads and deletes secrets over D-Bus, each found by a pair of service and account. The
// three public operations take the object's mutex and go through look_up, which makes sure a
// Secret Service runs, opens a session, searches, and unlocks what stands in the way before
// searching again. They then work on plain object paths with the connection look_up handed back.
// GLib errors are turned into a KeychainError whose kind separates a locked keychain from an
// unreachable service and from other failures. An empty search counts as "not found" only after
// the default collection is seen to be unlocked, or when there is none.
constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";
constexpr const char* secrets_name = "org.freedesktop.secrets";
// The bus itself answers at once; these only bound a wedged one.
constexpr int bus_call_timeout_ms = 5'000;
// A keyring starts well within this; a service file whose program never takes the name does not.
constexpr int service_start_timeout_ms = 5'000;

// Built once, on the first call, and kept for the life of the process, so its address can be
// handed to libsecret freely. The attribute names must stay the same as the keys attributes()
// fills in. The zeroed entries after the second end the list.
const SecretSchema& schema()
{
    static const SecretSchema value = [] {
        SecretSchema built{};
        built.name = "com.talvine.desktop.Keychain";
        // Without the flag that ignores it, the schema name takes part in matching, so changing
        // the name would leave items already stored unfound.
        built.flags = SECRET_SCHEMA_NONE;
        built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return built;
    }();
    return value;
}

// The deleters below run only for non-null pointers, as unique_ptr skips them otherwise, so a
// failed call that yields null can be wrapped as it is.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GHashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct GStrvFree {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct GVariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using StrvPtr = std::unique_ptr<gchar*, GStrvFree>;
using TextPtr = std::unique_ptr<gchar, GFree>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// Sorts an error by its domain first, since codes are only unique within one domain. A G_IO_ERROR
// time-out, for example, is Unavailable, while G_IO_ERROR_DBUS_ERROR falls through to Other.
KeychainErrorKind kind_of(const GError* error)
{
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return KeychainErrorKind::Locked;
    // A remote error means the service is there and said no.
    if (error->domain == G_IO_ERROR && error->code != G_IO_ERROR_DBUS_ERROR)
        return KeychainErrorKind::Unavailable;
    if (error->domain == G_DBUS_ERROR)
        return KeychainErrorKind::Unavailable;
    return KeychainErrorKind::Other;
}

// Takes ownership of raw, which must not be null as it is read at once, and frees it on return.
// The caller must not touch the error afterwards.
KeychainError failure(std::string_view doing, GError* raw)
{
    const ErrorPtr error(raw);
    return KeychainError{kind_of(error.get()), util::str_cat(doing, ": ", error->message)};
}

KeychainError locked()
{
    return KeychainError{KeychainErrorKind::Locked,
                         "the keychain is locked and was not unlocked (its unlock prompt was dismissed): "
                         "unlock the login keyring, then start Talvine again"};
}

KeychainError unavailable(std::string_view why)
{
    return KeychainError{KeychainErrorKind::Unavailable, std::string(why)};
}

// GDBus would otherwise start a bus of its own through dbus-launch, which then activates a
// keyring no one has unlocked.
bool has_session_bus_address()
{
    if (const auto address = util::process_env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
        return true;
    const auto runtime = util::process_env("XDG_RUNTIME_DIR");
    std::error_code ignored;
    // With no address in the environment, the bus socket in the runtime folder counts instead:
    // XDG_RUNTIME_DIR=/run/user/1000 is checked as /run/user/1000/bus. Passing an error code makes
    // a failed check answer false rather than throw.
    return runtime && !runtime->empty() && std::filesystem::exists(std::filesystem::path(*runtime) / "bus", ignored);
}

// Calls a method of the bus daemon itself that takes one string and answers one boolean. The reply
// type is given to GDBus, which turns any other shape into an error, so the unpacking below can
// rely on it.
std::expected<bool, std::string> call_bus_bool(GDBusConnection* bus, const char* method, const char* name)
{
    GError* error = nullptr;
    GVariant* raw =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
                                    bus_call_timeout_ms, nullptr, &error);
    if (!raw) {
        const ErrorPtr owned(error);
        return std::unexpected(std::string(owned->message));
    }
    const VariantPtr reply(raw);
    gboolean value = FALSE;
    g_variant_get(reply.get(), "(b)", &value);
    return value != FALSE;
}

// A failed call answers false as well, so the caller reports it the same way as a service that is
// not installed.
bool is_activatable(GDBusConnection* bus)
{
    GVariant* raw = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, bus_call_timeout_ms, nullptr, nullptr);
    if (!raw)
        return false;
    const VariantPtr reply(raw);
    GVariantIter* names = nullptr;
    g_variant_get(reply.get(), "(as)", &names);
    bool found = false;
    const gchar* name = nullptr;
    // "&s" lends a pointer into the reply instead of copying, so name is compared while reply is
    // still alive. The iterator is a separate allocation and needs its own free after the loop.
    while (!found && g_variant_iter_next(names, "&s", &name))
        found = std::string_view(name) == secrets_name;
    g_variant_iter_free(names);
    return found;
}

// Finds out at once whether a Secret Service runs or can be started, and starts it within a
// bound: a service file whose program never takes the name would hold every call for the bus's
// activation time-out instead.
std::expected<void, KeychainError> ensure_service_running()
{
    if (!has_session_bus_address())
        return std::unexpected(unavailable("no D-Bus session bus: the keychain needs a desktop session "
                                           "with a Secret Service (GNOME Keyring, or KWallet's Secret Service)"));
    // Still null when StartServiceByName reuses it below: g_bus_get_sync sets it only when it
    // fails, and that path returns. GLib requires an error slot to be null on entry.
    GError* error = nullptr;
    GDBusConnection* raw = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!raw) {
        const ErrorPtr owned(error);
        return std::unexpected(unavailable(util::str_cat("cannot reach the D-Bus session bus: ", owned->message)));
    }
    const std::unique_ptr<GDBusConnection, GObjectUnref> bus(raw);
    auto running = call_bus_bool(bus.get(), "NameHasOwner", secrets_name);
    if (!running)
        return std::unexpected(
            unavailable(util::str_cat("cannot ask the session bus for the Secret Service: ", running.error())));
    // A service that already owns the name needs no start, which also covers one run by hand
    // without an activation file.
    if (*running)
        return {};
    if (!is_activatable(bus.get()))
        return std::unexpected(unavailable("no Secret Service on the session bus: install and start GNOME Keyring, "
                                           "or turn on KWallet's Secret Service"));
    // The number in the reply is not looked at: it tells a fresh start from a service already
    // running, and either will do. A service that took the name since the check above is therefore
    // no error.
    GVariant* started = g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "StartServiceByName",
                                                    g_variant_new("(su)", secrets_name, 0u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, service_start_timeout_ms, nullptr, &error);
    if (!started) {
        const ErrorPtr owned(error);
        return std::unexpected(unavailable(util::str_cat("the Secret Service did not start: ", owned->message)));
    }
    g_variant_unref(started);
    return {};
}

std::expected<ServicePtr, KeychainError> connect()
{
    // Must come before secret_service_get_sync, which could otherwise start the service through
    // the bus and wait for it without our bound.
    TRY(ensure_service_running());
    GError* error = nullptr;
    // The session that carries secrets is opened here, so a service that cannot provide one fails
    // now and not at the first read. Every failure at this step is reported as Unavailable,
    // without asking kind_of.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        const ErrorPtr owned(error);
        return std::unexpected(KeychainError{KeychainErrorKind::Unavailable,
                                             util::str_cat("the Secret Service is not available: ", owned->message)});
    }
    return ServicePtr(service);
}

// Builds the table that both search and store use, so an item is found again under exactly what it
// was stored with. The table owns copies of its keys and values; g_strndup makes them because a
// string_view need not end in a null character.
AttributesPtr attributes(std::string_view service, std::string_view account)
{
    AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
    return table;
}

// D-Bus object paths of the matching items, split by lock state. They hold no secret and keep
// nothing alive.
struct Matches {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

// Takes over the null-terminated array and frees it with its strings once they are copied. A null
// array gives an empty list.
std::vector<std::string> paths(gchar** raw)
{
    const StrvPtr owned(raw);
    std::vector<std::string> out;
    for (gchar** path = raw; path && *path; ++path)
        out.emplace_back(*path);
    return out;
}

// The service tells which matching items are locked; nothing gets unlocked on the way.
std::expected<Matches, KeychainError> search(SecretService* service, std::string_view name, std::string_view account)
{
    const AttributesPtr query = attributes(name, account);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* error = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(service, &schema(), query.get(), nullptr, &unlocked, &locked,
                                                   &error))
        return std::unexpected(failure("search", error));
    return Matches{paths(unlocked), paths(locked)};
}

// The default collection's object path, or empty when there is none.
std::expected<std::string, KeychainError> default_collection(SecretService* service)
{
    GError* error = nullptr;
    const TextPtr path(secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &error));
    // The error decides before the path does: a null path without an error means that no default
    // collection is set, which is answered as an empty string and not as a failure.
    if (error)
        return std::unexpected(failure("read the default collection", error));
    return path ? std::string(path.get()) : std::string();
}

// Read from the service each time: the proxies' cached properties are only as fresh as the last
// signal some main loop happened to dispatch.
std::expected<bool, KeychainError> collection_locked(SecretService* service, const std::string& path)
{
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GError* error = nullptr;
    // Sent on the proxy's connection rather than through the proxy, because the property belongs
    // to the collection's object path and not to the service's own.
    GVariant* raw = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                                                path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", collection_interface, "Locked"),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!raw)
        return std::unexpected(failure("read whether the collection is locked", error));
    const VariantPtr reply(raw);
    GVariant* inner = nullptr;
    // Properties.Get wraps its answer in a variant. Unpacking "(v)" gives a new reference to the
    // inner value, which is why it gets an owner of its own.
    g_variant_get(reply.get(), "(v)", &inner);
    const VariantPtr value(inner);
    // The "(v)" reply type says nothing about what is inside, and g_variant_get_boolean may only
    // be called on a boolean.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
        return std::unexpected(
            KeychainError{KeychainErrorKind::Other, "the collection's Locked property is no boolean"});
    return g_variant_get_boolean(value.get()) != FALSE;
}

// Whether a search that found nothing can be trusted: a locked default collection may hide items.
std::expected<bool, KeychainError> default_collection_locked(SecretService* service)
{
    const std::string path = TRY(default_collection(service));
    // With no default collection there is nothing that could hide an item, so it counts as not
    // locked.
    if (path.empty())
        return false;
    return collection_locked(service, path);
}

// The length is passed explicitly, so the secret needs no terminating null and an empty one stays
// empty. The SecretValue keeps its own copy.
ValuePtr secret_value(std::string_view secret)
{
    return ValuePtr(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
}

// Changes only the secret of an existing item; its label, attributes and collection stay as they
// are. SECRET_ITEM_NONE opens the item without fetching the old secret, which is not needed.
std::expected<void, KeychainError> replace_secret(SecretService* service, const std::string& path,
                                                  std::string_view secret)
{
    GError* error = nullptr;
    const ItemPtr item(secret_item_new_for_dbus_path_sync(service, path.c_str(), SECRET_ITEM_NONE, nullptr, &error));
    if (!item)
        return std::unexpected(failure("open the item", error));
    const ValuePtr value = secret_value(secret);
    if (!secret_item_set_secret_sync(item.get(), value.get(), nullptr, &error))
        return std::unexpected(failure("replace the secret", error));
    return {};
}

std::expected<void, KeychainError> store(SecretService* service, std::string_view name, std::string_view account,
                                         std::string_view secret)
{
    const std::string collection = TRY(default_collection(service));
    // Making a default collection would ask the user for a password.
    if (collection.empty())
        return std::unexpected(KeychainError{KeychainErrorKind::Other, "the keychain has no default collection"});
    // Checked here even though look_up may just have unlocked the collection, since it can be
    // locked again in between.
    if (TRY(collection_locked(service, collection)))
        return std::unexpected(locked());
    const AttributesPtr item_attributes = attributes(name, account);
    const ValuePtr value = secret_value(secret);
    // Only for people browsing their keyring: service "app" and account "key" show as "app (key)".
    // Lookups go by the attributes.
    const std::string label = util::str_cat(name, " (", account, ")");
    GError* error = nullptr;
    if (!secret_service_store_sync(service, &schema(), item_attributes.get(), collection.c_str(), label.c_str(),
                                   value.get(), nullptr, &error))
        return std::unexpected(failure("store", error));
    return {};
}

// Asks the service to unlock the objects, which shows the desktop's own password prompt; only
// when the user dismisses it, or the unlock fails, is the keychain locked.
std::expected<void, KeychainError> unlock(SecretService* service, const std::vector<std::string>& paths)
{
    // Borrows the characters of paths, which must stay unchanged until the call returns. The array
    // libsecret expects ends with a null pointer.
    std::vector<const gchar*> raw;
    for (const std::string& path : paths)
        raw.push_back(path.c_str());
    raw.push_back(nullptr);
    gchar** unlocked = nullptr;
    GError* error = nullptr;
    const gint count = secret_service_unlock_dbus_paths_sync(service, raw.data(), nullptr, &unlocked, &error);
    // Owned before the error is looked at, so the list is freed on every way out.
    const StrvPtr owned(unlocked);
    if (error) {
        KeychainError failed = failure("unlock", error);
        // Whatever kind_of made of the error, a failed unlock leaves the keychain locked for the
        // caller; the message still carries the cause.
        failed.kind = KeychainErrorKind::Locked;
        return std::unexpected(std::move(failed));
    }
    // A dismissed prompt may come without an error and shows only in the count: 1 unlocked of 2
    // asked for is still locked.
    if (count < static_cast<gint>(paths.size()))
        return std::unexpected(locked());
    return {};
}

// A connection and the items that match service and account.
struct Lookup {
    // Kept with the paths so that the caller works on them over the same service connection that
    // found them.
    ServicePtr connection;
    Matches found;
};

// The matching items with every one unlocked, and the default collection too when nothing
// matched, as a locked collection hides its items from the search.
std::expected<Lookup, KeychainError> look_up(std::string_view service, std::string_view account)
{
    ServicePtr connection = TRY(connect());
    Matches found = TRY(search(connection.get(), service, account));
    // A copy, as the default collection may be added to it while found keeps the search result.
    // Locked matches are unlocked even when another match is already open.
    std::vector<std::string> to_unlock = found.locked;
    // Only when both lists are empty can a locked collection be the explanation. When something
    // matched, the default collection's state is not asked for, which saves two calls and a
    // needless prompt.
    if (to_unlock.empty() && found.unlocked.empty()) {
        const std::string collection = TRY(default_collection(connection.get()));
        if (!collection.empty() && TRY(collection_locked(connection.get(), collection)))
            to_unlock.push_back(collection);
    }
    if (to_unlock.empty())
        return Lookup{std::move(connection), std::move(found)};
    TRY(unlock(connection.get(), to_unlock));
    // The first result is out of date after the unlock: items have moved from locked to unlocked,
    // and an opened collection may show new ones. Anything still locked is an error, so a returned
    // Lookup has an empty locked list.
    found = TRY(search(connection.get(), service, account));
    if (!found.locked.empty())
        return std::unexpected(locked());
    return Lookup{std::move(connection), std::move(found)};
}

// No matching item is a real "not found" only when the default collection is unlocked: a locked
// one hides its items from the search.
std::expected<void, KeychainError> truly_absent(SecretService* secrets)
{
    if (TRY(default_collection_locked(secrets)))
        return std::unexpected(locked());
    return {};
}

} // namespace

std::expected<std::optional<std::string>, KeychainError> SecretServiceKeychain::get(std::string_view service,
                                                                                    std::string_view account)
{
    // Held through the unlock prompt too, so a second call on this object waits until the user has
    // answered the first.
    std::lock_guard lock(m_mutex);
    // An item locked again between the search and the read comes back without its secret: that
    // is the locked keychain once more, never an empty value.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Lookup lookup = TRY(look_up(service, account));
        SecretService* secrets = lookup.connection.get();
        // look_up leaves no locked matches, so an empty unlocked list means that nothing matched
        // at all.
        if (lookup.found.unlocked.empty()) {
            TRY(truly_absent(secrets));
            return std::nullopt;
        }
        GError* error = nullptr;
        const ValuePtr value(secret_service_get_secret_for_dbus_path_sync(
            secrets, lookup.found.unlocked.front().c_str(), nullptr, &error));
        if (error)
            return std::unexpected(failure("read the secret", error));
        // No value and no error is the relocked item: the next round looks it up afresh, which
        // asks for the unlock again. An empty secret does have a value, and comes back as an empty
        // string, distinct from nullopt.
        if (value) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            // Copied by length, so null characters inside the secret survive; bytes belongs to
            // value and goes with it.
            return std::string(bytes, length);
        }
    }
    return std::unexpected(locked());
}

std::expected<void, KeychainError> SecretServiceKeychain::set(std::string_view service, std::string_view account,
                                                              std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    const Lookup lookup = TRY(look_up(service, account));
    SecretService* secrets = lookup.connection.get();
    const Matches* found = &lookup.found;
    // An existing item is changed in place, wherever it is stored; a new one is made in the
    // default collection only when nothing matched. Of several matches the first is replaced.
    if (!found->unlocked.empty())
        return replace_secret(secrets, found->unlocked.front(), secret);
    return store(secrets, service, account, secret);
}

std::expected<void, KeychainError> SecretServiceKeychain::remove(std::string_view service, std::string_view account)
{
    std::lock_guard lock(m_mutex);
    const Lookup lookup = TRY(look_up(service, account));
    SecretService* secrets = lookup.connection.get();
    const Matches* found = &lookup.found;
    // Removing what does not exist succeeds, but only once truly_absent has ruled out a locked
    // collection.
    if (found->unlocked.empty())
        return truly_absent(secrets);
    // Deletes every match, not just the first, or a duplicate would answer the next get. The first
    // failure ends the loop, and items deleted before it stay deleted.
    for (const std::string& path : found->unlocked) {
        GError* error = nullptr;
        if (!secret_service_delete_item_dbus_path_sync(secrets, path.c_str(), nullptr, &error))
            return std::unexpected(failure("delete", error));
    }
    return {};
}

} // namespace talvine::platform::linux_desktop
