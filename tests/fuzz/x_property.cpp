// X property reads: the count the pasteboard keeps of a property's chunks, fed the chunks another
// client's property could come in, each what XGetWindowProperty hands back (format, items, bytes
// after) with the time gone by before it is asked for. The read aborts if it goes on past its cap
// or asks for a chunk after its deadline, or ends otherwise than the chunks say.
//
// Input: the cap and the deadline in ms (little-endian u32 each), then chunks of 11 bytes: the
// format (its byte's low two bits pick 0, 8, 16 or 32), the items (u32), the bytes after (u32) and
// the ms gone by since the last (u16).
#include "platform/linux/property_count.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "fuzz.h"

namespace {

namespace linux_desktop = talvine::platform::linux_desktop;
using linux_desktop::Fit;

struct Bytes {
    const std::uint8_t* data;
    std::size_t size;

    [[nodiscard]] bool has(std::size_t n) const { return size >= n; }
    std::uint32_t take(std::size_t n)
    {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < n; ++i)
            value |= std::uint32_t{data[i]} << (8 * i);
        data += n;
        size -= n;
        return value;
    }
};

[[noreturn]] void wrong(const char* what)
{
    std::fprintf(stderr, "fuzz: the property read %s\n", what);
    std::abort();
}

} // namespace

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    constexpr int formats[] = {0, 8, 16, 32};
    Bytes input{data, size};
    if (!input.has(8))
        return 0;
    const std::uint64_t cap = input.take(4);
    const std::chrono::milliseconds deadline(input.take(4));
    talvine::util::ManualClock clock;
    linux_desktop::PropertyCount counted({.cap = cap, .deadline = deadline, .clock = clock});
    std::uint64_t kept = 0;
    bool read_before = false;
    while (input.has(11)) {
        const int format = formats[input.take(1) & 3];
        const std::uint32_t count = input.take(4);
        const std::uint32_t after = input.take(4);
        clock.advance(std::chrono::milliseconds(input.take(2)));
        const bool late = read_before && clock.monotonic() >= deadline;
        if (const std::optional<Fit> ended = counted.before_chunk()) {
            if (*ended != Fit::Late || !late)
                wrong("gave up in time");
            return 0;
        }
        if (late)
            wrong("asked for a chunk after its deadline");
        if (static_cast<std::uint64_t>(counted.offset()) * 4 > kept)
            wrong("asked past what it had read");
        const std::uint64_t bytes = std::uint64_t{count} * static_cast<unsigned>(format) / 8;
        const std::optional<Fit> ended = counted.count(format, count, after);
        if (ended == Fit::OverCap) {
            if (kept + bytes + after <= cap)
                wrong("gave up within its cap");
            return 0;
        }
        kept += bytes;
        if (kept + after > cap || counted.taken() != kept)
            wrong("went on past its cap");
        if (ended.has_value() != (count == 0 || after == 0) || (ended && *ended != Fit::Whole))
            wrong("ended otherwise than its chunk says");
        if (ended)
            return 0;
        read_before = true;
    }
    return 0;
}
