// The soak on the memory platform: simulated days of copies every 5 s, a dictation and a reading
// every 10 minutes, a semantic search and an update check every hour and the purge thread, on the
// real store, monitor, embedding worker, read-aloud task and updater. Two days here, so it stays
// quick under the sanitizers too; the benchmark soaks all seven and measures the heap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected.h"
#include "support/soak.h"

namespace talvine::test {
namespace {

using ::testing::IsEmpty;

constexpr int soaked_days = 2;

TEST(Soak, AfterTheFirstDayNoDescriptorIsLeftOpenAndEveryStoredRowReadsBack)
{
    const auto soaked = run_soak({.days = soaked_days});
    ASSERT_OK(soaked);
    EXPECT_THAT(soaked->failures, IsEmpty());
    ASSERT_EQ(soaked->days.size(), static_cast<std::size_t>(soaked_days));
    EXPECT_EQ(soaked->days.back().descriptors, soaked->days.front().descriptors);
    // A generous bound: a day adds a few kilobytes, where keeping as little as 120 bytes of each
    // copied text would add 2 MB. (Under AddressSanitizer glibc's counts do not see the heap; its
    // leak checker does.)
    EXPECT_LT(heap_growth_mb(*soaked), 2.0);
    EXPECT_EQ(soaked->clips_stored, soaked_days * 17'280u);
    EXPECT_EQ(soaked->dictations_stored, soaked_days * 144u);
    EXPECT_EQ(soaked->readings, soaked_days * 144u);
    EXPECT_EQ(soaked->searches, soaked_days * 24u);
    EXPECT_EQ(soaked->update_checks, soaked_days * 24u);
}

} // namespace
} // namespace talvine::test
