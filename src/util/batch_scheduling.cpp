// The batch policy for the calling thread.
#include "util/batch_scheduling.h"

#include <sched.h>

namespace talvine::util {

// sched_setscheduler() on pid 0 changes the calling thread only, and keeps its niceness.
BatchScheduling::BatchScheduling()
{
    const sched_param none{};
    m_changed = ::sched_getscheduler(0) == SCHED_OTHER && ::sched_setscheduler(0, SCHED_BATCH, &none) == 0;
}

BatchScheduling::~BatchScheduling()
{
    const sched_param none{};
    if (m_changed)
        (void)::sched_setscheduler(0, SCHED_OTHER, &none);
}

} // namespace talvine::util
