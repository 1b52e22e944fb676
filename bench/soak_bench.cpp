// Seven simulated days of use on the memory platform (the soak test's driver, all seven days):
// the heap in use and the open descriptors at the end of each day, and their growth after the
// first day. Ends with the FIGURE lines.
#include <cstdio>

#include "support/soak.h"

int main()
{
    using namespace talvine::test;
    const auto soaked = run_soak({.days = 7, .on_day = [](const DayMeasure& day) {
                                      std::printf("day %d: heap %.2f MB, %zu descriptors, %zu clips, %zu dictations\n",
                                                  day.day, static_cast<double>(day.heap_bytes) / (1024.0 * 1024.0),
                                                  day.descriptors, day.clips, day.dictations);
                                      std::fflush(stdout);
                                  }});
    if (!soaked) {
        std::fprintf(stderr, "soak failed: %s\n", soaked.error().c_str());
        return 1;
    }
    for (const auto& failure : soaked->failures)
        std::fprintf(stderr, "soak: %s\n", failure.c_str());
    std::printf("FIGURE soak_heap_growth_mb %.2f MB\n", heap_growth_mb(*soaked));
    std::printf("FIGURE soak_fd_growth %ld fds\n", descriptor_growth(*soaked));
    return 0;
}
