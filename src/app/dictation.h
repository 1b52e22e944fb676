// Push-to-talk dictation as the shell runs it: the dictation key's press starts an on-device or a
// cloud session and shows the overlay under the tray icon; its release stops the session and
// hands the final text to a finishing task, which stores, announces, embeds and pastes it.
#pragma once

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

// The finishing task's body: waits up to `limit` for the final text; a text in time and not empty
// is stored with the milliseconds it took, announced with dictation:appended, queued for
// embedding and pasted. A store failure is a console line, and the text is pasted all the same.
void finish(const platform::AppHandle& app, const std::string& model, util::OneShotReceiver<std::string> result,
            util::Nanos limit, const FinishOptions& options);

} // namespace dictation
} // namespace talvine
