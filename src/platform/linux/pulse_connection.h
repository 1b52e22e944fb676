// What the PulseAudio backends share: one way to connect to the server (playback and recording
// alike), with the thread that runs the connection's main loop, its lock, and time limits on
// everything a caller waits for.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "util/clock.h"

namespace talvine::platform::linux_desktop::pulse {

using namespace std::chrono_literals;

// A local server answers at once; these only keep a wedged or vanished one from hanging the
// caller.
inline constexpr util::Nanos connect_timeout = 5s;
inline constexpr util::Nanos operation_timeout = 5s;
inline constexpr util::Nanos stream_open_timeout = 5s;

// Held around every libpulse call made off the loop's own thread.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop)
        : m_loop(loop)
    {
        pa_threaded_mainloop_lock(m_loop);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// A flag the server's thread raises and a caller waits for on the clock.
class Signal {
public:
    void raise();
    // False when timeout passed first.
    bool wait(util::Clock& clock, util::Nanos timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
};

// One connection to the server the usual way (PULSE_SERVER, client.conf, the user's runtime
// directory), made ready or failed within connect_timeout. Once the server goes, the connection
// stays dead: whoever needs the server again opens a new one.
class Connection {
public:
    // name: how the server lists this client.
    [[nodiscard]] static std::expected<std::shared_ptr<Connection>, std::string> open(util::Clock& clock,
                                                                                      const char* name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] pa_threaded_mainloop* loop() const { return m_loop; }
    [[nodiscard]] pa_context* context() const { return m_context; }
    [[nodiscard]] util::Clock& clock() const { return m_clock; }

    // The server's text for the last failure, as "PulseAudio: ..."; call with the loop locked.
    [[nodiscard]] std::string last_error() const;
    // False once the server has gone or turned us away; call with the loop locked.
    [[nodiscard]] bool is_alive() const;

    // Waits for an operation whose callback raises signal, for operation_timeout at most; cancels
    // it on timeout so that the callback can no longer touch the caller's state.
    bool finish(pa_operation* operation, Signal& signal) const;

private:
    Connection(pa_threaded_mainloop* loop, pa_context* context, util::Clock& clock);

    [[nodiscard]] std::expected<void, std::string> connect();
    static void on_state(pa_context* context, void* self);

    pa_threaded_mainloop* const m_loop;
    pa_context* const m_context;
    util::Clock& m_clock;
    bool m_loop_running = false;
    Signal m_settled;
};

} // namespace talvine::platform::linux_desktop::pulse
