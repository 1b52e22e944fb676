// The bearer token: its keychain item, the process-wide cache, the environment override, the
// browser sign-in with its loopback callback, sign-out and the reaction to a 401.
#include "auth/auth.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include <openssl/crypto.h>

#include "auth/loopback.h"
#include "config/build_settings.h"
#include "platform/events.h"
#include "state/state.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/try.h"
#include "util/utf8.h"

namespace talvine::auth {

BearerCache& BEARER_CACHE = util::leak<BearerCache>();

namespace {

using Outcome = std::expected<std::string, AuthError>;

constexpr auto sign_in_limit = std::chrono::seconds(300);
constexpr std::size_t state_random_bytes = 16;

AuthError keychain_error(const platform::KeychainError& failure)
{
    return AuthError{AuthError::Kind::Keychain, failure.message};
}

AuthError oauth_error(std::string message)
{
    return AuthError{AuthError::Kind::Oauth, std::move(message)};
}

std::expected<std::optional<std::string>, AuthError> keychain_get(const platform::Platform& os)
{
    auto stored = os.keychain->get(keychain_service, keychain_account);
    if (!stored)
        return std::unexpected(keychain_error(stored.error()));
    return std::move(*stored);
}

std::expected<void, AuthError> keychain_set(const platform::Platform& os, std::string_view token)
{
    auto written = os.keychain->set(keychain_service, keychain_account, token);
    if (!written)
        return std::unexpected(keychain_error(written.error()));
    return {};
}

// RFC 6750's b64token: letters, digits and -._~+/, then only "=" padding. A token goes into an
// Authorization header as it is, so nothing else (a line break above all) may be in it.
bool is_bearer_token(std::string_view text)
{
    const std::size_t last = text.find_last_not_of('=');
    if (last == std::string_view::npos)
        return false;
    return std::ranges::all_of(text.substr(0, last + 1), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~+/").contains(c);
    });
}

// The override counts only when it is set, valid UTF-8 and not empty, and then only as a token.
std::optional<std::string> bearer_from_environment(const platform::Platform& os)
{
    auto value = os.environment->get(bearer_env_var);
    if (!value || value->empty() || !util::utf8::is_valid(*value))
        return std::nullopt;
    if (!is_bearer_token(*value)) {
        util::log_err(shell_tag, "TALVINE_BEARER ignored: it is not a bearer token");
        return std::nullopt;
    }
    return value;
}

// Only an empty keychain is seeded: a token stored there stays, and a keychain that cannot be
// read is left alone.
void seed_keychain(const platform::Platform& os, std::string_view token)
{
    auto stored = keychain_get(os);
    if (!stored || stored->has_value())
        return;
    if (keychain_set(os, token))
        util::log_out(shell_tag, "seeded keychain from TALVINE_BEARER env var");
}

std::optional<std::string> load_bearer(const platform::Platform& os)
{
    if (auto from_env = bearer_from_environment(os)) {
        seed_keychain(os, *from_env);
        return from_env;
    }
    auto stored = keychain_get(os);
    if (!stored || !stored->has_value())
        return std::nullopt;
    if (!is_bearer_token(**stored)) {
        util::log_err(shell_tag, "the stored token is ignored: it is not a bearer token");
        return std::nullopt;
    }
    return std::move(*stored);
}

// --- sign-in ---

// 32 hex digits from the OS secure random source, then the low 32 bits of the Unix time in
// nanoseconds in hex, the form the bridge page has always been sent.
std::expected<std::string, AuthError> make_state(const platform::Platform& os)
{
    std::array<std::byte, state_random_bytes> bytes;
    if (auto filled = os.random->fill(bytes); !filled)
        return std::unexpected(oauth_error("no secure random source: " + filled.error()));
    std::string state = util::hex(bytes);
    const std::int64_t now_ms = os.clock_or_system().now_ms();
    const std::uint64_t now_ns = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms) * 1'000'000;
    char time_hex[8];
    const auto written = std::to_chars(time_hex, time_hex + sizeof time_hex, static_cast<std::uint32_t>(now_ns), 16);
    state.append(time_hex, written.ptr);
    return state;
}

