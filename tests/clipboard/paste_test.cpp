// Synthetic pastes on the memory pasteboard and key synthesis, with time driven by hand: the order
// and timing of set, chord and restore of the clipboard and the selection, each failure, and two
// pastes that overlap.
#include "clipboard/paste.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/media.h"
#include "platform/memory/platform.h"
#include "support/lasting_clock.h"
#include "support/pulse_server.h"
#include "util/log.h"

namespace talvine {
namespace {

using namespace std::chrono_literals;
using clipboard::inject_image;
using clipboard::inject_text;
using clipboard::paste_image_thread;
using clipboard::paste_text_thread;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using test::eventually;

constexpr auto patience = 30s;

std::vector<std::uint8_t> small_png()
{
    media::RgbaImage image{2, 3, std::vector<std::uint8_t>(2 * 3 * 4)};
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = static_cast<std::uint8_t>(i * 11);
    return media::encode_png(image).value();
}

std::string describe(const std::variant<std::string, platform::Image>& content)
{
    if (const auto* text = std::get_if<std::string>(&content))
        return *text;
    const auto& image = std::get<platform::Image>(content);
    return util::str_cat("image ", image.width, "x", image.height);
}

class Paste : public ::testing::Test {
protected:
    Paste()
    {
        platform::memory::MemoryOptions options;
        options.clock = &clock;
        memory = platform::memory::make_memory_platform(std::move(options));
        memory.pasteboard->copy_from_other_app(std::string("before"));
        memory.pasteboard->select_in_other_app("picked");
        // What the focused application pastes (from the clipboard, or the selection in a
        // terminal), and whether the monitor was paused then.
        memory.keys->on_paste([this] {
            pasted.push_back(describe(memory.pasteboard->writes().back().content));
            selected_at_paste.push_back(selection_now());
            paused_at_paste.push_back(paused->load());
        });
    }

    // The selection as "<none>", its text, or "image WxH".
    std::string selection_now() const
    {
        const platform::SelectionContent selected = memory.pasteboard->selection();
        if (std::holds_alternative<std::monostate>(selected))
            return "<none>";
        if (const auto* text = std::get_if<std::string>(&selected))
            return *text;
        const auto& image = std::get<platform::Image>(selected);
        return util::str_cat("image ", image.width, "x", image.height);
    }

    // The application's own pasteboard writes, as "<ms> <content>".
    std::vector<std::string> app_writes() const
    {
        std::vector<std::string> writes;
        for (const auto& write : memory.pasteboard->writes()) {
            if (write.source == platform::memory::PasteboardSource::App)
                writes.push_back(util::str_cat(write.at_ms, " ", describe(write.content)));
        }
        return writes;
    }

    // Pasteboard and key calls, as "<ms> <call>".
    std::vector<std::string> paste_calls() const
    {
        std::vector<std::string> calls;
        for (const auto& entry : memory.journal->entries()) {
            if (entry.call.starts_with("pasteboard.") || entry.call.starts_with("keys."))
                calls.push_back(util::str_cat(entry.at_ms, " ", entry.call));
        }
        return calls;
    }

    std::string pasteboard_now() const { return describe(memory.pasteboard->writes().back().content); }

    // Runs inject_text or inject_image, whose one sleep is the wait before the restore, but
    // while keys are held, when it polls for them to be let go.
    void run_inject(const std::function<void()>& paste)
    {
        std::atomic<bool> done = false;
        std::thread paster([&] {
            paste();
            done = true;
        });
        while (!done) {
            if (clock.wait_for_sleepers(1, 5ms))
                clock.advance(400ms);
        }
        paster.join();
    }

    // Takes a paste thread through its 120 ms and its 400 ms, to its end.
    void step_through(std::thread& paster)
    {
        ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
        clock.advance(120ms);
        ASSERT_TRUE(memory.journal->wait_for("keys.paste_chord", 1, patience));
        ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
        clock.advance(400ms);
        paster.join();
    }

    // Lets the pause timers of finished pastes run out; the flag must then clear.
    void drain_pause()
    {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (paused->load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the pause never ended";
                return;
            }
            clock.advance(1s);
            std::this_thread::sleep_for(2ms);
        }
    }

