// Synthetic pastes through the pasteboard and the paste chord.
#include "paste.h"

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "lib.h"
#include "media/media.h"
#include "util/log.h"

namespace talvine {
namespace {

using namespace std::chrono_literals;

// Time the focused application gets to read the pasteboard before the previous text returns.
constexpr auto paste_settle = 400ms;
// Time for the main panel to hide and focus to return to the application in front.
constexpr auto focus_return = 120ms;
constexpr std::uint64_t resume_after_ms = 600;

// Held from reading the previous text until it is back: a second paste would otherwise keep the
// first one's pasted text as the text to restore.
std::mutex& paste_mutex()
{
    static std::mutex mutex;
    return mutex;
}

void log_failure(std::string_view text)
{
    util::log_err(shell_tag, text);
}

// The text to put back afterwards; none when the pasteboard holds no text or cannot be read.
std::optional<std::string> previous_text(platform::Pasteboard& pasteboard)
{
    auto text = pasteboard.read_text();
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

// Keeps the previous text, puts the content on the pasteboard with put, pastes and restores.
void put_and_paste(const platform::AppHandle& app, std::string_view put_failure,
                   const std::function<std::expected<void, std::string>(platform::Pasteboard&)>& put)
{
    if (!app->pasteboard) {
        log_failure("clipboard init failed: no pasteboard");
        return;
    }
    platform::Pasteboard& pasteboard = *app->pasteboard;
    std::lock_guard lock(paste_mutex());
    const std::optional<std::string> previous = previous_text(pasteboard);
    if (auto written = put(pasteboard); !written) {
        log_failure(util::str_cat(put_failure, written.error()));
        return;
    }
    if (!synth_paste(app))
        log_failure("paste keystroke failed");
    app->clock_or_system().sleep_for(paste_settle);
    if (previous)
        (void)pasteboard.write_text(*previous);
}

// A paste thread's course. The hold outlasts the paste, and the brief pause begins before the hold
// ends, so the monitor never reads the pasteboard while it holds the pasted content.
void paced_paste(const platform::AppHandle& app, const clipboard::PauseFlag& paused, const std::function<void()>& paste)
{
    const clipboard::PauseHold hold(paused);
    app->clock_or_system().sleep_for(focus_return);
    paste();
    clipboard::pause_briefly(paused, resume_after_ms, app->clock_or_system());
}

} // namespace

bool synth_paste(const platform::AppHandle& app)
{
    return app->keys && app->keys->paste_chord().has_value();
}

void inject_text(const platform::AppHandle& app, const std::string& text)
{
    put_and_paste(app, "clipboard set failed: ", [&](platform::Pasteboard& pasteboard) { return pasteboard.write_text(text); });
}

void inject_image(const platform::AppHandle& app, std::span<const std::uint8_t> png)
{
    std::optional<media::RgbaImage> decoded = media::png_to_rgba(png);
    if (!decoded) {
        log_failure("decode stored image failed");
        return;
    }
    const platform::Image image{decoded->width, decoded->height, std::move(decoded->pixels)};
    put_and_paste(app, "clipboard set_image failed: ",
                  [&](platform::Pasteboard& pasteboard) { return pasteboard.write_image(image); });
}

void paste_text_thread(const platform::AppHandle& app, std::string text, clipboard::PauseFlag paused)
{
    paced_paste(app, paused, [&] { inject_text(app, text); });
}

void paste_image_thread(const platform::AppHandle& app, std::vector<std::uint8_t> png, clipboard::PauseFlag paused)
{
    paced_paste(app, paused, [&] { inject_image(app, png); });
}

} // namespace talvine