std::string bridge_url(std::uint16_t port, std::string_view state)
{
    std::string base = cloud_base();
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return util::str_cat(base, "/extension/bridge?desktop_port=", port, "&desktop_state=", state);
}

// application/x-www-form-urlencoded: "+" is a space, %XX an escaped byte; a "%" that starts no
// escape stays as it is, and bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
            continue;
        }
        if (c == '%' && i + 2 < text.size() && util::hex_value(text[i + 1]) >= 0 && util::hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(util::hex_value(text[i + 1]) * 16 + util::hex_value(text[i + 2]));
            i += 2;
            continue;
        }
        bytes += c;
    }
    return util::utf8::lossy(bytes);
}

// The query of an origin-form request target ("/path?query#fragment"); none for any other form.
std::optional<std::string_view> callback_query(std::string_view target)
{
    if (!target.starts_with('/'))
        return std::nullopt;
    const auto question = target.find('?');
    if (question == std::string_view::npos)
        return std::string_view();
    std::string_view query = target.substr(question + 1);
    return query.substr(0, query.find('#'));
}

// Compares in time that depends only on the length, which the state's form fixes anyway.
bool same_state(std::string_view given, std::string_view expected)
{
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// None unless the request carries the expected state: only the bridge page knows it, so any other
// request is not the callback and must not end the sign-in. For a repeated key the last value counts.
std::optional<Outcome> read_callback(std::string_view target, std::string_view expected_state)
{
    const std::optional<std::string_view> query = callback_query(target);
    if (!query)
        return std::nullopt;
    std::optional<std::string> token;
    std::optional<std::string> state;
    std::string_view rest = *query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty())
            continue;
        const auto eq = pair.find('=');
        const std::string key = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (key == "token")
            token = std::move(value);
        else if (key == "state")
            state = std::move(value);
    }
    if (!state || !same_state(*state, expected_state))
        return std::nullopt;
    if (!token || token->empty())
        return std::unexpected(oauth_error("no token in callback"));
    if (!is_bearer_token(*token))
        return std::unexpected(oauth_error("the callback's token is not a bearer token"));
    return std::move(*token);
}

// Shared between the waiting sign-in and the listener's thread. The slot and the signal have
// their own locks, never held together; the slot is written before the signal is raised.
struct Rendezvous {
    std::mutex slot_mutex;
    std::optional<Outcome> slot;
    std::mutex done_mutex;
    std::condition_variable done_changed;
    bool done = false;
};

void set_result(Rendezvous& rendezvous, Outcome outcome)
{
    {
        std::lock_guard lock(rendezvous.slot_mutex);
        rendezvous.slot = std::move(outcome);
    }
    {
        std::lock_guard lock(rendezvous.done_mutex);
        rendezvous.done = true;
    }
    rendezvous.done_changed.notify_all();
}

internal::ListenerHandlers callback_handlers(std::string expected_state, std::shared_ptr<Rendezvous> rendezvous,
                                             const platform::Platform& os, BearerCache& cache)
{
    return internal::ListenerHandlers{
        .on_request = [expected_state = std::move(expected_state), rendezvous, &os,
                       &cache](std::string_view target) -> std::optional<internal::CallbackReply> {
            std::optional<Outcome> read = read_callback(target, expected_state);
            if (!read)
                return std::nullopt;
            auto outcome = std::make_shared<Outcome>(std::move(*read));
            // The token is kept before the page is chosen, so the browser never reads "signed
            // in" for a token that could not be stored.
            if (outcome->has_value()) {
                if (auto stored = keychain_set(os, **outcome); !stored)
                    *outcome = std::unexpected(std::move(stored.error()));
                else
                    cache.store(**outcome);
            }
            const auto page = outcome->has_value() ? internal::CallbackPage::SignedIn : internal::CallbackPage::Failed;
            // The outcome is handed over only once the browser has its page, so the sign-in
            // does not close the listener under the answer.
            return internal::CallbackReply{page,
                                           [rendezvous, outcome] { set_result(*rendezvous, std::move(*outcome)); }};
        },
        .on_failure =
            [rendezvous](std::string message) {
                set_result(*rendezvous, std::unexpected(oauth_error(std::move(message))));
            },
    };
}