    void TearDown() override { drain_pause(); }

    // A pause timer thread may still be leaving it when the test ends.
    util::ManualClock& clock = test::lasting_clock();
    platform::memory::MemoryPlatform memory;
    clipboard::PauseFlag paused = std::make_shared<std::atomic<bool>>(false);
    util::LogCapture log;
    std::vector<std::string> pasted;
    std::vector<std::string> selected_at_paste;
    std::vector<bool> paused_at_paste;
};

TEST_F(Paste, TextGoesOnThePasteboardIsPastedAndThePreviousTextComesBack)
{
    std::thread paster(paste_text_thread, memory.app, std::string("hello"), paused);
    ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
    EXPECT_TRUE(paused->load());
    clock.advance(119ms);
    EXPECT_THAT(paste_calls(), IsEmpty());

    clock.advance(1ms);
    ASSERT_TRUE(memory.journal->wait_for("keys.paste_chord", 1, patience));
    ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
    clock.advance(399ms);
    EXPECT_EQ(pasteboard_now(), "hello");
    clock.advance(1ms);
    paster.join();

    EXPECT_THAT(paste_calls(),
                ElementsAre("120 pasteboard.read_text", "120 pasteboard.read_selection", "120 pasteboard.write_text",
                            "120 pasteboard.write_selection", "120 keys.paste_chord", "520 pasteboard.write_text",
                            "520 pasteboard.write_selection"));
    EXPECT_THAT(app_writes(), ElementsAre("120 hello", "520 before"));
    EXPECT_THAT(pasted, ElementsAre("hello"));
    EXPECT_THAT(selected_at_paste, ElementsAre("hello"));
    EXPECT_EQ(selection_now(), "picked");
    EXPECT_THAT(paused_at_paste, ElementsAre(true));

    // The monitor resumes 600 ms after the restore.
    ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
    EXPECT_TRUE(paused->load());
    clock.advance(599ms);
    EXPECT_TRUE(paused->load());
    clock.advance(1ms);
    EXPECT_TRUE(eventually([&] { return !paused->load(); }));
    EXPECT_THAT(log.lines(), IsEmpty());
}

// Once a paste has taken the clipboard or the selection over, the password manager that marked a
// password secret no longer clears it: that password is not put back, the rest is.
TEST_F(Paste, APasswordItsOwnerMarkedSecretIsNotPutBack)
{
    using platform::TextMark;
    struct Case {
        std::string name;
        TextMark clipboard;
        TextMark selection;
        std::string clipboard_after;
        std::string selection_after;
    };
    const std::vector<Case> cases{
        {"the clipboard's text marked secret", TextMark::Secret, TextMark::Plain, "hello", "picked"},
        {"the selection marked secret", TextMark::Plain, TextMark::Secret, "before", "<none>"},
        {"both marked secret", TextMark::Secret, TextMark::Secret, "hello", "<none>"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        memory.pasteboard->copy_from_other_app("before", c.clipboard);
        memory.pasteboard->select_in_other_app("picked", c.selection);
        std::thread paster(paste_text_thread, memory.app, std::string("hello"), paused);
        ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
        clock.advance(120ms);
        ASSERT_TRUE(memory.journal->wait_for("keys.paste_chord", i + 1, patience));
        ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
        clock.advance(400ms);
        paster.join();
        EXPECT_EQ(pasteboard_now(), c.clipboard_after);
        EXPECT_EQ(selection_now(), c.selection_after);
        // The next paste starts with no pause timer asleep.
        drain_pause();
    }
    EXPECT_THAT(pasted, ElementsAre("hello", "hello", "hello"));
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(Paste, ImageIsDecodedPastedAndThePreviousTextComesBack)
{
    std::thread paster(paste_image_thread, memory.app, small_png(), paused);
    step_through(paster);
    EXPECT_THAT(app_writes(), ElementsAre("120 image 2x3", "520 before"));
    EXPECT_THAT(pasted, ElementsAre("image 2x3"));
    // A terminal finds no text to paste in place of the image, nor the user's selection.
    EXPECT_THAT(selected_at_paste, ElementsAre("image 2x3"));
    EXPECT_EQ(selection_now(), "picked");
    EXPECT_THAT(paused_at_paste, ElementsAre(true));
    EXPECT_THAT(log.lines(), IsEmpty());
    // The pixels are the PNG's own.
    const auto writes = memory.pasteboard->writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(std::get<platform::Image>(writes[1].content).rgba, media::png_to_rgba(small_png())->pixels);
}

struct FailureCase {
    std::string name;
    std::function<void(platform::memory::MemoryPlatform&)> arrange;
    enum class What { Text, Image, BrokenPng } what;
    std::vector<std::string> errors; // console lines on standard error, without the tag
    std::string left_on_pasteboard;
    std::size_t posted; // paste chords that reached the application
    std::string left_selected = "picked";
};

TEST_F(Paste, EachFailureIsOneLineAndLosesNoMoreThanItMust)
{
    using What = FailureCase::What;
    auto fail = [](std::string call, std::string message) {
        return [=](platform::memory::MemoryPlatform& os) { os.journal->fail(call, message); };
    };
    auto select = [](std::optional<std::string> text) {
        return [=](platform::memory::MemoryPlatform& os) { os.pasteboard->select_in_other_app(text); };
    };
    // clang-format off
    const std::vector<FailureCase> cases = {
        {"unreadable pasteboard keeps nothing to restore", fail("pasteboard.read_text", "busy"), What::Text, {},
         "hello", 1},
        {"refused text write pastes nothing", fail("pasteboard.write_text", "denied"), What::Text,
         {"clipboard set failed: denied"}, "before", 0},
        {"a chord not posted puts the user's clipboard back", fail("keys.paste_chord", "no display"), What::Text,
         {"paste keystroke failed: no display; the text is in the history"}, "before", 0},
        {"keys held for good put the user's clipboard back", [](platform::memory::MemoryPlatform& os) { os.keys->hold_keys(true); },
         What::Text, {"paste keystroke failed: keys are still held down; the text is in the history"}, "before", 0},
        {"an image whose chord is not posted puts the user's clipboard back", fail("keys.paste_chord", "no display"),
         What::Image, {"paste keystroke failed: no display; the image is in the history"}, "before", 0},
        {"a chord not posted over an image leaves the text, as a paste does",
         [](platform::memory::MemoryPlatform& os) {
             os.pasteboard->copy_from_other_app(platform::Image{1, 1, {1, 2, 3, 4}});
             os.journal->fail("keys.paste_chord", "no display");
         },
         What::Text, {"paste keystroke failed: no display; the text is in the history"}, "hello", 0},
        {"an image on the pasteboard is not restored",
         [](platform::memory::MemoryPlatform& os) { os.pasteboard->copy_from_other_app(platform::Image{1, 1, {1, 2, 3, 4}}); },
         What::Text, {}, "hello", 1},
        {"refused image write pastes nothing", fail("pasteboard.write_image", "denied"), What::Image,
         {"clipboard set_image failed: denied"}, "before", 0},
        {"broken PNG leaves the pasteboard untouched", [](platform::memory::MemoryPlatform&) {}, What::BrokenPng,
         {"decode stored image failed"}, "before", 0},
        {"no selection before leaves none after", select(std::nullopt), What::Text, {}, "before", 1, "<none>"},
        {"an unreadable selection is not kept as ours", fail("pasteboard.read_selection", "owner gone"), What::Text, {},
         "before", 1, "<none>"},
        {"a refused selection write still pastes the clipboard", fail("pasteboard.write_selection", "denied"),
         What::Text, {"selection set failed: denied"}, "before", 1},
    };
    // clang-format on
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        memory.journal->clear();
        memory.keys->hold_keys(false);
        memory.pasteboard->copy_from_other_app(std::string("before"));
        memory.pasteboard->select_in_other_app("picked");
        pasted.clear();
        c.arrange(memory);
        util::LogCapture lines;
        run_inject([&] {
            switch (c.what) {
            case What::Text:
                inject_text(memory.app, "hello");
                break;
            case What::Image:
                inject_image(memory.app, small_png());
                break;
            case What::BrokenPng: {
                std::vector<std::uint8_t> broken = small_png();
                broken.resize(broken.size() / 2);
                inject_image(memory.app, broken);
                break;
            }
            }
        });
        std::vector<util::LogLine> expected;
        for (const std::string& error : c.errors)
            expected.push_back(util::LogLine{"talvine/desktop", util::Stream::Err, error});
        EXPECT_THAT(lines.lines(), ElementsAreArray(expected));
        EXPECT_EQ(pasteboard_now(), c.left_on_pasteboard);
        EXPECT_EQ(pasted.size(), c.posted);
        EXPECT_EQ(selection_now(), c.left_selected);
        if (c.what == What::BrokenPng) {
            EXPECT_EQ(memory.journal->count("pasteboard.read_text"), 0u);
        }
    }
}

TEST_F(Paste, WithoutAPasteboardNothingIsPasted)
{
    platform::Platform bare = *memory.app;
    bare.pasteboard = nullptr;
    const auto app = std::make_shared<const platform::Platform>(std::move(bare));
    inject_text(app, "hello");
    inject_image(app, small_png());
    EXPECT_THAT(
        log.lines(),
        ElementsAre(util::LogLine{"talvine/desktop", util::Stream::Err, "clipboard init failed: no pasteboard"},
                    util::LogLine{"talvine/desktop", util::Stream::Err, "clipboard init failed: no pasteboard"}));
    EXPECT_THAT(pasted, IsEmpty());
}

// Two pastes started 50 ms apart: the second waits for the first to restore, so it keeps the
// user's text, not the first paste's, and the monitor stays paused until 600 ms after the last.
TEST_F(Paste, OverlappingPastesRunOneAfterTheOtherAndRestoreTheUsersText)
{
    std::thread first(paste_text_thread, memory.app, std::string("first"), paused);
    ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
    clock.advance(50ms);
    std::thread second(paste_text_thread, memory.app, std::string("second"), paused);
    ASSERT_TRUE(clock.wait_for_sleepers(2, patience));

    clock.advance(70ms); // 120: the first pastes
    ASSERT_TRUE(memory.journal->wait_for("keys.paste_chord", 1, patience));
    ASSERT_TRUE(clock.wait_for_sleepers(2, patience));
    clock.advance(50ms); // 170: the second is ready but must wait
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1 || memory.journal->count("keys.paste_chord") == 2; }));
    // Time for a second paste that did not wait to go ahead and sleep in its turn.
    (void)clock.wait_for_sleepers(2, 100ms);
    EXPECT_EQ(memory.journal->count("keys.paste_chord"), 1u);
    EXPECT_TRUE(paused->load());
    clock.advance(350ms); // 520: the first restores, the second pastes
    ASSERT_TRUE(memory.journal->wait_for("keys.paste_chord", 2, patience));
    first.join();
    // The second's 400 ms and the first's pause timer.
    ASSERT_TRUE(clock.wait_for_sleepers(2, patience));
    EXPECT_TRUE(paused->load());
    clock.advance(400ms); // 920: the second restores
    second.join();
    ASSERT_TRUE(clock.wait_for_sleepers(2, patience));

    EXPECT_THAT(app_writes(), ElementsAre("120 first", "520 before", "520 second", "920 before"));
    EXPECT_THAT(pasted, ElementsAre("first", "second"));
    EXPECT_THAT(paused_at_paste, ElementsAre(true, true));
    EXPECT_EQ(pasteboard_now(), "before");

    clock.advance(200ms); // 1120: the first's timer ends, the second's still covers
    ASSERT_TRUE(clock.wait_for_sleepers(1, patience));
    EXPECT_TRUE(paused->load());
    clock.advance(399ms); // 1519
    EXPECT_TRUE(paused->load());
    clock.advance(1ms); // 1520
    EXPECT_TRUE(eventually([&] { return !paused->load(); }));
}

} // namespace
} // namespace talvine
