// An executor of one thread for requests of which only the newest matters, such as a search typed
// letter by letter: one job runs at a time, at most one waits, and a job posted while another
// waits takes its place, the one replaced being told so, so that it can still answer.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace talvine::util {

class ReplacingExecutor {
public:
    // What a job is called for: its turn to run, or its replacement by a newer job.
    enum class Turn { Run, Replaced };
    using Job = std::move_only_function<void(Turn)>;

    explicit ReplacingExecutor(std::string name);
    // Lets the running job finish, runs the one waiting, then joins the thread.
    ~ReplacingExecutor();
    ReplacingExecutor(const ReplacingExecutor&) = delete;
    ReplacingExecutor& operator=(const ReplacingExecutor&) = delete;

    // Never blocks. The job replaced, if any, is told so on the calling thread before this returns.
    // A job that throws is reported on the console; the executor carries on.
    void post(Job job);

private:
    void run();
    void call(Job& job, Turn turn) const;

    const std::string m_name;
    std::mutex m_mutex;
    std::condition_variable m_job_or_stop;
    std::optional<Job> m_waiting;
    bool m_stopping = false;
    std::jthread m_thread;
};

} // namespace talvine::util
