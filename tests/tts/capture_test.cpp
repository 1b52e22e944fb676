// The selection capture on the memory pasteboard and key synthesis: the sentinel, what is put
// back afterwards, the failures, the wait on the injected clock and the monitor's pause flag.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clipboard/clipboard.h"
#include "lib.h"
#include "platform/memory/platform.h"
#include "tts/session.h"
#include "util/clock.h"

namespace talvine::tts {
namespace {

using namespace std::chrono_literals;
using platform::memory::PasteboardSource;

constexpr std::int64_t wall_ms = 1'700'000'000'123;
const std::string marker = "\u200Btalvine-tts-sentinel-1700000000123\u200B";

platform::Image tiny_image()
{
    return platform::Image{1, 1, {1, 2, 3, 255}};
}

struct CaptureCase {
    std::string name;
    std::variant<std::monostate, std::string, platform::Image> before;
    // What the frontmost application puts on the pasteboard on the copy chord; none: nothing.
    std::optional<std::string> selection;
    std::optional<std::string> failing_call;
    std::expected<std::string, std::string> result;
    // The pasteboard's text afterwards.
    std::optional<std::string> after;
};

void PrintTo(const CaptureCase& c, std::ostream* out)
{
    *out << c.name;
}

class Capture : public ::testing::TestWithParam<CaptureCase> {
protected:
    // Runs the capture, moving the manual clock on whenever the capture sleeps on it.
    std::expected<std::string, std::string> capture(const platform::AppHandle& app)
    {
        auto running = std::async(std::launch::async, [&] { return capture_selection(app); });
        while (running.wait_for(1ms) != std::future_status::ready) {
            if (clock.sleepers() > 0)
                clock.advance(10ms);
        }
        return running.get();
    }

    util::ManualClock clock{wall_ms};
    platform::memory::MemoryPlatform memory =
        platform::memory::make_memory_platform({.data_dir = std::filesystem::temp_directory_path(), .clock = &clock});
};

TEST_P(Capture, CopiesTheSelectionAroundASentinelAndPutsBackTheTextThatWasThere)
{
    const CaptureCase& c = GetParam();
    if (auto* text = std::get_if<std::string>(&c.before))
        memory.pasteboard->copy_from_other_app(*text);
    if (auto* image = std::get_if<platform::Image>(&c.before))
        memory.pasteboard->copy_from_other_app(*image);
    if (c.selection)
        memory.keys->on_copy([&] { memory.pasteboard->copy_from_other_app(*c.selection); });
    if (c.failing_call)
        memory.journal->fail(*c.failing_call, "scripted failure");

    EXPECT_EQ(capture(memory.app), c.result);
    const auto after = memory.pasteboard->read_text();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, c.after);
    // The sentinel carries the wall clock's milliseconds.
    const auto writes = memory.pasteboard->writes();
    const auto ours = std::find_if(writes.begin(), writes.end(),
                                   [](const auto& write) { return write.source == PasteboardSource::App; });
    ASSERT_NE(ours, writes.end());
    EXPECT_EQ(std::get<std::string>(ours->content), marker);
}

const std::string nothing = "nothing selected (clipboard unchanged after \u2318C)";

INSTANTIATE_TEST_SUITE_P(
    Cases, Capture,
    ::testing::Values(
        CaptureCase{"selection copied, earlier text restored", std::string("kept"), "the selection", {},
                    "the selection", "kept"},
        CaptureCase{"selection returned untrimmed", std::string("kept"), "  spaced\n", {}, "  spaced\n", "kept"},
        CaptureCase{"nothing selected, earlier text restored", std::string("kept"), {}, {},
                    std::unexpected(nothing), "kept"},
        CaptureCase{"nothing selected on an empty pasteboard leaves the sentinel", {}, {}, {},
                    std::unexpected(nothing), marker},
        CaptureCase{"an image is not restored, the copy stays", tiny_image(), "over the image", {}, "over the image",
                    "over the image"},
        CaptureCase{"unreadable pasteboard saves nothing, the copy stays", std::string("kept"), "fresh",
                    "pasteboard.read_text", "fresh", "fresh"},
        CaptureCase{"copy chord refused, earlier text restored", std::string("kept"), "unused",
                    "keys.copy_chord", std::unexpected(std::string("synth copy failed")), "kept"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

TEST_F(Capture, WaitsForTheCopyOnTheInjectedClock)
{
    memory.keys->on_copy([&] { memory.pasteboard->copy_from_other_app("late"); });
    auto running = std::async(std::launch::async, [&] { return capture_selection(memory.app); });
    ASSERT_TRUE(clock.wait_for_sleepers(1, 20s));
    clock.advance(119ms);
    EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
    clock.advance(1ms);
    EXPECT_EQ(running.get(), "late");
}

TEST_F(Capture, WithoutAPasteboardFailsAsClipboardInit)
{
    auto os = std::make_shared<platform::Platform>(*memory.app);
    os->pasteboard = nullptr;
    const auto result = capture(os);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind("clipboard init: ", 0), 0u) << result.error();
}

// Notes the monitor's pause flag at every pasteboard call the capture makes.
class WatchedPasteboard final : public platform::Pasteboard {
public:
    WatchedPasteboard(std::shared_ptr<platform::Pasteboard> inner, clipboard::PauseFlag flag)
        : m_inner(std::move(inner))
        , m_flag(std::move(flag))
    {
    }

    std::expected<std::optional<std::string>, std::string> read_text() override
    {
        note();
        return m_inner->read_text();
    }
    std::expected<void, std::string> write_text(const std::string& text) override
    {
        note();
        return m_inner->write_text(text);
    }
    std::expected<std::optional<platform::Image>, std::string> read_image() override
    {
        note();
        return m_inner->read_image();
    }
    std::expected<void, std::string> write_image(const platform::Image& image) override
    {
        note();
        return m_inner->write_image(image);
    }

    std::vector<bool> seen;

private:
    void note() { seen.push_back(m_flag->load()); }

    std::shared_ptr<platform::Pasteboard> m_inner;
    clipboard::PauseFlag m_flag;
};

TEST_F(Capture, HoldsTheClipboardMonitorsPauseFlagForTheWholeCapture)
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto state = std::make_shared<AppState>();
    state->clipboard_paused = flag;
    ASSERT_TRUE(memory.shell->state().manage(state));
    auto watched = std::make_shared<WatchedPasteboard>(memory.pasteboard, flag);
    auto os = std::make_shared<platform::Platform>(*memory.app);
    os->pasteboard = watched;
    memory.pasteboard->copy_from_other_app("kept");
    std::optional<bool> at_copy;
    memory.keys->on_copy([&] {
        at_copy = flag->load();
        memory.pasteboard->copy_from_other_app("selected");
    });

    EXPECT_EQ(capture(os), "selected");
    EXPECT_EQ(at_copy, true);
    // Read, sentinel, read of the copy, restore: all while paused, and the pause ends with it.
    EXPECT_EQ(watched->seen, std::vector<bool>(4, true));
    EXPECT_FALSE(flag->load());
    EXPECT_EQ(*memory.pasteboard->read_text(), "kept");
}

TEST_F(Capture, EndsAHeldPauseOnlyWhenNoOtherPauseStillCoversTheFlag)
{
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto state = std::make_shared<AppState>();
    state->clipboard_paused = flag;
    ASSERT_TRUE(memory.shell->state().manage(state));
    // A paste elsewhere holds the flag across the whole capture.
    const clipboard::PauseHold paste(flag);
    EXPECT_FALSE(capture(memory.app).has_value());
    EXPECT_TRUE(flag->load());
}

} // namespace
} // namespace talvine::tts
