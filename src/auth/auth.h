// The signed-in state: the bearer token in the keychain, the process-wide cache in front of it,
// the TALVINE_BEARER override, the browser sign-in through a loopback listener, sign-out, and the
// reaction to a rejected token.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace talvine::auth {

inline constexpr std::string_view keychain_service = "com.talvine.desktop";
inline constexpr std::string_view keychain_account = "auth-token";
// The token's override; the program takes it out of its environment before anything else runs.
inline constexpr std::string_view bearer_env_var = "TALVINE_BEARER";

struct AuthError {
    enum class Kind { Keychain, Oauth, StateMismatch, Cancelled, Browser };
    Kind kind = Kind::Oauth;
    // The keychain's or the browser's failure text, or the sign-in's own; empty for the kinds
    // without one. Never holds the token.
    std::string message;

    // "keyring: {}", "oauth: {}", "state mismatch (potential CSRF)", "cancelled" or "browser: {}".
    [[nodiscard]] std::string text() const;

    friend bool operator==(const AuthError&, const AuthError&) = default;
};

// The token as last loaded or stored: not loaded yet, none (signed out), or the token text.
// Readers share the lock only while copying; the first load holds the write lock, so concurrent
// first callers wait for one load.
class BearerCache {
public:
    // The cached token; when nothing is loaded yet, runs load under the write lock and keeps what
    // it answers for the rest of the process.
    [[nodiscard]] std::optional<std::string> get_or_load(const std::function<std::optional<std::string>()>& load);
    // Replaces the state with the token, or with none.
    void store(std::optional<std::string> token);

private:
    std::shared_mutex m_mutex;
    std::optional<std::optional<std::string>> m_state;
};

extern BearerCache& BEARER_CACHE;

// The signed-in token, or none. The first call loads it: TALVINE_BEARER when set and not empty
// (seeding an empty keychain with it), else the keychain item; a keychain that cannot be read
// counts as signed out. A value that is not an RFC 6750 bearer token is refused with a console
// line, wherever it comes from.
[[nodiscard]] std::optional<std::string> current_bearer(const platform::Platform& os,
                                                        BearerCache& cache = BEARER_CACHE);

// Signs out: deletes the keychain item (a missing one is fine) and forgets the cached token. On
// a keychain failure the cached token stays.
[[nodiscard]] std::expected<void, AuthError> delete_token(const platform::Platform& os,
                                                          BearerCache& cache = BEARER_CACHE);

// After the cloud service answered 401: signs out and tells the pages, or reports why it could
// not. Never fails towards the caller.
void invalidate_token(const platform::Platform& os, BearerCache& cache = BEARER_CACHE);

class SignInListener;
extern SignInListener& SIGN_IN_LISTENER;

// Blocks for up to 300 s on the platform clock: opens the browser at the cloud service's sign-in
// bridge, waits for the loopback callback with the matching state (other requests are refused and
// do not end it), and stores the token in the keychain and the cache. Never call it on the main
// thread.
[[nodiscard]] std::expected<void, AuthError> start_sign_in_blocking(const platform::Platform& os,
                                                                    BearerCache& cache = BEARER_CACHE,
                                                                    SignInListener& listener = SIGN_IN_LISTENER);

// The one loopback listener of the process's sign-ins, started by the first of them and serving
// each with the clock and connection owners of its platform, and what it keeps of each sign-in it
// served. Its port stays bound until it goes, which
// for SIGN_IN_LISTENER is when the process ends: a port given up could be bound by another user,
// who would then receive a later redirect of the bridge. A callback of a sign-in that is over
// stores nothing; one that brings another token after a sign-in succeeded proves that someone
// else knew the state, so the token that sign-in stored is forgotten.
class SignInListener {
public:
    SignInListener();
    // Closes the port.
    ~SignInListener();
    SignInListener(const SignInListener&) = delete;
    SignInListener& operator=(const SignInListener&) = delete;

    struct Core;

private:
    friend std::expected<void, AuthError> start_sign_in_blocking(const platform::Platform&, BearerCache&,
                                                                 SignInListener&);

    std::unique_ptr<Core> m_core;
};

// Tells the pages the signed-in state changed (`auth:changed`) through APP_HANDLE, after the
// tray menu refresh; nothing happens while the handle is not set.
void notify_auth_changed(bool signed_in);
// The same for a handle at hand: the tray menu is rebuilt, then the pages are told.
void notify_auth_changed(const platform::AppHandle& app, bool signed_in);

// The cloud service's base address: the built-in one unless a test pointed it elsewhere.
[[nodiscard]] std::string cloud_base();
// Points the cloud service elsewhere for this process (tests); none restores the built-in one.
void override_cloud_base(std::optional<std::string> base);

} // namespace talvine::auth
