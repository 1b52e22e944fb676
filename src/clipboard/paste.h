// Pasting into the focused application: the text or image goes on the pasteboard and in the
// selection (some applications paste the one, terminals the other), the paste chord is posted,
// and the user's previous clipboard text and selection are put back. Pastes run one at a time, so
// one paste never keeps another's pasted content as the content to restore.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "platform/platform.h"

namespace talvine::clipboard {

// Blocks about 400 ms (and longer while another paste runs); never on the main thread. Failures
// are console lines only.
void inject_text(const platform::AppHandle& app, const std::string& text);
// The same for a stored PNG, decoded to pixels first; a PNG that does not decode pastes nothing.
void inject_image(const platform::AppHandle& app, std::span<const std::uint8_t> png);

// Posts the paste chord to the focused application; false when it could not be posted.
[[nodiscard]] bool synth_paste(const platform::AppHandle& app);

// The bodies of the threads the paste commands start. The monitor stays paused from the start
// of the body until 600 ms after the previous text was put back.
void paste_text_thread(const platform::AppHandle& app, std::string text, PauseFlag paused);
void paste_image_thread(const platform::AppHandle& app, std::vector<std::uint8_t> png, PauseFlag paused);

// The paste of a finished dictation, 100 ms after its text arrived, with the monitor paused as for
// the other pastes. Without a flag (no AppState) nothing is paused.
void paste_dictation(const platform::AppHandle& app, const std::string& text, const PauseFlag& paused);

} // namespace talvine::clipboard
