// The smaller memory backends where they do more than store: the chord that lets a test play the
// frontmost application, the pasteboard's record of writes, its change count and selection,
// refused shortcuts, the browser's hook, the environment and the random source.
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/memory/platform.h"
#include "support/expected.h"
#include "util/channel.h"

namespace talvine::platform::memory {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The text on the pasteboard, "<none>", or the error.
std::string text_on(Pasteboard& pasteboard)
{
    auto text = pasteboard.read_text();
    if (!text)
        return "error: " + text.error().message;
    // The read has two layers: the outer one fails with an error, the inner one is empty when
    // there is no text to give.
    return *text ? (*text)->text : "<none>";
}

TEST(MemoryKeyChords, ThePasteHookPlaysTheFrontmostAppAndAFailedChordRunsNoHook)
{
    util::ManualClock clock;
    auto memory = make_memory_platform({.data_dir = {}, .clock = &clock});
    int pastes = 0;
    // The hook stands for the application that receives the paste. Moving the clock by 3ms gives
    // writes made before and after the chord different stamps.
    memory.keys->on_paste([&] {
        ++pastes;
        clock.advance(3ms);
    });

    ASSERT_OK(memory.pasteboard->write_text("saved"));
    ASSERT_OK(memory.keys->paste_chord());
    // This chord fails before the hook runs, so the count stays at 1 and the clock stays at 3ms.
    memory.journal->fail("keys.paste_chord", "no focused app");
    EXPECT_FALSE(memory.keys->paste_chord().has_value());
    EXPECT_EQ(pastes, 1);
    memory.pasteboard->copy_from_other_app(std::string("theirs"));
    ASSERT_OK(memory.pasteboard->write_text("restored"));
    std::vector<std::string> writes;
    for (const PasteboardWrite& write : memory.pasteboard->writes()) {
        const char* source = write.source == PasteboardSource::App ? "app" : "other";
        // std::get throws if a write held an image; each write in this test is text.
        writes.push_back(std::to_string(write.at_ms) + " " + source + " " + std::get<std::string>(write.content));
    }
    // "saved" was written before the chord at 0ms, the other two after the hook's 3ms. The order
    // is that of the writes, whichever application made them.
    EXPECT_THAT(writes, ElementsAre("0 app saved", "3 other theirs", "3 app restored"));
    EXPECT_EQ(text_on(*memory.pasteboard), "restored");
}

// A chord posted while the user holds keys would reach no application as a paste.
TEST(MemoryKeyChords, WhileKeysAreHeldTheChordFailsAndRunsNoHook)
{
    auto memory = make_memory_platform({});
    int pastes = 0;
    memory.keys->on_paste([&] { ++pastes; });
    EXPECT_FALSE(memory.keys->keys_down());
    memory.keys->hold_keys(true);
    EXPECT_TRUE(memory.keys->keys_down());
    // No failure is scripted here: the held keys alone make the chord fail.
    const auto held = memory.keys->paste_chord();
    ASSERT_FALSE(held.has_value());
    EXPECT_EQ(held.error(), "keys are still held down");
    memory.keys->hold_keys(false);
    // Letting go of the keys is enough for the next chord to work. The single paste counted is
    // this one, so the refused chord was not kept for later.
    EXPECT_OK(memory.keys->paste_chord());
    EXPECT_EQ(pastes, 1);
}

TEST(MemoryPasteboard, TheChangeCountMovesWithEveryClipboardWriteAndTheSelectionNever)
{
    auto memory = make_memory_platform({});
    MemoryPasteboard& pasteboard = *memory.pasteboard;
    // The count is compared with its starting value, so the test does not depend on where counting
    // begins.
    const std::uint64_t start = pasteboard.change_count();
    ASSERT_OK(pasteboard.write_text("same"));
    // Writing the same text again still counts. With the image from the other application that
    // makes three changes, although the text changed only once.
    ASSERT_OK(pasteboard.write_text("same"));
    pasteboard.copy_from_other_app(Image{1, 1, {1, 2, 3, 255}});
    EXPECT_EQ(pasteboard.change_count(), start + 3);
    // The selection is separate from the clipboard: neither application's selection, nor a read of
    // the clipboard, may move the count.
    pasteboard.select_in_other_app("picked");
    ASSERT_OK(pasteboard.write_selection(std::string("ours")));
    (void)pasteboard.read_text();
    EXPECT_EQ(pasteboard.change_count(), start + 3);
}

// X11's rule: giving up a selection lets go of one we made, never of another application's.
TEST(MemoryPasteboard, GivingUpTheSelectionClearsOnlyOneTheApplicationMade)
{
    auto memory = make_memory_platform({});
    MemoryPasteboard& pasteboard = *memory.pasteboard;
    // value() throws if the read fails, which fails the test. An empty result means that no text
    // is selected, so it can also stand for a selected image.
    auto selected = [&] {
        return pasteboard.read_selection().value().transform([](const ClipboardText& read) { return read.text; });
    };
    EXPECT_EQ(selected(), std::nullopt);

    pasteboard.select_in_other_app("picked");
    EXPECT_EQ(selected(), "picked");
    // std::monostate gives up the selection. The other application made this one, so it must
    // survive.
    ASSERT_OK(pasteboard.write_selection(std::monostate{}));
    EXPECT_EQ(selected(), "picked");

    ASSERT_OK(pasteboard.write_selection(Image{1, 1, {1, 2, 3, 255}}));
    EXPECT_EQ(selected(), std::nullopt);
    // selected() reads as empty both for our image and for no selection at all, so the source is
    // checked here and the raw content after giving it up.
    EXPECT_EQ(pasteboard.selection_source(), PasteboardSource::App);
    ASSERT_OK(pasteboard.write_selection(std::monostate{}));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(pasteboard.selection()));

