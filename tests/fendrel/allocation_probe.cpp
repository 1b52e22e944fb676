// Replaces the global operator new and delete of the engine's test program with malloc and free
// that keep count of the bytes held, of their peak, of the allocations made and of the bytes they
// asked for.
#include "allocation_probe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_asked{0};

void note_held(std::size_t held)
{
    std::size_t peak = g_peak.load(std::memory_order_relaxed);
    while (held > peak && !g_peak.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {}
}

} // namespace

namespace talvine::test {

std::size_t peak_allocated_during(const std::function<void()>& step)
{
    const std::size_t before = g_held.load();
    g_peak = before;
    step();
    const std::size_t peak = g_peak.load();
    return peak > before ? peak - before : 0;
}

std::size_t held_after(const std::function<void()>& step)
{
    const std::size_t before = g_held.load();
    step();
    const std::size_t after = g_held.load();
    return after > before ? after - before : 0;
}

std::size_t allocations_during(const std::function<void()>& step)
{
    const std::size_t before = g_allocations.load();
    step();
    return g_allocations.load() - before;
}

std::size_t bytes_asked_during(const std::function<void()>& step)
{
    const std::size_t before = g_asked.load();
    step();
    return g_asked.load() - before;
}

} // namespace talvine::test

void* operator new(std::size_t size)
{
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (!memory)
        throw std::bad_alloc();
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_asked.fetch_add(size, std::memory_order_relaxed);
    note_held(g_held.fetch_add(malloc_usable_size(memory), std::memory_order_relaxed) + malloc_usable_size(memory));
    return memory;
}

void operator delete(void* memory) noexcept
{
    if (memory)
        g_held.fetch_sub(malloc_usable_size(memory), std::memory_order_relaxed);
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    operator delete(memory);
}

// The standard library asks for some buffers (stable_sort's) without an exception: those must come
// from the same malloc as the rest, or the delete above frees what another allocator gave.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* memory, const std::nothrow_t&) noexcept
{
    operator delete(memory);
}
