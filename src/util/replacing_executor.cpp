// The one thread of a ReplacingExecutor and its one waiting slot.
#include "util/replacing_executor.h"

#include <exception>
#include <utility>

#include "util/log.h"

namespace talvine::util {

// The thread starts in the initializer list and uses the mutex, the slot and the stop flag at
// once, so m_thread has to stay the last member declared.
ReplacingExecutor::ReplacingExecutor(std::string name)
    : m_name(std::move(name))
    , m_thread([this] { run(); })
{
}

ReplacingExecutor::~ReplacingExecutor()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_job_or_stop.notify_one();
    m_thread.join();
}

void ReplacingExecutor::post(Job job)
{
    std::optional<Job> replaced;
    {
        const std::lock_guard lock(m_mutex);
        // With A running and B waiting, posting C puts C in the slot and B here. B is called after
        // the lock is released, so it may itself post.
        replaced = std::exchange(m_waiting, std::move(job));
    }
    m_job_or_stop.notify_one();
    if (replaced)
        call(*replaced, Turn::Replaced);
}

void ReplacingExecutor::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_job_or_stop.wait(lock, [this] { return m_waiting || m_stopping; });
        // The slot is looked at before the stop flag, which is how a waiting job still runs during
        // destruction.
        if (!m_waiting)
            return;
        Job job = std::move(*m_waiting);
        // A moved-from optional still holds a value; without the reset the loop would run an empty
        // job.
        m_waiting.reset();
        lock.unlock();
        call(job, Turn::Run);
        lock.lock();
    }
}

void ReplacingExecutor::call(Job& job, Turn turn) const
{
    try {
        job(turn);
    } catch (const std::exception& error) {
        log_err("util", str_cat("executor ", m_name, ": a job failed: ", error.what()));
    } catch (...) {
        log_err("util", str_cat("executor ", m_name, ": a job failed with an unknown exception"));
    }
}

} // namespace talvine::util
