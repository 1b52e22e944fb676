// The selection capture on the memory pasteboard: the selected text is read as it is, nothing
// selected and a failed read are errors, and the capture sends no keys and leaves the clipboard
// (text or image) exactly as it was.
#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "platform/memory/platform.h"
#include "tts/reading/session.h"

namespace talvine::tts {
namespace {

using platform::memory::PasteboardSource;

// Checks capture_selection against a table of clipboard and selection states. Each case sets up
// the memory pasteboard, optionally makes one platform call fail, then compares the result, the
// journal of calls and the pasteboard's change count. A separate test covers a platform that has
// no pasteboard.
struct CaptureCase {
    std::string name;
    std::variant<std::monostate, std::string, platform::Image> clipboard;
    // What the user has selected in another application; none: nothing.
    std::optional<std::string> selection;
    // Journal name of the call that is made to fail, with the reason "owner gone"; none lets all
    // calls succeed.
    std::optional<std::string> failing_call;
    std::expected<std::string, std::string> result;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const CaptureCase& c, std::ostream* out)
{
    *out << c.name;
}

class Capture : public ::testing::TestWithParam<CaptureCase> {
protected:
    platform::memory::MemoryPlatform memory =
        platform::memory::make_memory_platform({.data_dir = std::filesystem::temp_directory_path()});
};

TEST_P(Capture, ReadsTheSelectionWithoutKeysAndLeavesTheClipboardAlone)
{
    const CaptureCase& c = GetParam();
    // With monostate neither branch matches, and the clipboard is left as the platform was made.
    if (auto* text = std::get_if<std::string>(&c.clipboard))
        memory.pasteboard->copy_from_other_app(*text);
    if (auto* image = std::get_if<platform::Image>(&c.clipboard))
        memory.pasteboard->copy_from_other_app(*image);
    memory.pasteboard->select_in_other_app(c.selection);
    if (c.failing_call)
        memory.journal->fail(*c.failing_call, "owner gone");
    // Taken after the setup, so that the copies made above are not mistaken for changes by the
    // capture.
    const auto changes = memory.pasteboard->change_count();

    EXPECT_EQ(capture_selection(memory.app), c.result);

    // The whole journal must be this one call, in the failing case too: no key press, no retry.
    EXPECT_EQ(memory.journal->calls(), std::vector<std::string>{"pasteboard.read_selection"});
    EXPECT_EQ(memory.pasteboard->change_count(), changes);
    const auto writes = memory.pasteboard->writes();
    // The setup's own copies may be among the writes, so only those with the App source count
    // against the capture.
    EXPECT_TRUE(std::ranges::none_of(writes, [](const auto& write) { return write.source == PasteboardSource::App; }));
    EXPECT_EQ(memory.pasteboard->selection_source(), PasteboardSource::OtherApp);
}

const platform::Image tiny_image{1, 1, {1, 2, 3, 255}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Capture,
    ::testing::Values(
        CaptureCase{"selection read", std::string("kept"), "the selection", {}, "the selection"},
        CaptureCase{"selection returned untrimmed", {}, "  spaced\n", {}, "  spaced\n"},
        CaptureCase{"an image on the clipboard stays", tiny_image, "over the image", {}, "over the image"},
        CaptureCase{"an empty selection is empty text", std::string("kept"), "", {}, ""},
        CaptureCase{"nothing selected", std::string("kept"), {}, {}, std::unexpected(std::string("nothing selected"))},
        CaptureCase{"unreadable selection", tiny_image, "lost", "pasteboard.read_selection",
                    std::unexpected(std::string("selection read failed: owner gone"))}),
    [](const auto& info) {
        // GoogleTest allows only letters, digits and underscores here: "selection read" becomes
        // "selection_read". Case names must stay distinct after this replacement.
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

// Uses the parameterised fixture through TEST_F, which works as long as the body does not call
// GetParam().
TEST_F(Capture, WithoutAPasteboardFailsAsClipboardInit)
{
    // A copy of the platform, so that clearing its pasteboard leaves the fixture's own untouched.
    auto os = std::make_shared<platform::Platform>(*memory.app);
    os->pasteboard = nullptr;
    const auto result = capture_selection(os);
    ASSERT_FALSE(result.has_value());
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(result.error().rfind("clipboard init: ", 0), 0u) << result.error();
}

} // namespace
} // namespace talvine::tts
