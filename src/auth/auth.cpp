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
SignInListener& SIGN_IN_LISTENER = util::leak<SignInListener>();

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

// Compares in time that depends only on the length, which for the state its form fixes anyway.
bool same_secret(std::string_view given, std::string_view expected)
{
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The two keys of a callback's query that count; for a repeated key the last value counts.
struct CallbackQuery {
    std::optional<std::string> state;
    std::optional<std::string> token;
};

// None for a target that is not origin-form.
std::optional<CallbackQuery> parse_callback(std::string_view target)
{
    const std::optional<std::string_view> query = callback_query(target);
    if (!query)
        return std::nullopt;
    CallbackQuery found;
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
            found.token = std::move(value);
        else if (key == "state")
            found.state = std::move(value);
    }
    return found;
}

// What the first callback of a sign-in, the one with its state, brings.
Outcome callback_outcome(const CallbackQuery& query)
{
    if (!query.token || query.token->empty())
        return std::unexpected(oauth_error("no token in callback"));
    if (!is_bearer_token(*query.token))
        return std::unexpected(oauth_error("the callback's token is not a bearer token"));
    return *query.token;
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

bool wait_for_callback(Rendezvous& rendezvous, util::Clock& clock)
{
    std::unique_lock lock(rendezvous.done_mutex);
    return clock.wait_for(lock, rendezvous.done_changed, sign_in_limit, [&] { return rendezvous.done; });
}

// One sign-in as the listener keeps it, for the life of the listener: its state is known to be
// ours long after it ended. The platform and the cache are the sign-in's, which outlive the
// listener in the program (tests that give each sign-in a platform of its own never send a
// callback to an earlier one).
struct SignInRecord {
    enum class Stage { Waiting, SignedIn, Ended };

    std::string state;
    std::shared_ptr<Rendezvous> rendezvous;
    const platform::Platform& os;
    BearerCache& cache;
    Stage stage = Stage::Waiting;
    // The token it stored, once signed in.
    std::string token{};
};

} // namespace

// Everything but the listener is guarded by the mutex; the listener is declared last, so that it
// stops before what its handlers reach goes.
struct SignInListener::Core {
    std::mutex mutex;
    std::vector<std::shared_ptr<SignInRecord>> sign_ins;
    std::unique_ptr<internal::LoopbackListener> listener;
};

