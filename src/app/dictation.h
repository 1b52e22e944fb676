// Push-to-talk dictation as the shell runs it: the dictation key's press starts an on-device or a
// cloud session and shows the overlay under the tray icon; its release stops the session and
// hands the final text to a finishing task, which stores, announces, embeds and pastes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/store.h"
#include "platform/platform.h"
#include "stt/session.h"
#include "util/cell.h"
#include "util/clock.h"
#include "util/oneshot.h"

namespace talvine {

inline constexpr std::string_view overlay_label = "overlay";
inline constexpr std::string_view preparing_text = "\u23F3 Preparing private asset \u2014 try again in a moment";

// The running dictation, at most one at a time; empty at start. Never destroyed (util::leak).
extern util::MutexCell<std::optional<stt::Session>>& CURRENT_SESSION;

// Main thread. A press during a dictation is ignored.
void on_dictate_press(const platform::AppHandle& app);
// Main thread. Never waits: the final text is awaited by the finishing task.
void on_dictate_release(const platform::AppHandle& app);
// Sizes and places the overlay under the tray icon (or low in the middle of the primary monitor
// when the tray cannot say where it is), shows it and sends dictation:start with the offsets.
void show_overlay(const platform::AppHandle& app);

namespace dictation {

// Where a stored dictation is queued for embedding: embed::embed_row_async in the program.
using QueueEmbedding = std::function<void(std::shared_ptr<db::Store>, db::RowKind, std::string id, std::string text)>;

struct FinishOptions {
    QueueEmbedding queue_embedding;
};

// A dictation's place among the pastes, taken at its release: texts paste in the order the user
// spoke them, each once the dictations released before it have pasted or ended without a text.
// The place is passed on when it goes, whatever became of its dictation.
class PastePlace {
public:
    [[nodiscard]] static PastePlace take();
    PastePlace(PastePlace&& other) noexcept;
    PastePlace& operator=(PastePlace&&) = delete;
    ~PastePlace();

    // Blocks until every earlier place has been passed on.
    void wait_for_turn() const;

private:
    explicit PastePlace(std::uint64_t number);

    std::optional<std::uint64_t> m_number;
};

// The finishing task's body: waits up to `limit` for the final text; a text in time and not empty
// is stored with the milliseconds it took, announced with dictation:appended, queued for
// embedding and, in its place's turn, pasted. A store failure is a console line, and the text is
// pasted all the same.
void finish(const platform::AppHandle& app, const std::string& model, util::OneShotReceiver<std::string> result,
            util::Nanos limit, const FinishOptions& options, PastePlace place);

} // namespace dictation
} // namespace talvine
