// The PulseAudio connection shared by playback and recording.
#include "platform/linux/pulse_connection.h"

#include "util/log.h"
#include "util/try.h"

namespace talvine::platform::linux_desktop::pulse {

// Opens a PulseAudio connection and turns its callbacks into waits with a time limit. The loop's
// thread reports state changes through on_state, which raises a Signal; the calling thread sleeps
// on that Signal and then reads the outcome under the loop's lock. Waits are made with that lock
// released, because the loop's thread needs it to run the callbacks.
void Signal::raise()
{
    {
        std::lock_guard lock(m_mutex);
        m_raised = true;
    }
    m_changed.notify_all();
}

bool Signal::wait(util::Clock& clock, util::Nanos timeout)
{
    std::unique_lock lock(m_mutex);
    // The flag is never lowered, so a raise that comes before the wait still counts, and each
    // further wait needs a fresh Signal.
    return clock.wait_for(lock, m_changed, timeout, [this] { return m_raised; });
}

std::expected<std::shared_ptr<Connection>, std::string> Connection::open(util::Clock& clock, const char* name)
{
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (!loop)
        return std::unexpected(std::string("PulseAudio: cannot create a main loop"));
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), name);
    if (!context) {
        pa_threaded_mainloop_free(loop);
        return std::unexpected(std::string("PulseAudio: cannot create a context"));
    }
    // From here the destructor frees loop and context, also when connect fails.
    auto connection = std::shared_ptr<Connection>(new Connection(loop, context, clock));
    TRY(connection->connect());
    return connection;
}

Connection::Connection(pa_threaded_mainloop* loop, pa_context* context, util::Clock& clock)
    : m_loop(loop)
    , m_context(context)
    , m_clock(clock)
{
}

Connection::~Connection()
{
    if (m_loop_running)
        pa_threaded_mainloop_lock(m_loop);
    // Disconnecting changes the state, which would otherwise call on_state on an object being
    // destroyed.
    pa_context_set_state_callback(m_context, nullptr, nullptr);
    if (pa_context_get_state(m_context) != PA_CONTEXT_UNCONNECTED)
        pa_context_disconnect(m_context);
    pa_context_unref(m_context);
    if (m_loop_running) {
        pa_threaded_mainloop_unlock(m_loop);
        // Stopping joins the loop's thread, which would deadlock if this thread still held the
        // lock.
        pa_threaded_mainloop_stop(m_loop);
    }
    pa_threaded_mainloop_free(m_loop);
}

std::string Connection::last_error() const
{
    return util::str_cat("PulseAudio: ", pa_strerror(pa_context_errno(m_context)));
}

bool Connection::is_alive() const
{
    return PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context));
}

bool Connection::finish(pa_operation* operation, Signal& signal) const
{
    // A request that could not be made has no callback to wait for.
    if (!operation)
        return false;
    const bool done = signal.wait(m_clock, operation_timeout);
    LoopLock lock(m_loop);
    if (!done)
        pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return done;
}

std::expected<void, std::string> Connection::connect()
{
    {
        LoopLock lock(m_loop);
        pa_context_set_state_callback(m_context, on_state, this);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
            return std::unexpected(last_error());
    }
    if (pa_threaded_mainloop_start(m_loop) < 0)
        return std::unexpected(std::string("PulseAudio: cannot start the main loop"));
    m_loop_running = true;
    if (!m_settled.wait(m_clock, connect_timeout))
        return std::unexpected(std::string("PulseAudio did not answer in time"));
    LoopLock lock(m_loop);
    // Failure settles the connection too, so being woken does not yet mean ready.
    if (pa_context_get_state(m_context) != PA_CONTEXT_READY)
        return std::unexpected(last_error());
    return {};
}

void Connection::on_state(pa_context* context, void* self)
{
    const pa_context_state_t state = pa_context_get_state(context);
    // Steps on the way, such as connecting or authorizing, count as good but not ready and wake
    // nobody.
    if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state))
        static_cast<Connection*>(self)->m_settled.raise();
}

} // namespace talvine::platform::linux_desktop::pulse
