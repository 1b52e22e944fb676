// What the PulseAudio backends share: the main loop's lock, held around every libpulse call.
#pragma once

#include <pulse/thread-mainloop.h>

namespace talvine::platform::linux_desktop {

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

} // namespace talvine::platform::linux_desktop
