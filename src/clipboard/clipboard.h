// The clipboard monitor: polls the pasteboard, refuses secrets, stores texts and images as clips,
// and the pause flag that keeps it from recording the program's own synthetic pastes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/store.h"
#include "platform/platform.h"
#include "util/clock.h"

namespace talvine::clipboard {

// True while the monitor must not read the pasteboard. Shared by the monitor, AppState and every
// writer of a synthetic paste.
using PauseFlag = std::shared_ptr<std::atomic<bool>>;

// The payload of "clipboard:blocked"; the refused text itself is never part of it.
struct BlockedNotice {
    std::string reason;
    std::uint64_t char_count = 0;
};

// Starts the monitor thread (never joined) and answers its pause flag, false at start.
[[nodiscard]] PauseFlag spawn(const platform::AppHandle& app, std::shared_ptr<db::Store> store);

// The monitor's body; returns only when the pasteboard cannot be used at all.
void run(const platform::AppHandle& app, std::shared_ptr<db::Store> store, PauseFlag paused);

// Sets the flag and clears it after ms on a short timer thread, unless a later pause or a held
// pause still covers that moment: overlapping pauses never end each other early.
void pause_briefly(const PauseFlag& paused, std::uint64_t ms, util::Clock& clock = util::system_clock());

// Keeps the flag set for as long as it lives (a paste in progress, the read-aloud selection
// capture); the flag clears when the last hold ends and no pause_briefly delay is still running.
class [[nodiscard]] PauseHold {
public:
    explicit PauseHold(PauseFlag paused);
    PauseHold(PauseHold&& other) noexcept;
    PauseHold& operator=(PauseHold&&) = delete;
    PauseHold(const PauseHold&) = delete;
    PauseHold& operator=(const PauseHold&) = delete;
    ~PauseHold();

private:
    PauseFlag m_paused;
};

namespace internal {

inline constexpr std::chrono::milliseconds poll_period{500};

// Where a stored text clip is queued for embedding: embed::embed_row_async in the program.
using QueueEmbedding = std::function<void(std::shared_ptr<db::Store>, db::RowKind, std::string id, std::string text)>;

struct MonitorOptions {
    QueueEmbedding queue_embedding;
    // A larger PNG is not stored; this size itself is.
    std::uint64_t max_png_bytes = 25'000'000;
    // A longer text is not stored; this size itself is.
    std::uint64_t max_text_bytes = 64 << 20;
};

// The monitor's state between polls: what it last handled, so an unchanged pasteboard is quiet.
class Monitor {
public:
    Monitor(platform::AppHandle app, std::shared_ptr<db::Store> store, platform::Pasteboard& pasteboard,
            MonitorOptions options);

    // One look at the pasteboard, as if the pause flag were clear. It reads only when the
    // pasteboard's change count moved since a look that settled what it found.
    void poll();

private:
    // Retry: a read failed or an encoding did, and the content is tried again at the next poll.
    enum class Look { Settled, Retry };

    Look look();
    void on_text(platform::ClipboardText copied);
    Look on_image();
    void emit(std::string_view event, const nlohmann::ordered_json& payload);

    platform::AppHandle m_app;
    std::shared_ptr<db::Store> m_store;
    platform::Pasteboard& m_pasteboard;
    MonitorOptions m_options;
    // Of the last text handled; a text over the cap, or one that could not be hashed, leaves none.
    std::optional<std::string> m_last_text_hash;
    std::optional<std::string> m_last_image_hash;
    std::optional<std::uint64_t> m_seen_count;
};

// run's loop, which also ends when stop is requested (seen after each sleep).
void run_until(const platform::AppHandle& app, std::shared_ptr<db::Store> store, PauseFlag paused, std::stop_token stop,
               MonitorOptions options);

} // namespace internal

} // namespace talvine::clipboard
