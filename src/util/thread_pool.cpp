// Worker threads behind task_pool() and blocking_pool().
#include "util/thread_pool.h"

#include <algorithm>
#include <cassert>
#include <exception>
#include <utility>

#include "util/log.h"

namespace talvine::util {

ThreadPool::ThreadPool(std::size_t threads, std::string name)
    : m_name(std::move(name))
    , m_max_threads(threads)
    , m_idle_clock(nullptr)
    , m_idle_timeout(Nanos::zero())
{
    assert(threads > 0);
    std::lock_guard guard(m_mutex);
    for (std::size_t i = 0; i < threads; ++i)
        start_worker();
}

ThreadPool::ThreadPool(Elastic limits, std::string name)
    : m_name(std::move(name))
    , m_max_threads(limits.max_threads)
    , m_idle_clock(&limits.clock)
    , m_idle_timeout(limits.idle_timeout)
{
    assert(limits.max_threads > 0);
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard guard(m_mutex);
        m_stopping = true;
    }
    m_job_or_stop.notify_all();
    // Once stopping, no thread is started or retired, so m_workers no longer changes.
    for (std::jthread& worker : m_workers)
        worker.join();
}

void ThreadPool::post(std::move_only_function<void()> job)
{
    post(std::move(job), JobFailed{});
}

void ThreadPool::post(std::move_only_function<void()> job, JobFailed failed)
{
    {
        std::lock_guard guard(m_mutex);
        m_jobs.push_back(Job{std::move(job), std::move(failed)});
        if (needs_worker())
            start_worker();
    }
    m_job_or_stop.notify_one();
}

std::size_t ThreadPool::threads() const
{
    std::lock_guard guard(m_mutex);
    return m_workers.size();
}

// Called with m_mutex held; the new thread waits for it before looking at anything.
void ThreadPool::start_worker()
{
    const auto self = m_workers.emplace(m_workers.end());
    *self = std::jthread([this, self] { run_worker(self); });
}

// An elastic pool adds a thread when more jobs wait than threads are idle.
bool ThreadPool::needs_worker() const
{
    return m_idle_clock && !m_stopping && m_jobs.size() > m_idle && m_workers.size() < m_max_threads;
}

void ThreadPool::run_worker(Workers::iterator self)
{
    std::unique_lock lock(m_mutex);
    const auto job_or_stop = [this] { return !m_jobs.empty() || m_stopping; };
    for (;;) {
        if (m_jobs.empty()) {
            if (m_stopping)
                return;
            ++m_idle;
            bool woken = true;
            if (m_idle_clock)
                woken = m_idle_clock->wait_for(lock, m_job_or_stop, m_idle_timeout, job_or_stop);
            else
                m_job_or_stop.wait(lock, job_or_stop);
            --m_idle;
            if (!woken) {
                // Idle too long: the thread leaves detached, touching nothing of the pool after
                // this. The process pools are never destroyed, so a handle left for someone to
                // join would be a finished thread nobody joins at exit.
                self->detach();
                m_workers.erase(self);
                lock.unlock();
                return;
            }
            continue;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        run_job(std::move(job));
        lock.lock();
    }
}

template <class F>
std::optional<std::string> ThreadPool::run_reporting(F& f) const
{
    try {
        f();
        return std::nullopt;
    } catch (const std::exception& error) {
        log_err("util", str_cat("pool ", m_name, ": a job failed: ", error.what()));
        return std::string(error.what());
    } catch (...) {
        log_err("util", str_cat("pool ", m_name, ": a job failed with an unknown exception"));
        return std::string("unknown exception");
    }
}

void ThreadPool::run_job(Job job) const
{
    const std::optional<std::string> what = run_reporting(job.run);
    if (!what || !job.failed)
        return;
    auto resolve = [&] { job.failed(*what); };
    (void)run_reporting(resolve);
}

// The process pools are never destroyed: a blocking job still waiting at exit (a sign-in, a
// download) must not hold the process up.
ThreadPool& task_pool()
{
    static auto* pool = new ThreadPool(std::max<std::size_t>(2, std::thread::hardware_concurrency()), "task");
    return *pool;
}

ThreadPool& blocking_pool()
{
    static auto* pool =
        new ThreadPool(Elastic{.max_threads = 64, .idle_timeout = std::chrono::seconds{30}}, "blocking");
    return *pool;
}

} // namespace talvine::util
