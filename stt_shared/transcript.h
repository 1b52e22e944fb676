// Transcript helpers shared by the dictation paths: closing punctuation for a finished
// transcript, and the loudness measure of the quiet-chunk test. Pure; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace stt_shared {

// The trimmed text with "?" when its first word is an English question word, else ".", unless it
// already ends in ".", "!" or "?"; trailing spaces, commas, colons and semicolons give way to the
// mark. Blank text stays "".
[[nodiscard]] std::string ensure_terminal(std::string_view text);

// Root mean square, summed in order in 32 bits; 0 for no samples.
[[nodiscard]] float rms(std::span<const float> samples);

} // namespace stt_shared
