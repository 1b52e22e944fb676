// Pasting into the focused application: the text or image goes on the pasteboard and in the
// selection (some applications paste the one, terminals the other), the paste chord is posted
// once the user holds no key, and the user's previous clipboard text and selection are put back,
// but for a password its owner marked secret, which its password manager could no longer clear.
// Pastes run one at a time, so one paste never keeps another's pasted content as the content to
// restore. A chord that cannot be posted restores them too: what it was to paste is in the history.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "platform/platform.h"

namespace talvine::clipboard {

// Whether a dictation is being recorded now. Its key is held until the user is done, so a paste
// waits for it however long that is; other keys held for 2 s fail the paste.
using Recording = std::function<bool()>;

// Blocks about 400 ms (and longer while another paste runs or keys are held); never on the main
// thread. Failures are console lines only.
void inject_text(const platform::AppHandle& app, const std::string& text, const Recording& recording = {});
// The same for a stored PNG, decoded to pixels first; a PNG that does not decode pastes nothing.
void inject_image(const platform::AppHandle& app, std::span<const std::uint8_t> png);

// Posts the paste chord to the focused application once the user holds no key; the reason when
// it could not be posted.
[[nodiscard]] std::expected<void, std::string> synth_paste(const platform::AppHandle& app, const Recording& recording);

// The bodies of the threads the paste commands start. The monitor stays paused from the start
// of the body until 600 ms after the previous text was put back.
void paste_text_thread(const platform::AppHandle& app, std::string text, PauseFlag paused);
void paste_image_thread(const platform::AppHandle& app, std::vector<std::uint8_t> png, PauseFlag paused);

// The paste of a finished dictation, 100 ms after its text arrived, with the monitor paused as for
// the other pastes. Without a flag (no AppState) nothing is paused.
void paste_dictation(const platform::AppHandle& app, const std::string& text, const PauseFlag& paused,
                     const Recording& recording);

} // namespace talvine::clipboard
