// Measures the memory the engine's test program holds through operator new while a step runs, so a
// test can show what one file makes the engine take, and counts the step's allocations and their bytes.
#pragma once

#include <cstddef>
#include <functional>

namespace talvine::test {

// The most bytes held at any moment while step ran, beyond those held when it began.
[[nodiscard]] std::size_t peak_allocated_during(const std::function<void()>& step);

// The bytes that step left held when it returned, beyond those held when it began.
[[nodiscard]] std::size_t held_after(const std::function<void()>& step);

// How many times step called operator new.
[[nodiscard]] std::size_t allocations_during(const std::function<void()>& step);

// The bytes operator new was asked for while step ran, on every thread, whether kept or freed.
[[nodiscard]] std::size_t bytes_asked_during(const std::function<void()>& step);

} // namespace talvine::test
