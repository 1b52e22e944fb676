// A manual clock that lasts, still reachable, until the process ends: for tests whose detached
// threads (the purge loop, pause timers) may sleep on it after the test is over. Header-only.
#pragma once

#include <cstdint>
#include <deque>

#include "util/clock.h"

namespace talvine::test {

inline util::ManualClock& lasting_clock(std::int64_t wall_ms = 1'700'000'000'000)
{
    // Never destroyed, so no thread outlives its clock; a deque never moves what it holds.
    static auto& clocks = *new std::deque<util::ManualClock>();
    return clocks.emplace_back(wall_ms);
}

} // namespace talvine::test
