// Replaces the global operator new and delete of the media test program with malloc and free that
// note the largest size asked for.
#include "allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_largest{0};

void note(std::size_t size)
{
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {}
}

} // namespace

namespace talvine::test {

void reset_largest_allocation()
{
    g_largest = 0;
}

std::size_t largest_allocation()
{
    return g_largest.load();
}

} // namespace talvine::test

void* operator new(std::size_t size)
{
    note(size);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
