// The parts of the shell every backend shares: the one-shot responder, the synchronous form of
// run-on-main and the event-name rule.
#include "platform/shell.h"

#include <utility>

#include "util/oneshot.h"

namespace talvine::platform {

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
    if (!m_slot)
        return;
    Deliver deliver;
    {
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
    if (shell.on_main_thread()) {
        job();
        return;
    }
    auto [sender, finished] = util::oneshot();
    // The job must be copyable for std::function, and the sender is move-only. Only the job holds
    // it, so a shell that drops the job unrun closes it.
    auto done = std::make_shared<util::OneShotSender<std::monostate>>(std::move(sender));
    shell.run_on_main([&job, done = std::move(done)] {
        job();
        (void)std::move(*done).send();
    });
    (void)finished.recv();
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

} // namespace talvine::platform
