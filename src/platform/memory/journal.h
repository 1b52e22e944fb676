// The record of the calls the memory backends of one platform receive, in order across every
// facility, and the one seam through which a test makes any of those calls fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/keychain.h"
#include "util/clock.h"

namespace talvine::platform::memory {

struct JournalEntry {
    // The platform clock's monotonic time, in milliseconds.
    std::int64_t at_ms = 0;
    // "<facility>.<method>", e.g. "shell.show_window" or "keychain.get".
    std::string call;
    std::string detail;
    // The thread that made the call: start-up's own calls are told apart from its workers'.
    std::thread::id thread;
};

// Thread-safe. Only the application's calls are recorded; the test-facing helpers of the backends
// (playing the user, another application or the hardware) are not.
class Journal {
public:
    // For fail(..., times): every call from the nth on fails.
    static constexpr std::size_t always = SIZE_MAX;

    explicit Journal(util::Clock& clock);

    // Records a call that cannot fail.
    void record(std::string call, std::string detail = {});
    // Records a call and answers the failure scripted for it, if this call is one that must fail.
    [[nodiscard]] std::optional<std::string> enter(std::string call, std::string detail = {});
    // The same for keychain calls, whose failures carry a kind.
    [[nodiscard]] std::optional<KeychainError> enter_keychain(std::string call, std::string detail = {});

    // The nth next call of that name, and the times - 1 calls after it, fail with message. Calls
    // are counted from now, whether or not another scripted failure claims them.
    void fail(std::string call, std::string message, std::size_t nth = 1, std::size_t times = 1);
    void fail_keychain(std::string call, KeychainErrorKind kind, std::string message, std::size_t nth = 1,
                       std::size_t times = 1);
    // Drops every failure still scripted for that call.
    void heal(std::string_view call);

    [[nodiscard]] std::vector<JournalEntry> entries() const;
    [[nodiscard]] std::vector<std::string> calls() const;
    [[nodiscard]] std::size_t count(std::string_view call) const;
    // Forgets the entries; scripted failures stay.
    void clear();
    // Blocks (in real time) until at least n entries of that call are recorded; false on timeout.
    bool wait_for(std::string_view call, std::size_t n, std::chrono::milliseconds real_timeout) const;

    [[nodiscard]] util::Clock& clock() const { return m_clock; }

private:
    struct Rule {
        std::string call;
        KeychainError failure;
        std::size_t nth;
        std::size_t times;
        std::size_t seen = 0;
    };

    std::size_t count_locked(std::string_view call) const;

    util::Clock& m_clock;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    std::vector<JournalEntry> m_entries;
    std::vector<Rule> m_rules;
};

} // namespace talvine::platform::memory
