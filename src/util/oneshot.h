// OneShot<T>: a single value handed from one thread to another. Dropping the sender without sending
// closes it; OneShot<> (T = std::monostate) is a plain "done" signal.
#pragma once

#include <cassert>
#include <concepts>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "util/clock.h"

namespace talvine::util {

// recv() fails only with Closed, try_recv() with Empty or Closed, recv_for() with Timeout or Closed.
enum class OneShotError { Closed, Timeout, Empty };

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
struct OneShot {
    OneShotSender<T> sender;
    OneShotReceiver<T> receiver;
};

template <class T = std::monostate>
[[nodiscard]] OneShot<T> oneshot();

namespace internal {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable sent_or_closed;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};

} // namespace internal

// Move-only; sending consumes it.
template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&& other) noexcept = default;

    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }

    ~OneShotSender() { close(); }

    // When the receiver is gone the value comes back as the error.
    [[nodiscard]] std::expected<void, T> send(T value) &&
    {
        assert(m_state);
        const auto state = std::move(m_state);
        {
            std::lock_guard guard(state->mutex);
            state->sender_alive = false;
            if (!state->receiver_alive)
                return std::unexpected(std::move(value));
            state->value.emplace(std::move(value));
        }
        state->sent_or_closed.notify_all();
        return {};
    }

    [[nodiscard]] std::expected<void, T> send() &&
            requires std::same_as<T, std::monostate>
    {
        return std::move(*this).send(std::monostate{});
    }

private:
    friend OneShot<T> oneshot<T>();

    explicit OneShotSender(std::shared_ptr<internal::OneShotState<T>> state)
        : m_state(std::move(state))
    {
    }

    void close()
    {
        if (!m_state)
            return;
        {
            std::lock_guard guard(m_state->mutex);
            m_state->sender_alive = false;
        }
        m_state->sent_or_closed.notify_all();
        m_state.reset();
    }

    std::shared_ptr<internal::OneShotState<T>> m_state;
};

// Move-only. The value can be taken once; afterwards every receive reports Closed.
template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&& other) noexcept = default;

    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }

    ~OneShotReceiver() { close(); }

    [[nodiscard]] std::expected<T, OneShotError> recv()
    {
        assert(m_state);
        std::unique_lock lock(m_state->mutex);
        m_state->sent_or_closed.wait(lock, [&] { return settled(); });
        return take();
    }

    [[nodiscard]] std::expected<T, OneShotError> try_recv()
    {
        assert(m_state);
        std::lock_guard guard(m_state->mutex);
        if (!settled())
            return std::unexpected(OneShotError::Empty);
        return take();
    }

    [[nodiscard]] std::expected<T, OneShotError> recv_for(Nanos timeout, Clock& clock = system_clock())
    {
        assert(m_state);
        std::unique_lock lock(m_state->mutex);
        if (!clock.wait_for(lock, m_state->sent_or_closed, timeout, [&] { return settled(); }))
            return std::unexpected(OneShotError::Timeout);
        return take();
    }

private:
    friend OneShot<T> oneshot<T>();

    explicit OneShotReceiver(std::shared_ptr<internal::OneShotState<T>> state)
        : m_state(std::move(state))
    {
    }

    // Sent, or the sender is gone without sending.
    [[nodiscard]] bool settled() const { return m_state->value.has_value() || !m_state->sender_alive; }

    [[nodiscard]] std::expected<T, OneShotError> take()
    {
        if (!m_state->value)
            return std::unexpected(OneShotError::Closed);
        T value = std::move(*m_state->value);
        m_state->value.reset();
        return value;
    }

    void close()
    {
        if (!m_state)
            return;
        // An unreceived value is destroyed outside the lock, like everything the receiver drops.
        std::optional<T> dropped;
        {
            std::lock_guard guard(m_state->mutex);
            m_state->receiver_alive = false;
            dropped.swap(m_state->value);
        }
        m_state.reset();
    }

    std::shared_ptr<internal::OneShotState<T>> m_state;
};

template <class T>
OneShot<T> oneshot()
{
    auto state = std::make_shared<internal::OneShotState<T>>();
    return OneShot<T>{OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

} // namespace talvine::util
