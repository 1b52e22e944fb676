// Marks the calling thread's long computation as batch work for the scheduler.
#pragma once

namespace talvine::util {

// While it lives, the calling thread runs as SCHED_BATCH: the same share of the processor and the
// same niceness, but its wake-ups no longer preempt the thread running where it wakes, so a long
// scan that sleeps now and then for a lock cannot push the main thread off its processor in the
// middle of a command. The ordinary policy comes back at the end. A thread under another policy
// (real-time, idle) is left as it is, as is one whose change the system refuses. Threads started
// inside the scope inherit the policy, as every thread does its creator's.
class BatchScheduling {
public:
    BatchScheduling();
    ~BatchScheduling();
    BatchScheduling(const BatchScheduling&) = delete;
    BatchScheduling& operator=(const BatchScheduling&) = delete;

private:
    bool m_changed = false;
};

} // namespace talvine::util
