// The monitor on the real X11 clipboard under Xvfb, with hostile PNGs from another program: each is
// refused by its header's size before anything is inflated, read once and not again until the
// clipboard changes, and the process's peak memory stays near its idle size meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <fstream>

#include "clipboard_owner.h"
#include "desktop_fixture.h"
#include "support/expected.h"
#include "util/log.h"

namespace talvine::clipboard {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using platform::linux_desktop::e2e::Child;

void append_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(value >> shift);
}

void append_chunk(std::string& out, std::string_view type, std::string_view data)
{
    append_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + std::string(data);
    boost::crc_32_type crc;
    crc.process_bytes(body.data(), body.size());
    out += body;
    append_u32(out, crc.checksum());
}

// 74 bytes: a valid header for 6000 x 6000 RGBA (144 MB of pixels, within the decoder's pixel
// bound) and a whole zlib stream that inflates to 1000 zero bytes, far short of them.
std::string hostile_png()
{
    std::string header;
    append_u32(header, 6000);
    append_u32(header, 6000);
    header += std::string{8, 6, 0, 0, 0}; // 8 bits, RGBA, deflate, adaptive filters, not interlaced
    constexpr std::string_view zeros("\x78\xda\x63\x60\x18\x05\xa3\x60\x14\x0c\x77\x00\x00\x03\xe8\x00\x01", 17);
    std::string png = "\x89PNG\r\n\x1a\n";
    append_chunk(png, "IHDR", header);
    append_chunk(png, "IDAT", zeros);
    append_chunk(png, "IEND", "");
    return png;
}

// Some 12 KB: a whole, valid PNG of 10000 x 10000 one-bit pixels, 400 MB as RGBA.
std::string hundred_million_pixel_png()
{
    std::ifstream file(TALVINE_SOURCE_DIR "/tests/fuzz/corpus/png/hundred_million_pixels", std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

using DesktopImageTest = DesktopMonitorTest;

TEST_F(DesktopImageTest, HostilePngsAreRefusedOnceWithoutTakingTheirPixelsMemory)
{
    struct Case {
        std::string name;
        std::string png;
    };
    const std::vector<Case> cases{
        {"more pixels than its bytes hold", hostile_png()},
        {"a valid PNG of a hundred million pixels", hundred_million_pixel_png()},
    };
    ASSERT_EQ(cases[0].png.size(), 74u);
    ASSERT_GT(cases[1].png.size(), 10'000u);
    int reads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child copied = xclip_copies("image/png", c.png);
        reset_peak();
        const Resident idle = resident();
        for (int poll = 0; poll < 4; ++poll)
            monitor.poll();
        const Resident after = resident();
        EXPECT_EQ(counted.image_reads(), ++reads);
        EXPECT_LE(after.peak_kb, idle.now_kb + 32 * 1024) << "the peak grew from " << idle.now_kb << " kB";
        EXPECT_THAT(clip_texts(), IsEmpty());

        // Copied anew, it is a change: read once more, and refused again.
        Child again = xclip_copies("image/png", c.png);
        for (int poll = 0; poll < 3; ++poll)
            monitor.poll();
        EXPECT_EQ(counted.image_reads(), ++reads);
        // Its going is a change of its own, seen before the next copy's.
        const std::uint64_t before = pasteboard->change_count();
        again.stop();
        wait_for_change(before);
        monitor.poll();
        ++reads;
    }
}

// A PNG sent in INCR pieces is judged by its header in the first piece, and the rest is not read.
TEST_F(DesktopImageTest, APngInPiecesIsGivenUpAtItsHeader)
{
    const std::string header = hundred_million_pixel_png().substr(0, 33);
    const std::uint64_t before = pasteboard->change_count();
    const auto owner = platform::linux_desktop::e2e::require(
        test::ClipboardOwner::start(
            server.display(),
            {{.name = "image/png", .pattern = header, .sending = test::Sending::Endless, .announced = 1 << 20}}),
        "the clipboard's owner");
    wait_for_change(before);
    util::LogCapture console;
    monitor.poll();
    monitor.poll();
    EXPECT_EQ(counted.image_reads(), 1);
    // Taking the first piece asks for the second, and clearing the given-up property for a third;
    // neither is read.
    EXPECT_LE(owner->pieces_sent(), 3u);
    EXPECT_THAT(console.lines(),
                ElementsAre(util::LogLine{
                    "clipboard", util::Stream::Err,
                    "the clipboard image is no whole PNG within the decoder's bounds: given up at its header"}));
    EXPECT_THAT(clip_texts(), IsEmpty());
}

} // namespace
} // namespace talvine::clipboard
