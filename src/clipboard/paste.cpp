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
#include "util/try.h"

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
// Long enough for a chord's keys to be let go, short enough that a key held for good fails the
// paste rather than holding every later one.
constexpr auto keys_up_bound = 2s;
constexpr auto keys_up_poll = 10ms;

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

// A password manager clears its password after some seconds only while it still owns the
// selection, and nothing tells when that would be. Once a paste has taken the selection over, a
// password put back would outlive that clear for good, so what its owner marks secret stays with
// the password manager instead, one copy away.
bool may_put_back(const platform::ClipboardText& text)
{
    switch (text.mark) {
    case platform::TextMark::Plain:
        return true;
    case platform::TextMark::Secret:
        return false;
    }
    return false;
}

// The text to put back afterwards; none when the pasteboard holds no text, a secret, or cannot
// be read.
std::optional<std::string> previous_text(platform::Pasteboard& pasteboard)
{
    auto text = pasteboard.read_text();
    if (!text || !*text || !may_put_back(**text))
        return std::nullopt;
    return std::move((*text)->text);
}

// The selection to put back afterwards. With none, a secret, or one that cannot be read, the
// paste's own selection is given up again, so it does not linger as the user's.
platform::SelectionContent previous_selection(platform::Pasteboard& pasteboard)
{
    auto text = pasteboard.read_selection();
    if (!text || !*text || !may_put_back(**text))
        return std::monostate{};
    return std::move((*text)->text);
}

// Waits until the user holds no key: a chord posted meanwhile would join their keys. The time a
// dictation is being recorded does not count, as its key is let go when the user is done.
std::expected<void, std::string> wait_for_keys_up(const platform::AppHandle& app, const Recording& recording)
{
    util::Clock& clock = app->clock_or_system();
    util::Nanos deadline = clock.monotonic() + util::Nanos{keys_up_bound};
    while (app->keys->keys_down()) {
        if (recording && recording())
            deadline = clock.monotonic() + util::Nanos{keys_up_bound};
        else if (clock.monotonic() >= deadline)
            return std::unexpected(std::string("keys are still held down"));
        clock.sleep_for(keys_up_poll);
    }
    return {};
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
void put_and_paste(const platform::AppHandle& app, std::string_view put_failure, const Content& content,
                   const Recording& recording)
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
    // A chord not posted pastes nothing: the user's clipboard comes back at once, as what was to be
    // pasted is in the history.
    if (auto posted = synth_paste(app, recording); posted) {
        app->clock_or_system().sleep_for(paste_settle);
    } else {
        const std::string_view what = std::holds_alternative<std::string>(content) ? "text" : "image";
        log_failure(util::str_cat("paste keystroke failed: ", posted.error(), "; the ", what, " is in the history"));
    }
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

std::expected<void, std::string> synth_paste(const platform::AppHandle& app, const Recording& recording)
{
    if (!app->keys)
        return std::unexpected(std::string("no key synthesis on this desktop"));
    TRY(wait_for_keys_up(app, recording));
    return app->keys->paste_chord();
}

void inject_text(const platform::AppHandle& app, const std::string& text, const Recording& recording)
{
    put_and_paste(app, "clipboard set failed: ", Content(text), recording);
}

void inject_image(const platform::AppHandle& app, std::span<const std::uint8_t> png)
{
    std::optional<media::RgbaImage> decoded = media::png_to_rgba(png, media::max_stored_pixels);
    if (!decoded) {
        log_failure("decode stored image failed");
        return;
    }
    put_and_paste(app, "clipboard set_image failed: ",
                  Content(platform::Image{decoded->width, decoded->height, std::move(decoded->pixels)}), {});
}

void paste_text_thread(const platform::AppHandle& app, std::string text, PauseFlag paused)
{
    paced_paste(app, paused, focus_return, [&] { inject_text(app, text); });
}

void paste_image_thread(const platform::AppHandle& app, std::vector<std::uint8_t> png, PauseFlag paused)
{
    paced_paste(app, paused, focus_return, [&] { inject_image(app, png); });
}

void paste_dictation(const platform::AppHandle& app, const std::string& text, const PauseFlag& paused,
                     const Recording& recording)
{
    if (!paused) {
        app->clock_or_system().sleep_for(after_dictation);
        inject_text(app, text, recording);
        return;
    }
    paced_paste(app, paused, after_dictation, [&] { inject_text(app, text, recording); });
}

} // namespace talvine::clipboard