namespace {

SignInRecord* find_sign_in(SignInListener::Core& core, std::string_view state)
{
    for (const auto& sign_in : core.sign_ins) {
        if (same_secret(state, sign_in->state))
            return sign_in.get();
    }
    return nullptr;
}

// The token is kept before the page is chosen, so the browser never reads "signed in" for a
// token that could not be stored.
internal::CallbackPage finish(SignInRecord& sign_in, const CallbackQuery& query)
{
    Outcome outcome = callback_outcome(query);
    if (outcome) {
        if (auto stored = keychain_set(sign_in.os, *outcome); !stored)
            outcome = std::unexpected(std::move(stored.error()));
        else
            sign_in.cache.store(*outcome);
    }
    const bool signed_in = outcome.has_value();
    sign_in.stage = signed_in ? SignInRecord::Stage::SignedIn : SignInRecord::Stage::Ended;
    if (signed_in)
        sign_in.token = *outcome;
    set_result(*sign_in.rendezvous, std::move(outcome));
    return signed_in ? internal::CallbackPage::SignedIn : internal::CallbackPage::Failed;
}

bool brings_another_token(const SignInRecord& sign_in, const CallbackQuery& query)
{
    return query.token && !query.token->empty() && !same_secret(*query.token, sign_in.token);
}

// Only the bridge page was to know the state, and it answers once: another token for it means
// that either of the two may be someone else's, so neither is kept.
void forget_doubly_answered(SignInRecord& sign_in)
{
    sign_in.stage = SignInRecord::Stage::Ended;
    sign_in.token.clear();
    util::log_err(shell_tag, "the sign-in was answered twice with different tokens, so its token is forgotten; "
                             "sign in again");
    if (auto deleted = delete_token(sign_in.os, sign_in.cache); !deleted) {
        util::log_err(shell_tag, "failed to delete the forgotten token: " + deleted.error().text());
        sign_in.cache.store(std::nullopt);
    }
}

// None: not a callback of ours. A callback repeated as it was (a reload of the page) changes
// nothing.
std::optional<internal::CallbackPage> answer(SignInListener::Core& core, std::string_view target)
{
    const std::optional<CallbackQuery> query = parse_callback(target);
    if (!query || !query->state)
        return std::nullopt;
    bool signed_out = false;
    std::optional<internal::CallbackPage> page;
    {
        std::lock_guard lock(core.mutex);
        SignInRecord* sign_in = find_sign_in(core, *query->state);
        if (!sign_in)
            return std::nullopt;
        switch (sign_in->stage) {
        case SignInRecord::Stage::Waiting:
            page = finish(*sign_in, *query);
            break;
        case SignInRecord::Stage::SignedIn:
            page = internal::CallbackPage::Ended;
            if (brings_another_token(*sign_in, *query)) {
                forget_doubly_answered(*sign_in);
                signed_out = true;
                page = internal::CallbackPage::Failed;
            }
            break;
        case SignInRecord::Stage::Ended:
            page = internal::CallbackPage::Ended;
            break;
        }
    }
    if (signed_out)
        notify_auth_changed(false);
    return page;
}

void fail_waiting(SignInListener::Core& core, const std::string& message)
{
    std::lock_guard lock(core.mutex);
    for (const auto& sign_in : core.sign_ins) {
        if (sign_in->stage != SignInRecord::Stage::Waiting)
            continue;
        sign_in->stage = SignInRecord::Stage::Ended;
        set_result(*sign_in->rendezvous, std::unexpected(oauth_error(message)));
    }
}

// Starts the listener at the first sign-in, or has it accept again after a failure, and enters
// the sign-in. Answers the port.
std::expected<std::uint16_t, AuthError> enter_sign_in(SignInListener::Core& core, std::shared_ptr<SignInRecord> sign_in)
{
    std::lock_guard lock(core.mutex);
    if (!core.listener) {
        auto started = internal::LoopbackListener::start(
            internal::ListenerHandlers{
                .on_request = [&core](std::string_view target) { return answer(core, target); },
                .on_failure = [&core](std::string message) { fail_waiting(core, message); },
            },
            sign_in->os.clock_or_system(), sign_in->os.connection_owners);
        if (!started)
            return std::unexpected(oauth_error(std::move(started.error())));
        core.listener = std::move(*started);
    } else {
        core.listener->resume(sign_in->os.clock_or_system(), sign_in->os.connection_owners);
    }
    core.sign_ins.push_back(std::move(sign_in));
    return core.listener->port();
}

// Ends a sign-in that no callback ended; true when it was still waiting. A callback that came
// meanwhile has left its outcome in the slot.
bool end_waiting(SignInListener::Core& core, SignInRecord& sign_in)
{
    std::lock_guard lock(core.mutex);
    if (sign_in.stage != SignInRecord::Stage::Waiting)
        return false;
    sign_in.stage = SignInRecord::Stage::Ended;
    return true;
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

SignInListener::SignInListener()
    : m_core(std::make_unique<Core>())
{
}

SignInListener::~SignInListener() = default;

std::expected<void, AuthError> start_sign_in_blocking(const platform::Platform& os, BearerCache& cache,
                                                      SignInListener& listener)
{
    SignInListener::Core& core = *listener.m_core;
    std::string state = TRY(make_state(os));
    auto sign_in = std::make_shared<SignInRecord>(std::move(state), std::make_shared<Rendezvous>(), os, cache);
    const std::uint16_t port = TRY(enter_sign_in(core, sign_in));

    util::log_out(shell_tag, util::str_cat("opening browser to bridge (port ", port, ")"));
    if (auto opened = os.browser->open(bridge_url(port, sign_in->state)); !opened) {
        (void)end_waiting(core, *sign_in);
        return std::unexpected(AuthError{AuthError::Kind::Browser, std::move(opened.error())});
    }
    if (!wait_for_callback(*sign_in->rendezvous, os.clock_or_system()) && end_waiting(core, *sign_in))
        return std::unexpected(oauth_error("sign-in timed out after 5 minutes"));

    Outcome outcome = [&] {
        std::lock_guard lock(sign_in->rendezvous->slot_mutex);
        return std::move(*std::exchange(sign_in->rendezvous->slot, std::nullopt));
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
