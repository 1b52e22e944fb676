// The update check: the record of a found update, the task that checks at start and then about
// once a day with the shell's updater, and the minisign signatures that vouch for an update
// package.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/context.h"
#include "db/store.h"
#include "platform/platform.h"
#include "platform/update_package.h"
#include "util/cell.h"

namespace talvine::updates {

// A found update, as the pages receive it with `update:available` and `get_pending_update`.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;

    friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// {"version": ..., "notes": ... or null}, in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const UpdateInfo& info);

// The newest update found, shared by the check task and AppState.
using PendingUpdate = util::MutexCell<std::optional<UpdateInfo>>;

// The setting holding the time of the last successful check, in ms since the epoch.
inline constexpr std::string_view last_check_setting = "last_update_check_ms";

// The stored time of the last successful check; 0 when it is absent, unreadable or not a
// decimal unsigned 64-bit number.
[[nodiscard]] std::uint64_t last_check_ms(db::Store& store);

// One check with the shell's updater. A success stores the time and replaces the pending update
// (announcing a found one); a failure is one console line and changes nothing.
void run_check(const platform::AppHandle& app, db::Store& store, PendingUpdate& pending);

// The update-check task: a check at once, then a wake-up every hour on the platform clock that
// checks again once 24 hours have passed since the last successful check, until stop is requested.
void run_task(const platform::AppHandle& app, db::Store& store, PendingUpdate& pending, std::stop_token stop);

// Starts the task on a thread of its own. Dropping the thread stops the task.
[[nodiscard]] std::jthread spawn(platform::AppHandle app, std::shared_ptr<db::Store> store,
                                 std::shared_ptr<PendingUpdate> pending);

// A minisign public key (Ed25519), checking signatures of update packages.
class MinisignKey {
public:
    // Takes the Base64 of a minisign public key file: "untrusted comment: ...\n" and a line with
    // the Base64 of "Ed", the 8-byte key id and the 32-byte key.
    [[nodiscard]] static std::expected<MinisignKey, std::string> parse(std::string_view public_key_base64);

    // Takes the Base64 of a minisign signature file: an untrusted comment, the signature line
    // ("Ed" over the package, or "ED" over its BLAKE2b-512), the trusted comment and the global
    // signature over signature and trusted comment. Every part must hold, and the key ids match.
    [[nodiscard]] std::expected<void, std::string> verify(std::span<const std::uint8_t> package,
                                                          std::string_view signature_base64) const;

    // Reads the next bytes of a package into `into` and answers how many; 0 at its end.
    using PackageReader = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t> into)>;

    // The same over a package of `size` bytes read piece by piece: an "ED" signature hashes it as
    // it comes; an "Ed" one signs the bytes themselves, which are then gathered whole.
    [[nodiscard]] std::expected<void, std::string> verify(const PackageReader& read, std::uint64_t size,
                                                          std::string_view signature_base64) const;

private:
    MinisignKey(std::array<std::uint8_t, 8> key_id, std::array<std::uint8_t, 32> key);

    std::array<std::uint8_t, 8> m_key_id;
    std::array<std::uint8_t, 32> m_key;
};

// The updater's check of a package's signature with the minisign key of public_key_base64: the
// signature scheme the OS layer's updaters are given (a platform::SignatureKeyReader).
[[nodiscard]] std::expected<platform::SignatureCheck, std::string> minisign_check(std::string_view public_key_base64);

} // namespace talvine::updates
