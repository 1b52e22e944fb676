// The chunk count of an X property read.
#include "platform/linux/property_count.h"

namespace talvine::platform::linux_desktop {

std::optional<Fit> PropertyCount::before_chunk() const
{
    // The first chunk is let through even after the deadline, so a property that fits in one chunk
    // can still be read.
    if (m_chunks > 0 && m_bounds.clock.monotonic() >= m_bounds.deadline)
        return Fit::Late;
    return std::nullopt;
}

std::optional<Fit> PropertyCount::count(int format, unsigned long count, unsigned long after)
{
    const std::uint64_t chunk = std::uint64_t{count} * static_cast<unsigned>(format) / 8;
    const std::uint64_t size = m_taken + chunk + after;
    if (size > m_bounds.cap)
        return Fit::OverCap;
    ++m_chunks;
    m_taken += chunk;
    m_size = size;
    // An empty chunk ends the read whatever is left, since it would not move the offset.
    if (after == 0 || count == 0)
        return Fit::Whole;
    // 4096 items of 8 bits move this by 1024; a remainder under 32 bits is dropped.
    m_offset += static_cast<long>(count * static_cast<unsigned long>(format) / 32);
    return std::nullopt;
}

} // namespace talvine::platform::linux_desktop
