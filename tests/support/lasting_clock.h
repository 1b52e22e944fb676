// Clocks that last, still reachable, until the process ends: for tests whose detached threads (the
// purge loop, pause timers, background downloads) may sleep on them, or read them through the
// platform those threads hold, after the test is over. Header-only.
#pragma once

#include <deque>
#include <utility>

#include "util/clock.h"

namespace talvine::test {

template <class C = util::ManualClock, class... Args>
C& lasting_clock(Args&&... args)
{
    // Never destroyed, so no thread outlives its clock; a deque never moves what it holds.
    static auto& clocks = *new std::deque<C>();
    return clocks.emplace_back(std::forward<Args>(args)...);
}

} // namespace talvine::test
