// The tempo library is built with fast-math and would have every float below 2^-126 read and
// written as zero in the whole process; our arithmetic keeps them.
#include <link.h>

#include <bit>
#include <cstdint>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace {

bool soundtouch_loaded()
{
    return dl_iterate_phdr(
               [](dl_phdr_info* info, std::size_t, void*) {
                   return std::string_view(info->dlpi_name).find("libSoundTouch") != std::string_view::npos ? 1 : 0;
               },
               nullptr) != 0;
}

// The bits, since a comparison would read a tiny operand as zero too.
std::uint32_t times_one(float value)
{
    volatile float one = 1.0f;
    volatile float input = value;
    return std::bit_cast<std::uint32_t>(input * one);
}

TEST(TinyFloats, SurviveArithmeticOnEveryThreadWithTheTempoLibraryLoaded)
{
    ASSERT_TRUE(soundtouch_loaded());
    const float subnormal = 1e-40f;
    EXPECT_EQ(times_one(subnormal), std::bit_cast<std::uint32_t>(subnormal));
    std::uint32_t on_thread = 0;
    std::thread([&] { on_thread = times_one(subnormal); }).join();
    EXPECT_EQ(on_thread, std::bit_cast<std::uint32_t>(subnormal));
}

} // namespace
