// How a read of an X property counts its chunks, with no X call in it: the pasteboard's read asks
// for each chunk, and this says whether it may, and what the chunk does to the read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/clock.h"

namespace talvine::platform::linux_desktop {

// How a property read ended. Whole: all of it was read. OverCap: it holds more than the reader's
// cap. Late: the read's deadline passed while its chunks were still coming.
enum class Fit { Whole, OverCap, Late };

// What one property read may take: its bytes, and the time of the transfer it belongs to.
struct ReadBounds {
    std::size_t cap;
    util::Nanos deadline;
    util::Clock& clock;
};

// The running count of one property read. Another client may keep appending to the property while
// it is read, so every chunk counts what the property holds by then (the bytes taken, the chunk's
// and those still after it) against the cap, and the deadline is checked between chunks.
class PropertyCount {
public:
    explicit PropertyCount(const ReadBounds& bounds)
        : m_bounds(bounds)
    {
    }

    // Before each chunk is asked for: none while the read may go on, Late once it is out of time.
    [[nodiscard]] std::optional<Fit> before_chunk() const;
    // Counts a chunk of count items of format bits (8, 16 or 32; 0 when there is no property),
    // with after bytes behind it: none when the next chunk is to be asked for, else how the read
    // ends. An OverCap chunk is not counted.
    std::optional<Fit> count(int format, unsigned long count, unsigned long after);

    // Where the next chunk begins, in the 32-bit units a property is asked for in.
    [[nodiscard]] long offset() const { return m_offset; }
    // The bytes of the chunks counted so far.
    [[nodiscard]] std::uint64_t taken() const { return m_taken; }
    // What the property held by the last chunk counted.
    [[nodiscard]] std::uint64_t size() const { return m_size; }

private:
    ReadBounds m_bounds;
    std::uint64_t m_chunks = 0;
    std::uint64_t m_taken = 0;
    std::uint64_t m_size = 0;
    long m_offset = 0;
};

} // namespace talvine::platform::linux_desktop
