// The exit hold: locks that detached workers take around work inside a library (a store
// statement, a model run). When the process exits, the libraries' exit handlers tear them down;
// registered after those libraries started, the hold runs first, waits for the work in progress
// under each lock to finish and then keeps every lock taken, so no worker runs into the teardown.
#pragma once

#include <mutex>

#include "util/foreground_mutex.h"

namespace talvine::util {

// Adds a lock to the hold. The lock must live until remove_from_exit_hold or for ever.
void add_to_exit_hold(std::mutex& lock);
void add_to_exit_hold(ForegroundFirstMutex& lock);

// Takes the lock out of the hold. False once the process is exiting: the hold then owns it, and
// what it guards must be left as it is (its library may be gone already).
[[nodiscard]] bool remove_from_exit_hold(std::mutex& lock);
[[nodiscard]] bool remove_from_exit_hold(ForegroundFirstMutex& lock);

} // namespace talvine::util
