// The monitor on the real X11 clipboard under Xvfb, with a hostile PNG from another program: it is
// refused by its header's size before anything is inflated, read once and not again until the
// clipboard changes, and the process's peak memory stays near its idle size meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/crc.hpp>

#include <fstream>
#include <regex>

#include "clipboard/clipboard.h"
#include "media/media.h"
#include "platform/linux/pasteboard.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "support/pulse_server.h"
#include "tests/db/store_fixture.h"
#include "tests/e2e/desktop/servers.h"

namespace talvine::clipboard {
namespace {

using ::testing::IsEmpty;
using test::OpenWorld;
using platform::linux_desktop::X11Pasteboard;
using platform::linux_desktop::e2e::Child;
using platform::linux_desktop::e2e::Launch;
using platform::linux_desktop::e2e::require;
using platform::linux_desktop::e2e::start_timeout;
using platform::linux_desktop::e2e::XServer;
using test::eventually;
using test::TempDir;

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

// Kilobytes of the process's resident set now and at its peak, from /proc/self/status.
struct Resident {
    std::uint64_t now_kb = 0;
    std::uint64_t peak_kb = 0;
};

Resident resident()
{
    std::ifstream status("/proc/self/status");
    const std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
    const auto field = [&](const char* name) {
        std::smatch match;
        EXPECT_TRUE(std::regex_search(text, match, std::regex(std::string(name) + ":\\s+(\\d+) kB"))) << name;
        return match.empty() ? 0 : std::stoull(match[1]);
    };
    return {field("VmRSS"), field("VmHWM")};
}

// Sets the peak back to the resident set now, so what follows is measured from here.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Passes every call on to the real pasteboard and counts the image reads.
class CountingPasteboard final : public platform::Pasteboard {
public:
    explicit CountingPasteboard(platform::Pasteboard& inner)
        : m_inner(inner)
    {
    }

    std::expected<std::optional<std::string>, std::string> read_text() override { return m_inner.read_text(); }
    std::expected<void, std::string> write_text(const std::string& text) override { return m_inner.write_text(text); }
    std::expected<std::optional<platform::Image>, platform::ImageReadError> read_image() override
    {
        ++m_image_reads;
        return m_inner.read_image();
    }
    std::expected<void, std::string> write_image(const platform::Image& image) override
    {
        return m_inner.write_image(image);
    }
    std::uint64_t change_count() override { return m_inner.change_count(); }
    std::expected<std::optional<std::string>, std::string> read_selection() override
    {
        return m_inner.read_selection();
    }
    std::expected<void, std::string> write_selection(const platform::SelectionContent& content) override
    {
        return m_inner.write_selection(content);
    }
    void hand_over_at_exit() override { m_inner.hand_over_at_exit(); }

    [[nodiscard]] int image_reads() const { return m_image_reads; }

private:
    platform::Pasteboard& m_inner;
    int m_image_reads = 0;
};

std::shared_ptr<db::Store> opened(std::expected<std::shared_ptr<db::Store>, db::DbError> store)
{
    EXPECT_OK(store);
    return store.value_or(nullptr);
}

class DesktopImageTest : public ::testing::Test {
protected:
    // xclip as another program copying the bytes as image/png; answers once the clipboard moved.
    Child copy_png(const std::string& bytes)
    {
        const std::uint64_t before = pasteboard->change_count();
        const std::filesystem::path file = dir.path() / "copied.png";
        std::ofstream(file, std::ios::binary) << bytes;
        Child child =
            require(Child::start(Launch{
                        .argv = {"xclip", "-selection", "clipboard", "-t", "image/png", "-i", file.string(), "-quiet"},
                        .env = {{"DISPLAY", server.display()}},
                        .log = dir.path() / "xclip.log",
                    }),
                    "xclip");
        EXPECT_TRUE(eventually([&] { return pasteboard->change_count() != before; }, start_timeout))
            << "xclip never took the clipboard";
        return child;
    }

    TempDir dir;
    XServer server = require(XServer::start(), "Xvfb");
    std::unique_ptr<X11Pasteboard> pasteboard =
        require(X11Pasteboard::create(server.display(), util::system_clock(), media::png_codec()), "the pasteboard");
    CountingPasteboard counted{*pasteboard};
    OpenWorld world;
    platform::memory::MemoryPlatform os =
        platform::memory::make_memory_platform({.data_dir = dir.path(), .clock = &world.clock});
    std::shared_ptr<db::Store> store = opened(world.open(dir.path() / "talvine.db"));
    internal::Monitor monitor{os.app, store, counted, internal::MonitorOptions{.queue_embedding = [](auto&&...) {}}};
};

TEST_F(DesktopImageTest, AHostilePngIsRefusedOnceWithoutTakingItsPixelsMemory)
{
    const std::string png = hostile_png();
    ASSERT_EQ(png.size(), 74u);
    Child copied = copy_png(png);

    reset_peak();
    const Resident idle = resident();
    for (int poll = 0; poll < 4; ++poll)
        monitor.poll();
    const Resident after = resident();
    EXPECT_EQ(counted.image_reads(), 1);
    EXPECT_LE(after.peak_kb, idle.now_kb + 32 * 1024) << "the peak grew from " << idle.now_kb << " kB";
    const auto clips = store->list_clips(10);
    ASSERT_OK(clips);
    EXPECT_THAT(*clips, IsEmpty());

    // Copied anew, it is a change: read once more, and refused again.
    Child again = copy_png(png);
    for (int poll = 0; poll < 3; ++poll)
        monitor.poll();
    EXPECT_EQ(counted.image_reads(), 2);
}

} // namespace
} // namespace talvine::clipboard
