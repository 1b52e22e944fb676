// Thread pools: task_pool() for short jobs, blocking_pool() for work that waits (I/O, child
// processes), which grows on demand so one blocked job never holds up another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include "util/clock.h"
#include "util/oneshot.h"

namespace talvine::util {

// A pool that starts threads only when every thread is busy, up to max_threads, and lets a thread
// go after it has been idle for idle_timeout (measured on clock).
struct Elastic {
    std::size_t max_threads;
    Nanos idle_timeout;
    Clock& clock = system_clock();
};

// What submit() hands back: the job's result, std::monostate for a void job.
template <class F>
using JobResult =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>;

class ThreadPool {
public:
    // A fixed set of threads, all started now.
    ThreadPool(std::size_t threads, std::string name);
    ThreadPool(Elastic limits, std::string name);
    // Runs every job already posted, then joins the threads.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // What a job owed when it threw, told the exception's text: a slot someone polls, an answer.
    using JobFailed = std::move_only_function<void(std::string_view what)>;

    // A job that throws is reported on the console; the pool carries on.
    void post(std::move_only_function<void()> job);
    // As post, and when the job throws, failed resolves what the job owed, so nobody waits on it
    // for ever.
    void post(std::move_only_function<void()> job, JobFailed failed);

    // The receiver gets the job's result, or Closed if the job threw.
    template <class F>
    [[nodiscard]] OneShotReceiver<JobResult<F>> submit(F job)
    {
        auto [sender, receiver] = oneshot<JobResult<F>>();
        post([job = std::move(job), sender = std::move(sender)]() mutable {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                job();
                (void)std::move(sender).send();
            } else {
                (void)std::move(sender).send(job());
            }
        });
        return std::move(receiver);
    }

    // Threads alive now.
    std::size_t threads() const;

private:
    using Workers = std::list<std::jthread>;

    struct Job {
        std::move_only_function<void()> run;
        JobFailed failed;
    };

    void start_worker();
    void run_worker(Workers::iterator self);
    void run_job(Job job) const;
    // The exception's text when f throws, after reporting it.
    template <class F>
    std::optional<std::string> run_reporting(F& f) const;
    bool needs_worker() const;

    const std::string m_name;
    const std::size_t m_max_threads;
    // Unset for a fixed pool, whose threads never leave.
    Clock* const m_idle_clock;
    const Nanos m_idle_timeout;

    mutable std::mutex m_mutex;
    std::condition_variable m_job_or_stop;
    std::deque<Job> m_jobs;
    std::size_t m_idle = 0;
    bool m_stopping = false;
    Workers m_workers;
};

// Short, non-blocking jobs; about one thread per core, at least two.
ThreadPool& task_pool();
// Jobs that block; grows to 64 threads and shrinks when idle.
ThreadPool& blocking_pool();

} // namespace talvine::util