    memory.journal->fail("pasteboard.read_selection", "owner gone");
    EXPECT_FALSE(pasteboard.read_selection().has_value());
}

TEST(MemoryShortcuts, ARefusedChordFailsAloneAndNothingReachesTheHandlerForIt)
{
    auto memory = make_memory_platform({});
    const Shortcut refused{modifier::control | modifier::shift, "KeyR"};
    const Shortcut other{modifier::control | modifier::shift, "KeyS"};
    // The refusal belongs to this chord, unlike a scripted journal failure, which hits the next
    // call of its name. The other chord can therefore register right after.
    memory.shortcuts->refuse(refused, "taken by another application");

    const auto failed = memory.shortcuts->register_shortcut(refused);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "taken by another application");
    EXPECT_OK(memory.shortcuts->register_shortcut(other));
    // Pressing a chord that was never registered reports false, as there is no handler to call.
    EXPECT_FALSE(memory.shortcuts->press(refused));
    EXPECT_EQ(memory.shortcuts->registered(), std::vector<Shortcut>{other});

    std::vector<std::string> details;
    for (const JournalEntry& entry : memory.journal->entries())
        details.push_back(entry.call + " " + entry.detail);
    // A refused attempt is journalled too, but press() is not. The modifiers read shift+control
    // although the code above combines them as control | shift: the text has its own fixed order.
    EXPECT_THAT(details, ElementsAre("shortcuts.register shift+control+KeyR", "shortcuts.register shift+control+KeyS"));
}

TEST(MemoryBrowser, TheOpenHookRunsOnAThreadOfItsOwn)
{
    auto memory = make_memory_platform({});
    const auto caller = std::this_thread::get_id();
    // The hook runs on another thread, so its result comes back through a channel. The receive
    // below waits for it, for at most 30 seconds.
    auto [visited, visits] = util::channel<std::string>();
    memory.browser->on_open([caller, sender = visited](const std::string& url) {
        (void)sender.send(url + (std::this_thread::get_id() == caller ? " on the caller" : " elsewhere"));
    });
    ASSERT_OK(memory.browser->open("http://127.0.0.1:9/callback"));
    EXPECT_EQ(visits.recv_for(30s), "http://127.0.0.1:9/callback elsewhere");
    memory.journal->fail("browser.open", "no browser");
    EXPECT_FALSE(memory.browser->open("http://127.0.0.1:9/other").has_value());
    // A failed open is not listed among the opened addresses.
    EXPECT_THAT(memory.browser->opened(), ElementsAre("http://127.0.0.1:9/callback"));
}

TEST(MemoryEnvironment, ReadsTheVariablesItWasGiven)
{
    // Nothing in this test depends on time, so the system clock will do.
    auto journal = std::make_shared<Journal>(util::system_clock());
    MemoryEnvironment environment(journal, {{"TALVINE_BEARER", "token"}});
    EXPECT_EQ(environment.get("TALVINE_BEARER"), std::optional<std::string>("token"));
    // Only the variables passed in are visible. The HOME of the process running the tests must not
    // show through.
    EXPECT_EQ(environment.get("HOME"), std::nullopt);
    environment.set("HOME", "/tmp/home");
    environment.unset("TALVINE_BEARER");
    EXPECT_EQ(environment.get("HOME"), std::optional<std::string>("/tmp/home"));
    EXPECT_EQ(environment.get("TALVINE_BEARER"), std::nullopt);
}

TEST(MemorySecureRandom, FillsWithFreshBytesOrFailsAsScripted)
{
    auto memory = make_memory_platform({});
    std::array<std::byte, 32> first{};
    std::array<std::byte, 32> second{};
    ASSERT_OK(memory.random->fill(first));
    ASSERT_OK(memory.random->fill(second));
    // Two fills of 32 random bytes are equal with a chance of 1 in 2^256, so a match means that
    // the source repeats itself. The next check catches a fill that succeeds but leaves the zeros
    // in place.
    EXPECT_NE(first, second);
    EXPECT_NE(first, (std::array<std::byte, 32>{}));

    memory.journal->fail("random.fill", "no entropy");
    const auto failed = memory.random->fill(first);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "no entropy");
}

} // namespace
} // namespace talvine::platform::memory
