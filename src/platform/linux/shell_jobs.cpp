// The GTK shell's queue of main-thread jobs, drained by an idle source of the GLib main loop.
#include "platform/linux/internal.h"

namespace talvine::platform::linux_desktop {

namespace shell_internal {

namespace {

// Jobs run in batches of this many before the loop serves its other sources again.
constexpr int jobs_per_batch = 64;

gboolean drain_jobs(gpointer data)
{
    JobQueue& queue = **static_cast<std::shared_ptr<JobQueue>*>(data);
    for (int done = 0; done < jobs_per_batch; ++done) {
        std::function<void()> job;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.stopping || queue.ended) {
                queue.wake_pending = false;
                if (queue.loop)
                    g_main_loop_quit(queue.loop);
                return G_SOURCE_REMOVE;
            }
            if (queue.jobs.empty()) {
                queue.wake_pending = false;
                return G_SOURCE_REMOVE;
            }
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
        job();
    }
    return G_SOURCE_CONTINUE;
}

void free_queue_ref(gpointer data)
{
    delete static_cast<std::shared_ptr<JobQueue>*>(data);
}

} // namespace

void wake_locked(const std::shared_ptr<JobQueue>& queue)
{
    if (queue->wake_pending)
        return;
    queue->wake_pending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_jobs, new std::shared_ptr<JobQueue>(queue), free_queue_ref);
}

bool post(const std::shared_ptr<JobQueue>& queue, std::function<void()>& job)
{
    std::lock_guard lock(queue->mutex);
    if (queue->ended)
        return false;
    queue->jobs.push_back(std::move(job));
    wake_locked(queue);
    return true;
}

} // namespace shell_internal

void GtkShell::run_on_main(std::function<void()> job)
{
    // A job the ended loop will never run is dropped here, outside the queue's lock.
    if (!shell_internal::post(m_core->queue, job))
        job = nullptr;
}

bool GtkShell::on_main_thread() const
{
    return std::this_thread::get_id() == m_core->main_thread;
}

} // namespace talvine::platform::linux_desktop
