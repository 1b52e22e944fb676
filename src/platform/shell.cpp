// The parts of the shell every backend shares: the one-shot responder, the synchronous form of
// run-on-main, the event-name rule and a scale factor that can always be used.
#include "platform/shell.h"

#include <cmath>
#include <utility>

#include "util/json.h"
#include "util/log.h"
#include "util/oneshot.h"
#include "util/try.h"

namespace talvine::platform {

// Gives each page command one answer, whichever thread finishes it, and keeps a page's table of
// event subscriptions. Copies of a Responder share one slot guarded by a mutex, and the first
// answer empties it. A "plugin:" command goes through serve_shell_command, which checks
// permission, then parses the arguments, then lets PageSubscriptions change its table. That table
// has no lock of its own, so its owner must keep it to one thread.
Responder::Responder(Deliver deliver)
    : m_slot(std::make_shared<Slot>())
{
    // An empty deliver would read as "already answered"; a no-op keeps answered() truthful.
    m_slot->deliver = deliver ? std::move(deliver) : [](Answer) {};
}

void Responder::resolve(nlohmann::ordered_json value)
{
    answer(Answer(std::move(value)));
}

void Responder::reject(std::string text)
{
    answer(std::unexpected(std::move(text)));
}

void Responder::answer(Answer answer)
{
    // A default-constructed or moved-from responder has no slot, and its answer is dropped.
    if (!m_slot)
        return;
    Deliver deliver;
    {
        // Taking the callback out under the lock picks the winner: of two threads answering at
        // once, one gets the callback and the other an empty function.
        std::lock_guard lock(m_slot->mutex);
        deliver = std::exchange(m_slot->deliver, nullptr);
    }
    // Delivered outside the lock, so a deliver that touches this responder cannot deadlock.
    if (deliver)
        deliver(std::move(answer));
}

bool Responder::answered() const
{
    if (!m_slot)
        return false;
    std::lock_guard lock(m_slot->mutex);
    return !m_slot->deliver;
}

void run_on_main_sync(Shell& shell, const std::function<void()>& job)
{
    // Queuing the job and then waiting for it on the main thread would never end, as the job could
    // not start before this call returned.
    if (shell.on_main_thread()) {
        job();
        return;
    }
    auto [sender, finished] = util::oneshot();
    // The job must be copyable for std::function, and the sender is move-only. Only the job holds
    // it, so a shell that drops the job unrun closes it.
    auto done = std::make_shared<util::OneShotSender<std::monostate>>(std::move(sender));
    // job is captured by reference, which holds because recv() below keeps this frame alive until
    // the job has run or been dropped.
    shell.run_on_main([&job, done = std::move(done)] {
        job();
        (void)std::move(*done).send();
    });
    (void)finished.recv();
}

double usable_scale_factor(Shell& shell, std::string_view label)
{
    const double scale = shell.scale_factor(label).value_or(1.0);
    // NaN, infinity, 0 and -2 all become 1.0, while 1.5 passes unchanged.
    if (!std::isfinite(scale) || scale <= 0)
        return 1.0;
    return scale;
}

bool valid_event_name(std::string_view name)
{
    auto allowed = [](char c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        return letter || digit || c == '-' || c == '/' || c == ':' || c == '_';
    };
    if (name.empty())
        return false;
    for (char c : name) {
        if (!allowed(c))
            return false;
    }
    return true;
}

std::optional<BytesPayload> sent_bytes(const nlohmann::json& message)
{
    const auto bytes = message.find("bytes");
    if (bytes == message.end() || !bytes->is_array())
        return std::nullopt;
    BytesPayload sent;
    // Numbers above 255 keep their low eight bits, so 258 becomes 2; an element that is no
    // unsigned integer, such as -1 or 2.5, becomes 0 and still takes its place in the list.
    for (const auto& byte : *bytes)
        sent.bytes.push_back(byte.is_number_unsigned() ? static_cast<std::uint8_t>(byte.get<std::uint64_t>()) : 0);
    return sent;
}

namespace {

// The event name a subscription command names, or its rejection.
std::expected<std::string, std::string> subscribed_event(std::string_view command, const nlohmann::json& args)
{
    const auto event = args.find("event");
    // find() answers end() for args that are no object, so a list or a bare number is rejected
    // here as well.
    if (event == args.end() || !event->is_string() || !valid_event_name(event->get<std::string>()))
        return std::unexpected(
            util::str_cat("invalid args `event` for command `", command, "`: not a valid event name"));
    return event->get<std::string>();
}

std::expected<std::uint64_t, std::string> handler_id(std::string_view command, const nlohmann::json& args,
                                                     std::string_view key)
{
    const auto id = args.find(key);
    // Ids run from 0 to 2^63 - 1: 3.0 is no integer, and a larger unsigned value turns negative in
    // the cast and is refused like -1.
    if (id == args.end() || !id->is_number_integer() || id->get<std::int64_t>() < 0)
        return std::unexpected(util::str_cat("invalid args `", key, "` for command `", command, "`: not a handler id"));
    return id->get<std::uint64_t>();
}

} // namespace

Answer PageSubscriptions::listen(const nlohmann::json& args)
{
    // Both arguments are read before the table changes, so a rejected call leaves no entry behind.
    const auto event = TRY(subscribed_event("listen", args));
    const auto id = TRY(handler_id("listen", args, "handler"));
    m_by_event[event].insert(id);
    return nlohmann::ordered_json(id);
}

Answer PageSubscriptions::unlisten(const nlohmann::json& args)
{
    const auto event = TRY(subscribed_event("unlisten", args));
    const auto id = TRY(handler_id("unlisten", args, "eventId"));
    // An unknown event or id is no error; the page gets null either way.
    if (auto found = m_by_event.find(event); found != m_by_event.end()) {
        found->second.erase(id);
        if (found->second.empty())
            m_by_event.erase(found);
    }
    return nlohmann::ordered_json(nullptr);
}

std::vector<std::uint64_t> PageSubscriptions::handlers(std::string_view event) const
{
    const auto found = m_by_event.find(event);
    if (found == m_by_event.end())
        return {};
    // A copy in ascending id order, so the table may change while the caller goes through it.
    return {found->second.begin(), found->second.end()};
}

Answer serve_shell_command(const config::PermissionAuthority& permissions, std::string_view window,
                           config::PageOrigin origin, const std::string& command, std::string_view args,
                           PageSubscriptions& subscriptions, const KeyboardGrab& keyboard_grab)
{
    // Checked before parsing, so the refusal of a command the window may not call does not depend
    // on its arguments.
    TRY(config::check_access(permissions, command, window, origin));
    const auto parsed = util::parse_json(args);
    if (!parsed)
        return std::unexpected(
            util::str_cat("invalid args for command `", command, "`: ", util::printable(parsed.error())));
    if (command == "plugin:event|listen")
        return subscriptions.listen(*parsed);
    if (command == "plugin:event|unlisten")
        return subscriptions.unlisten(*parsed);
    // With no keyboard grab given, the command falls through to the not-found answer at the end.
    if (command == "plugin:window|set_keyboard_grab" && keyboard_grab) {
        const auto value = parsed->find("value");
        if (value == parsed->end() || !value->is_boolean())
            return std::unexpected(
                util::str_cat("invalid args `value` for command `set_keyboard_grab`: not a boolean"));
        TRY(keyboard_grab(value->get<bool>()));
        return nlohmann::ordered_json(nullptr);
    }
    return std::unexpected(util::str_cat("Command ", command, " not found"));
}

} // namespace talvine::platform
