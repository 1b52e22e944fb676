// Synthetic pastes through the pasteboard and the paste chord.
#include "clipboard/paste.h"

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "media/media.h"
#include "state/state.h"
#include "util/log.h"

namespace talvine::clipboard {
namespace {

using namespace std::chrono_literals;

// Time the focused application gets to read the pasteboard before the previous text returns.
constexpr auto paste_settle = 400ms;
// Time for the main panel to hide and focus to return to the application in front.
constexpr auto focus_return = 120ms;
// Time for the dictation key's release to reach the application before the paste chord.
constexpr auto after_dictation = 100ms;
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

// The selection to put back afterwards. With none, or one that cannot be read, the paste's own
// selection is given up again, so it does not linger as the user's.
platform::SelectionContent previous_selection(platform::Pasteboard& pasteboard)
{
    auto text = pasteboard.read_selection();
    if (!text || !*text)
        return std::monostate{};
    return std::move(**text);
}

using Content = std::variant<std::string, platform::Image>;

std::expected<void, std::string> put_on_clipboard(platform::Pasteboard& pasteboard, const Content& content)
{
    if (const auto* text = std::get_if<std::string>(&content))
        return pasteboard.write_text(*text);
    return pasteboard.write_image(std::get<platform::Image>(content));
}

platform::SelectionContent as_selection(const Content& content)
{
    return std::visit([](const auto& value) { return platform::SelectionContent(value); }, content);
}

// Keeps the previous text and selection, puts the content in both, pastes and restores both.
void put_and_paste(const platform::AppHandle& app, std::string_view put_failure, const Content& content)
{
    if (!app->pasteboard) {
        log_failure("clipboard init failed: no pasteboard");
        return;
    }
    platform::Pasteboard& pasteboard = *app->pasteboard;
    std::lock_guard lock(paste_mutex());
    const std::optional<std::string> previous = previous_text(pasteboard);
    const platform::SelectionContent selected = previous_selection(pasteboard);
    if (auto written = put_on_clipboard(pasteboard, content); !written) {
        log_failure(util::str_cat(put_failure, written.error()));
        return;
    }
    // Without it a terminal would paste the user's selection; the clipboard paste still works.
    if (auto written = pasteboard.write_selection(as_selection(content)); !written)
        log_failure(util::str_cat("selection set failed: ", written.error()));
    if (!synth_paste(app))
        log_failure("paste keystroke failed");
    app->clock_or_system().sleep_for(paste_settle);
    if (previous)
        (void)pasteboard.write_text(*previous);
    (void)pasteboard.write_selection(selected);
}

// A paste thread's course. The hold outlasts the paste, and the brief pause begins before the hold
// ends, so the monitor never reads the pasteboard while it holds the pasted content.
void paced_paste(const platform::AppHandle& app, const PauseFlag& paused, util::Nanos settle,
                 const std::function<void()>& paste)
{
    const PauseHold hold(paused);
    app->clock_or_system().sleep_for(settle);
    paste();
    pause_briefly(paused, resume_after_ms, app->clock_or_system());
}

} // namespace

bool synth_paste(const platform::AppHandle& app)
{
    return app->keys && app->keys->paste_chord().has_value();
}

void inject_text(const platform::AppHandle& app, const std::string& text)
{
    put_and_paste(app, "clipboard set failed: ", Content(text));
}

void inject_image(const platform::AppHandle& app, std::span<const std::uint8_t> png)
{
    std::optional<media::RgbaImage> decoded = media::png_to_rgba(png);
    if (!decoded) {
        log_failure("decode stored image failed");
        return;
    }
    put_and_paste(app, "clipboard set_image failed: ",
                  Content(platform::Image{decoded->width, decoded->height, std::move(decoded->pixels)}));
}

void paste_text_thread(const platform::AppHandle& app, std::string text, PauseFlag paused)
{
    paced_paste(app, paused, focus_return, [&] { inject_text(app, text); });
}

void paste_image_thread(const platform::AppHandle& app, std::vector<std::uint8_t> png, PauseFlag paused)
{
    paced_paste(app, paused, focus_return, [&] { inject_image(app, png); });
}

void paste_dictation(const platform::AppHandle& app, const std::string& text, const PauseFlag& paused)
{
    if (!paused) {
        app->clock_or_system().sleep_for(after_dictation);
        inject_text(app, text);
        return;
    }
    paced_paste(app, paused, after_dictation, [&] { inject_text(app, text); });
}

} // namespace talvine::clipboard
