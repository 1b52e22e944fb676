// The keychain on the Secret Service through libsecret.
#include "platform/linux/keychain.h"

// The D-Bus path calls let us see which items are locked without libsecret unlocking them.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/log.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop {

namespace {

constexpr const char* collection_interface = "org.freedesktop.Secret.Collection";

const SecretSchema& schema()
{
    static const SecretSchema value = [] {
        SecretSchema built{};
        built.name = "com.talvine.desktop.Keychain";
        built.flags = SECRET_SCHEMA_NONE;
        built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return built;
    }();
    return value;
}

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

KeychainError failure(std::string_view doing, GError* raw)
{
    const ErrorPtr error(raw);
    return KeychainError{kind_of(error.get()), util::str_cat(doing, ": ", error->message)};
}

KeychainError locked()
{
    return KeychainError{KeychainErrorKind::Locked, "the keychain is locked"};
}

std::expected<ServicePtr, KeychainError> connect()
{
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        const ErrorPtr owned(error);
        return std::unexpected(KeychainError{KeychainErrorKind::Unavailable,
                                             util::str_cat("the Secret Service is not available: ", owned->message)});
    }
    return ServicePtr(service);
}

AttributesPtr attributes(std::string_view service, std::string_view account)
{
    AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
    return table;
}

struct Matches {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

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
    if (!secret_service_search_for_dbus_paths_sync(service, &schema(), query.get(), nullptr, &unlocked, &locked, &error))
        return std::unexpected(failure("search", error));
    return Matches{paths(unlocked), paths(locked)};
}

// The default collection's object path, or empty when there is none.
std::expected<std::string, KeychainError> default_collection(SecretService* service)
{
    GError* error = nullptr;
    const TextPtr path(secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &error));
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
    GVariant* raw = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path.c_str(), "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", collection_interface, "Locked"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (!raw)
        return std::unexpected(failure("read whether the collection is locked", error));
    const VariantPtr reply(raw);
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    const VariantPtr value(inner);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN))
        return std::unexpected(KeychainError{KeychainErrorKind::Other, "the collection's Locked property is no boolean"});
    return g_variant_get_boolean(value.get()) != FALSE;
}

// Whether a search that found nothing can be trusted: a locked default collection may hide items.
std::expected<bool, KeychainError> default_collection_locked(SecretService* service)
{
    auto path = default_collection(service);
    if (!path)
        return std::unexpected(std::move(path.error()));
    if (path->empty())
        return false;
    return collection_locked(service, *path);
}

ValuePtr secret_value(std::string_view secret)
{
    return ValuePtr(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
}

std::expected<void, KeychainError> replace_secret(SecretService* service, const std::string& path, std::string_view secret)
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
    auto collection = default_collection(service);
    if (!collection)
        return std::unexpected(std::move(collection.error()));
    // Making a default collection would ask the user for a password.
    if (collection->empty())
        return std::unexpected(KeychainError{KeychainErrorKind::Other, "the keychain has no default collection"});
    auto is_locked = collection_locked(service, *collection);
    if (!is_locked)
        return std::unexpected(std::move(is_locked.error()));
    if (*is_locked)
        return std::unexpected(locked());
    const AttributesPtr item_attributes = attributes(name, account);
    const ValuePtr value = secret_value(secret);
    const std::string label = util::str_cat(name, " (", account, ")");
    GError* error = nullptr;
    if (!secret_service_store_sync(service, &schema(), item_attributes.get(), collection->c_str(), label.c_str(),
                                   value.get(), nullptr, &error))
        return std::unexpected(failure("store", error));
    return {};
}

// A connection and the items that match service and account.
struct Lookup {
    ServicePtr connection;
    Matches found;
};

std::expected<Lookup, KeychainError> look_up(std::string_view service, std::string_view account)
{
    ServicePtr connection = TRY(connect());
    Matches found = TRY(search(connection.get(), service, account));
    return Lookup{std::move(connection), std::move(found)};
}

// No matching item is a real "not found" only when the default collection is unlocked: a locked
// one hides its items from the search.
std::expected<void, KeychainError> truly_absent(SecretService* secrets)
{
    auto hidden = default_collection_locked(secrets);
    if (!hidden)
        return std::unexpected(std::move(hidden.error()));
    if (*hidden)
        return std::unexpected(locked());
    return {};
}

} // namespace

std::expected<std::optional<std::string>, KeychainError> SecretServiceKeychain::get(std::string_view service,
                                                                                  std::string_view account)
{
    std::lock_guard lock(m_mutex);
    const Lookup lookup = TRY(look_up(service, account));
    SecretService* secrets = lookup.connection.get();
    const Matches* found = &lookup.found;
    if (!found->unlocked.empty()) {
        GError* error = nullptr;
        const ValuePtr value(
            secret_service_get_secret_for_dbus_path_sync(secrets, found->unlocked.front().c_str(), nullptr, &error));
        if (error)
            return std::unexpected(failure("read the secret", error));
        if (!value)
            return std::string();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        return std::string(bytes, length);
    }
    if (!found->locked.empty())
        return std::unexpected(locked());
    TRY(truly_absent(secrets));
    return std::nullopt;
}

std::expected<void, KeychainError> SecretServiceKeychain::set(std::string_view service, std::string_view account,
                                                              std::string_view secret)
{
    std::lock_guard lock(m_mutex);
    const Lookup lookup = TRY(look_up(service, account));
    SecretService* secrets = lookup.connection.get();
    const Matches* found = &lookup.found;
    // A locked item with these attributes may hold the real secret: never write beside it.
    if (!found->locked.empty())
        return std::unexpected(locked());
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
    if (!found->locked.empty())
        return std::unexpected(locked());
    if (found->unlocked.empty())
        return truly_absent(secrets);
    for (const std::string& path : found->unlocked) {
        GError* error = nullptr;
        if (!secret_service_delete_item_dbus_path_sync(secrets, path.c_str(), nullptr, &error))
            return std::unexpected(failure("delete", error));
    }
    return {};
}

} // namespace talvine::platform::linux_desktop
