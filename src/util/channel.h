// Channel<T>: an unbounded multi-producer, single-consumer hand-off between threads. It closes for
// the receiver when the last Sender copy is gone (after the queued items are delivered), and for
// the senders when the Receiver is gone.
//
// polled_channel<T>(interval) is the same channel for a producer that must not make a system call
// per item, such as an audio callback: a send does not wake a receiver that waits with a timeout
// (recv_for); that receiver looks at the queue every interval instead. A receiver blocked in recv()
// is still woken by a send, and the last sender leaving wakes either.
#pragma once

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "util/clock.h"

namespace talvine::util {

// The other side has gone: no receiver to send to, or no sender left and nothing queued.
struct ChannelClosed {
    friend bool operator==(ChannelClosed, ChannelClosed) = default;
};

enum class TryRecvError { Empty, Closed };
enum class RecvTimeoutError { Timeout, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T>
[[nodiscard]] Channel<T> channel();
template <class T>
[[nodiscard]] Channel<T> polled_channel(Nanos interval);

namespace internal {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable item_or_close;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    // Zero: every send wakes the receiver. Otherwise how often a timed receive looks at the queue.
    Nanos poll{0};
    // The receiver is in recv(), which has no timeout to look again at.
    bool waiting_without_timeout = false;

    [[nodiscard]] bool closed_for_receiver() const { return senders == 0; }
};

} // namespace internal

// Copyable; each copy counts as a sender until it is destroyed or moved from.
template <class T>
class Sender {
public:
    Sender(const Sender& other)
        : m_state(other.m_state)
    {
        std::lock_guard guard(m_state->mutex);
        ++m_state->senders;
    }

    Sender(Sender&& other) noexcept = default;

    Sender& operator=(Sender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }

    ~Sender()
    {
        if (!m_state)
            return;
        bool last = false;
        {
            std::lock_guard guard(m_state->mutex);
            last = --m_state->senders == 0;
        }
        if (last)
            m_state->item_or_close.notify_all();
    }

    // Fails when the receiver is gone; the value is then dropped.
    [[nodiscard]] std::expected<void, ChannelClosed> send(T value) const
    {
        assert(m_state);
        bool wake = true;
        {
            std::lock_guard guard(m_state->mutex);
            if (!m_state->receiver_alive)
                return std::unexpected(ChannelClosed{});
            m_state->queue.push_back(std::move(value));
            wake = m_state->poll == Nanos::zero() || m_state->waiting_without_timeout;
        }
        if (wake)
            m_state->item_or_close.notify_one();
        return {};
    }

private:
    friend Channel<T> channel<T>();
    friend Channel<T> polled_channel<T>(Nanos);

    explicit Sender(std::shared_ptr<internal::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    std::shared_ptr<internal::ChannelState<T>> m_state;
};

// Move-only. Destroying it closes the channel for the senders and drops what is still queued.
template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;

    Receiver& operator=(Receiver&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }

    ~Receiver() { close(); }

    // Blocks until an item arrives; Closed once the last sender is gone and the queue is drained.
    [[nodiscard]] std::expected<T, ChannelClosed> recv()
    {
        assert(m_state);
        std::unique_lock lock(m_state->mutex);
        m_state->waiting_without_timeout = true;
        m_state->item_or_close.wait(lock, [&] { return has_item_or_closed(); });
        m_state->waiting_without_timeout = false;
        if (m_state->queue.empty())
            return std::unexpected(ChannelClosed{});
        return pop();
    }

    [[nodiscard]] std::expected<T, TryRecvError> try_recv()
    {
        assert(m_state);
        std::lock_guard guard(m_state->mutex);
        if (!m_state->queue.empty())
            return pop();
        if (m_state->closed_for_receiver())
            return std::unexpected(TryRecvError::Closed);
        return std::unexpected(TryRecvError::Empty);
    }

    [[nodiscard]] std::expected<T, RecvTimeoutError> recv_for(Nanos timeout, Clock& clock = system_clock())
    {
        assert(m_state);
        std::unique_lock lock(m_state->mutex);
        if (!wait_for(lock, timeout, clock))
            return std::unexpected(RecvTimeoutError::Timeout);
        if (m_state->queue.empty())
            return std::unexpected(RecvTimeoutError::Closed);
        return pop();
    }

private:
    friend Channel<T> channel<T>();

    explicit Receiver(std::shared_ptr<internal::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }

    [[nodiscard]] bool has_item_or_closed() const { return !m_state->queue.empty() || m_state->closed_for_receiver(); }

    // An item or the close within timeout; a polled channel's sends do not wake this wait, so it
    // looks again every poll interval.
    bool wait_for(std::unique_lock<std::mutex>& lock, Nanos timeout, Clock& clock)
    {
        const auto ready = [&] { return has_item_or_closed(); };
        const Nanos poll = m_state->poll;
        if (poll == Nanos::zero() || timeout <= poll)
            return clock.wait_for(lock, m_state->item_or_close, timeout, ready);
        const Nanos start = clock.monotonic();
        while (true) {
            // The next look is timed from the same reading as the time waited, so a clock that
            // moves in between cannot carry the look past the timeout.
            const Nanos now = clock.monotonic();
            const Nanos waited = now - start;
            if (waited >= timeout)
                return ready();
            if (clock.wait_until(lock, m_state->item_or_close, now + std::min(poll, timeout - waited), ready))
                return true;
        }
    }

    T pop()
    {
        T item = std::move(m_state->queue.front());
        m_state->queue.pop_front();
        return item;
    }

    void close()
    {
        if (!m_state)
            return;
        // Queued items are destroyed outside the lock, in case one holds a sender of this channel.
        std::deque<T> dropped;
        {
            std::lock_guard guard(m_state->mutex);
            m_state->receiver_alive = false;
            dropped.swap(m_state->queue);
        }
        m_state.reset();
    }

    std::shared_ptr<internal::ChannelState<T>> m_state;
};

template <class T>
Channel<T> channel()
{
    auto state = std::make_shared<internal::ChannelState<T>>();
    return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

template <class T>
Channel<T> polled_channel(Nanos interval)
{
    assert(interval > Nanos::zero());
    Channel<T> made = channel<T>();
    made.sender.m_state->poll = interval;
    return made;
}

} // namespace talvine::util
