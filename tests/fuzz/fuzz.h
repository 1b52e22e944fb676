// The one entry every fuzz target defines: it reads one input with the reader it covers, and any
// crash, hang or sanitizer finding inside is the fault it looks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

int fuzz_one(const std::uint8_t* data, std::size_t size);

namespace talvine::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace talvine::fuzz
