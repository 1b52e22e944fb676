// The clipboard monitor: every 500 ms it reads the pasteboard and turns a new text or image into a
// clip. Copied text never reaches the console, not even a refused one.
#include "clipboard/clipboard.h"

#include <span>
#include <utility>

#include "embed/embed.h"
#include "media/media.h"
#include "platform/events.h"
#include "redact/redact.h"
#include "util/log.h"
#include "util/sha256.h"
#include "util/spawn.h"
#include "util/utf8.h"

namespace talvine::clipboard {

namespace {

constexpr std::string_view tag = "clipboard";

nlohmann::ordered_json to_json(const BlockedNotice& notice)
{
    return {{"reason", notice.reason}, {"char_count", notice.char_count}};
}

// What its owner marks as a password is refused as a password-manager entry, as the rules refuse
// one they recognise.
std::optional<redact::Reason> secret_in(std::string_view text, platform::TextMark mark)
{
    if (mark == platform::TextMark::Secret)
        return redact::Reason::PasswordManager;
    return redact::classify(text);
}

} // namespace

namespace internal {

Monitor::Monitor(platform::AppHandle app, std::shared_ptr<db::Store> store, platform::Pasteboard& pasteboard,
                 MonitorOptions options)
    : m_app(std::move(app))
    , m_store(std::move(store))
    , m_pasteboard(pasteboard)
    , m_options(std::move(options))
{
}

void Monitor::poll()
{
    // Taken before the reads, so a change while they run is seen at the next poll.
    const std::uint64_t count = m_pasteboard.change_count();
    if (m_seen_count == count)
        return;
    if (look() == Look::Settled)
        m_seen_count = count;
}

// A failed read is an empty pasteboard, and a text on it hides any image. A text refused by the
// pasteboard (one past its cap) is settled as it is: nothing is stored, and it is not read again.
Monitor::Look Monitor::look()
{
    auto text = m_pasteboard.read_text();
    if (text && *text && !(*text)->text.empty()) {
        on_text(std::move(**text));
        return Look::Settled;
    }
    if (!text && text.error().kind == platform::ReadErrorKind::Refused)
        return Look::Settled;
    const Look image = on_image();
    // The text that could not be read may still be there.
    return text ? image : Look::Retry;
}

// The text is held once, moved from the read into the store, the clip, the event and the queue
// for embedding; the last text is remembered by its hash. So a large text is in memory at most
// twice at a time: beside the database's record of it, or beside the event's copy.
void Monitor::on_text(platform::ClipboardText copied)
{
    // Checked on the text as it came, whatever the pasteboard made of the copied bytes (a repair
    // of bytes that are no UTF-8 triples them). Forgotten at once, so a copy after it is new.
    if (copied.text.size() > m_options.max_text_bytes) {
        m_last_text_hash.reset();
        m_last_image_hash.reset();
        util::log_err(tag, util::str_cat("the copied text is over ", m_options.max_text_bytes >> 20, " MiB: not kept"));
        return;
    }
    std::string hash = util::bytes_hash(copied.text);
    if (!hash.empty() && m_last_text_hash == hash)
        return;
    // Remembered before the checks, so a refused text is refused once while it stays. A text
    // that could not be hashed is like no other.
    m_last_text_hash = hash.empty() ? std::nullopt : std::optional(std::move(hash));
    m_last_image_hash.reset();

    if (const auto reason = secret_in(copied.text, copied.mark)) {
        const BlockedNotice notice{std::string(redact::name(*reason)), util::utf8::scalar_count(copied.text)};
        emit(platform::events::clipboard_blocked, to_json(notice));
        return;
    }
    auto clip = m_store->insert_clip(std::move(copied.text), std::nullopt, std::nullopt);
    if (!clip) {
        util::log_err(tag, util::str_cat("insert failed: ", clip.error().text()));
        return;
    }
    // The event is the clip's JSON with the text moved in where it stands; the queue then takes
    // it back.
    std::string text = std::move(clip->text).value_or(std::string());
    clip->text.reset();
    nlohmann::ordered_json payload = db::to_json(*clip);
    payload["text"] = std::move(text);
    emit(platform::events::clipboard_new, payload);
    m_options.queue_embedding(m_store, db::RowKind::Clip, std::move(clip->id),
                              std::move(payload["text"].get_ref<std::string&>()));
}

Monitor::Look Monitor::on_image()
{
    auto image = m_pasteboard.read_image();
    // A refused image is refused again for as long as it stays; a failed read may work next time.
    if (!image)
        return image.error().kind == platform::ReadErrorKind::Refused ? Look::Settled : Look::Retry;
    if (!*image)
        return Look::Settled;
    const platform::Image& pixels = **image;
    std::string hash = media::rgba_hash(pixels.rgba);
    if (m_last_image_hash == hash)
        return Look::Settled;

    // Encoding failures leave the hash as it was, so the image is tried again at the next poll. The
    // encoding of one too large to keep stops at the limit.
    const auto png = media::rgba_to_png(pixels.width, pixels.height, pixels.rgba, m_options.max_png_bytes);
    if (!png && png.error() == media::EncodeError::TooLarge) {
        m_last_image_hash = std::move(hash);
        return Look::Settled;
    }
    if (!png)
        return Look::Retry;
    const auto thumb = media::rgba_to_thumb_png(pixels.width, pixels.height, pixels.rgba);
    if (!thumb)
        return Look::Retry;
    m_last_image_hash = std::move(hash);
    m_last_text_hash.reset();

    auto clip = m_store->insert_image_clip(pixels.width, pixels.height, *png, *thumb, std::nullopt);
    if (!clip) {
        util::log_err(tag, util::str_cat("image insert failed: ", clip.error().text()));
        return Look::Settled;
    }
    emit(platform::events::clipboard_new, db::to_json(*clip));
    return Look::Settled;
}

void Monitor::emit(std::string_view event, const nlohmann::ordered_json& payload)
{
    if (m_app->shell)
        (void)m_app->shell->emit(event, payload);
}

void run_until(const platform::AppHandle& app, std::shared_ptr<db::Store> store, PauseFlag paused, std::stop_token stop,
               MonitorOptions options)
{
    if (!app->pasteboard) {
        util::log_err(tag,
                      util::str_cat("init failed: ", app->pasteboard_error.empty() ? "no pasteboard on this desktop"
                                                                                   : app->pasteboard_error));
        return;
    }
    util::Clock& clock = app->clock_or_system();
    Monitor monitor(app, std::move(store), *app->pasteboard, std::move(options));
    for (;;) {
        clock.sleep_for(poll_period);
        if (stop.stop_requested())
            return;
        if (paused->load(std::memory_order_acquire))
            continue;
        monitor.poll();
    }
}

} // namespace internal

void run(const platform::AppHandle& app, std::shared_ptr<db::Store> store, PauseFlag paused)
{
    internal::run_until(app, std::move(store), std::move(paused), std::stop_token{},
                        internal::MonitorOptions{.queue_embedding = embed::embed_row_async});
}

PauseFlag spawn(const platform::AppHandle& app, std::shared_ptr<db::Store> store)
{
    auto paused = std::make_shared<std::atomic<bool>>(false);
    util::spawn_detached_or_abort(tag, "failed to spawn thread", run, app, std::move(store), paused);
    return paused;
}

} // namespace talvine::clipboard
