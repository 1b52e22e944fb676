#pragma once

// Programs built with a sanitizer run several times slower. A bound on how soon a test's answer
// comes holds the plain build to its figure and the sanitizer builds to this many times it: there
// the bound still tells an answer that did not wait from one that waited for what it must not.
namespace talvine::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int instrumented_slowdown = 10;
// A sanitizer keeps freed memory aside for a while (ASan's quarantine) and adds its own to every
// allocation: a process's peak says nothing about what the code held.
inline constexpr bool instrumented_memory = true;
#else
inline constexpr int instrumented_slowdown = 1;
inline constexpr bool instrumented_memory = false;
#endif

} // namespace talvine::test
