// The monitor on the real X11 clipboard of a fresh Xvfb, with a real store: the fixture of the
// desktop clipboard tests, the reads it makes counted, and the process's memory read from /proc.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "platform/linux/pasteboard.h"
#include "platform/memory/platform.h"
#include "tests/db/store_fixture.h"
#include "tests/e2e/desktop/servers.h"

namespace talvine::clipboard {

// Kilobytes of the process's resident set now and at its peak, from /proc/self/status.
struct Resident {
    std::uint64_t now_kb = 0;
    std::uint64_t peak_kb = 0;
};

Resident resident();
// Sets the peak back to the resident set now, so what follows is measured from here.
void reset_peak();

// Passes every call on to the real pasteboard and counts the reads.
class CountingPasteboard final : public platform::Pasteboard {
public:
    explicit CountingPasteboard(platform::Pasteboard& inner)
        : m_inner(inner)
    {
    }

    std::expected<std::optional<platform::ClipboardText>, platform::ReadError> read_text() override;
    std::expected<void, std::string> write_text(const std::string& text) override { return m_inner.write_text(text); }
    std::expected<std::optional<platform::Image>, platform::ReadError> read_image() override;
    std::expected<void, std::string> write_image(const platform::Image& image) override
    {
        return m_inner.write_image(image);
    }
    std::uint64_t change_count() override { return m_inner.change_count(); }
    std::expected<std::optional<platform::ClipboardText>, std::string> read_selection() override
    {
        return m_inner.read_selection();
    }
    std::expected<void, std::string> write_selection(const platform::SelectionContent& content) override
    {
        return m_inner.write_selection(content);
    }
    void hand_over_at_exit() override { m_inner.hand_over_at_exit(); }

    [[nodiscard]] int text_reads() const { return m_text_reads; }
    [[nodiscard]] int image_reads() const { return m_image_reads; }

private:
    platform::Pasteboard& m_inner;
    int m_text_reads = 0;
    int m_image_reads = 0;
};

class DesktopMonitorTest : public ::testing::Test {
protected:
    // Waits until the clipboard's change count has moved from before.
    void wait_for_change(std::uint64_t before);
    // xclip as another program copying the bytes as target; answers once the clipboard moved.
    platform::linux_desktop::e2e::Child xclip_copies(const std::string& target, const std::string& bytes);
    // The texts of the clips stored, newest first; none for an image.
    std::vector<std::optional<std::string>> clip_texts();
    // The payloads of the event emitted so far.
    std::vector<nlohmann::ordered_json> events(std::string_view name) const;

    test::TempDir dir;
    platform::linux_desktop::e2e::XServer server =
        platform::linux_desktop::e2e::require(platform::linux_desktop::e2e::XServer::start(), "Xvfb");
    util::Clock& clock = util::system_clock();
    std::unique_ptr<platform::linux_desktop::X11Pasteboard> pasteboard = make_pasteboard();
    CountingPasteboard counted{*pasteboard};
    test::OpenWorld world;
    platform::memory::MemoryPlatform os =
        platform::memory::make_memory_platform({.data_dir = dir.path(), .clock = &world.clock});
    std::shared_ptr<db::Store> store = open_store();
    internal::Monitor monitor{os.app, store, counted, internal::MonitorOptions{.queue_embedding = [](auto&&...) {}}};

private:
    std::unique_ptr<platform::linux_desktop::X11Pasteboard> make_pasteboard();
    std::shared_ptr<db::Store> open_store();
};

} // namespace talvine::clipboard