bool wait_for_callback(Rendezvous& rendezvous, util::Clock& clock)
{
    std::unique_lock lock(rendezvous.done_mutex);
    return clock.wait_for(lock, rendezvous.done_changed, sign_in_limit, [&] { return rendezvous.done; });
}

std::mutex g_cloud_base_mutex;
std::optional<std::string> g_cloud_base_override;

} // namespace

std::string AuthError::text() const
{
    switch (kind) {
    case Kind::Keychain:
        return "keyring: " + message;
    case Kind::Oauth:
        return "oauth: " + message;
    case Kind::StateMismatch:
        return "state mismatch (potential CSRF)";
    case Kind::Cancelled:
        return "cancelled";
    case Kind::Browser:
        return "browser: " + message;
    }
    return "oauth: " + message;
}

std::optional<std::string> BearerCache::get_or_load(const std::function<std::optional<std::string>()>& load)
{
    {
        std::shared_lock lock(m_mutex);
        if (m_state)
            return *m_state;
    }
    std::unique_lock lock(m_mutex);
    if (!m_state)
        m_state = load();
    return *m_state;
}

void BearerCache::store(std::optional<std::string> token)
{
    std::unique_lock lock(m_mutex);
    m_state = std::move(token);
}

std::optional<std::string> current_bearer(const platform::Platform& os, BearerCache& cache)
{
    return cache.get_or_load([&] { return load_bearer(os); });
}

std::expected<void, AuthError> delete_token(const platform::Platform& os, BearerCache& cache)
{
    if (auto removed = os.keychain->remove(keychain_service, keychain_account); !removed)
        return std::unexpected(keychain_error(removed.error()));
    cache.store(std::nullopt);
    return {};
}

void invalidate_token(const platform::Platform& os, BearerCache& cache)
{
    if (auto deleted = delete_token(os, cache); !deleted) {
        util::log_err(shell_tag, "failed to clear rejected bearer: " + deleted.error().text());
        return;
    }
    util::log_err(shell_tag, "bearer rejected (401) \u2014 cleared; sign in again");
    notify_auth_changed(false);
}

std::expected<void, AuthError> start_sign_in_blocking(const platform::Platform& os, BearerCache& cache)
{
    const std::string state = TRY(make_state(os));
    auto rendezvous = std::make_shared<Rendezvous>();
    auto listener =
        internal::LoopbackListener::start(callback_handlers(state, rendezvous, os, cache), os.clock_or_system());
    if (!listener)
        return std::unexpected(oauth_error(std::move(listener.error())));
    const std::uint16_t port = (*listener)->port();

    util::log_out(shell_tag, util::str_cat("opening browser to bridge (port ", port, ")"));
    if (auto opened = os.browser->open(bridge_url(port, state)); !opened) {
        listener->reset();
        return std::unexpected(AuthError{AuthError::Kind::Browser, std::move(opened.error())});
    }
    if (!wait_for_callback(*rendezvous, os.clock_or_system())) {
        listener->reset();
        return std::unexpected(oauth_error("sign-in timed out after 5 minutes"));
    }
    // The listener has stopped by itself after its callback; this only joins its thread.
    listener->reset();

    Outcome outcome = [&] {
        std::lock_guard lock(rendezvous->slot_mutex);
        return std::move(*std::exchange(rendezvous->slot, std::nullopt));
    }();
    TRY(std::move(outcome));
    util::log_out(shell_tag, "sign-in OK \u2014 token stored in OS keychain");
    return {};
}

void notify_auth_changed(bool signed_in)
{
    if (const auto app = APP_HANDLE.get())
        notify_auth_changed(*app, signed_in);
}

void notify_auth_changed(const platform::AppHandle& app, bool signed_in)
{
    refresh_tray_menu(app);
    (void)app->shell->emit(platform::events::auth_changed, signed_in);
}

std::string cloud_base()
{
    std::lock_guard lock(g_cloud_base_mutex);
    return g_cloud_base_override.value_or(config::build::cloud_base);
}

void override_cloud_base(std::optional<std::string> base)
{
    std::lock_guard lock(g_cloud_base_mutex);
    g_cloud_base_override = std::move(base);
}

} // namespace talvine::auth
