// Records the largest allocation made through operator new in the media test program, so a test
// can show that a hostile file is refused before its pixels are allocated.
#pragma once

#include <cstddef>

namespace talvine::test {

void reset_largest_allocation();
[[nodiscard]] std::size_t largest_allocation();

} // namespace talvine::test
