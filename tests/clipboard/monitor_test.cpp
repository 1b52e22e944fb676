// The clipboard monitor against the memory pasteboard and a real store: what a poll stores,
// announces, refuses and queues, the poll loop's timing and pause, and a pasteboard that is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "clipboard/clipboard.h"
#include "embed/embed.h"
#include "media/media.h"
#include "platform/events.h"
#include "platform/memory/platform.h"
#include "support/expected.h"
#include "tests/db/store_fixture.h"
#include "util/log.h"
#include "util/utf8.h"

namespace talvine::clipboard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using test::OpenWorld;
using test::TempDir;
using Json = nlohmann::ordered_json;

platform::Image test_image(std::uint32_t width, std::uint32_t height, std::uint8_t seed)
{
    platform::Image image{width, height, {}};
    image.rgba.resize(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < image.rgba.size(); ++i)
        image.rgba[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return image;
}

std::shared_ptr<db::Store> opened(std::expected<std::shared_ptr<db::Store>, db::DbError> store)
{
    EXPECT_OK(store);
    return store.value_or(nullptr);
}

// One monitor on the memory platform and a real store; embedding jobs are recorded, not run.
class MonitorTest : public ::testing::Test {
protected:
    internal::Monitor make_monitor(std::uint64_t max_png_bytes = 25'000'000,
                                   std::uint64_t max_text_bytes = internal::MonitorOptions{}.max_text_bytes)
    {
        internal::MonitorOptions options;
        options.queue_embedding = [this](std::shared_ptr<db::Store> store, db::RowKind kind, std::string id,
                                         std::string text) {
            EXPECT_EQ(store, m_store);
            m_queued.push_back(embed::EmbedJob{kind, std::move(id), std::move(text)});
        };
        options.max_png_bytes = max_png_bytes;
        options.max_text_bytes = max_text_bytes;
        return internal::Monitor(m_os.app, m_store, *m_os.pasteboard, std::move(options));
    }

    // Each copy a minute after the last, so the rows' times tell their order.
    void copy(std::string text)
    {
        m_world.clock.advance(std::chrono::minutes(1));
        m_os.pasteboard->copy_from_other_app(std::move(text));
    }
    void copy(platform::Image image)
    {
        m_world.clock.advance(std::chrono::minutes(1));
        m_os.pasteboard->copy_from_other_app(std::move(image));
    }

    std::vector<Json> events(std::string_view name) const
    {
        std::vector<Json> payloads;
        for (const auto& emitted : m_os.shell->emitted()) {
            if (emitted.event == name)
                payloads.push_back(emitted.payload);
        }
        return payloads;
    }

    // Oldest first.
    std::vector<db::Clip> clips()
    {
        auto listed = m_store->list_clips(100);
        EXPECT_OK(listed);
        std::vector<db::Clip> all = listed.value_or(std::vector<db::Clip>{});
        std::reverse(all.begin(), all.end());
        return all;
    }

    std::vector<std::optional<std::string>> clip_texts()
    {
        std::vector<std::optional<std::string>> texts;
        for (const db::Clip& clip : clips())
            texts.push_back(clip.text);
        return texts;
    }

    TempDir m_data;
    OpenWorld m_world;
    platform::memory::MemoryPlatform m_os =
        platform::memory::make_memory_platform({.data_dir = m_data.path(), .clock = &m_world.clock});
    std::shared_ptr<db::Store> m_store = opened(m_world.open(m_data.path() / "talvine.db"));
    std::vector<embed::EmbedJob> m_queued;
};

TEST_F(MonitorTest, NewTextIsStoredAnnouncedAndQueuedOnce)
{
    internal::Monitor monitor = make_monitor();
    copy("hello world");
    monitor.poll();
    monitor.poll();

    const std::vector<db::Clip> stored = clips();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, "text");
    EXPECT_EQ(stored[0].text, "hello world");
    EXPECT_EQ(stored[0].source_app, std::nullopt);
    EXPECT_EQ(stored[0].redacted_reason, std::nullopt);
    EXPECT_THAT(events(platform::events::clipboard_new), ElementsAre(db::to_json(stored[0])));
    ASSERT_EQ(m_queued.size(), 1u);
    EXPECT_EQ(m_queued[0].kind, db::RowKind::Clip);
    EXPECT_EQ(m_queued[0].id, stored[0].id);
    EXPECT_EQ(m_queued[0].text, "hello world");
}

TEST_F(MonitorTest, AnotherTextInBetweenMakesTheSameTextNewAgain)
{
    internal::Monitor monitor = make_monitor();
    for (const char* text : {"alpha", "alpha", "beta", "alpha", "alpha"}) {
        copy(text);
        monitor.poll();
    }
    EXPECT_THAT(clip_texts(), ElementsAre("alpha", "beta", "alpha"));
    EXPECT_EQ(events(platform::events::clipboard_new).size(), 3u);
    EXPECT_EQ(m_queued.size(), 3u);
}

TEST_F(MonitorTest, WhiteSpaceOnlyTextIsStoredAsIs)
{
    internal::Monitor monitor = make_monitor();
    copy("  \n ");
    monitor.poll();
    EXPECT_THAT(clip_texts(), ElementsAre("  \n "));
    EXPECT_THAT(events(platform::events::clipboard_blocked), IsEmpty());
    ASSERT_EQ(m_queued.size(), 1u);
    EXPECT_EQ(m_queued[0].text, "  \n ");
}

TEST_F(MonitorTest, EmptyTextIsNoClip)
{
    internal::Monitor monitor = make_monitor();
    copy("");
    monitor.poll();
    EXPECT_THAT(clips(), IsEmpty());
    EXPECT_THAT(m_os.shell->emitted(), IsEmpty());
}

struct SecretCase {
    const char* text;
    const char* reason;
    std::uint64_t char_count;
};

TEST_F(MonitorTest, SecretsAreAnnouncedOnceAndNeverStoredQueuedOrPrinted)
{
    const SecretCase cases[] = {
        {" 123456 ", "otp", 8},
        // No-break spaces: two bytes each, one character each.
        {"\u00a0123456\u00a0", "otp", 8},
        {"4111 1111 1111 1111", "credit-card", 19},
        {"AKIAIOSFODNN7EXAMPLE", "aws-key", 20},
    };
    util::LogCapture console;
    internal::Monitor monitor = make_monitor();
    std::vector<Json> expected;
    for (const SecretCase& secret : cases) {
        SCOPED_TRACE(secret.reason);
        copy(secret.text);
        monitor.poll();
        monitor.poll();
        expected.push_back(Json{{"reason", secret.reason}, {"char_count", secret.char_count}});
        EXPECT_EQ(events(platform::events::clipboard_blocked), expected);
    }
    // After another text the same secret is refused, and announced, again.
    copy("plain words");
    monitor.poll();
    copy(cases[0].text);
    monitor.poll();
    expected.push_back(expected.front());
    EXPECT_EQ(events(platform::events::clipboard_blocked), expected);

    EXPECT_THAT(clip_texts(), ElementsAre("plain words"));
    EXPECT_EQ(m_queued.size(), 1u);
    for (const SecretCase& secret : cases) {
        EXPECT_THAT(console.out() + console.err(), Not(HasSubstr(secret.text)));
        for (const Json& payload : events(platform::events::clipboard_blocked))
            EXPECT_THAT(payload.dump(), Not(HasSubstr("123456")));
    }
}

// A text no rule refuses is refused when its owner marks it secret, once while it stays.
TEST_F(MonitorTest, ATextItsOwnerMarksSecretIsRefusedAsAPasswordManagerEntry)
{
    internal::Monitor monitor = make_monitor();
    m_world.clock.advance(std::chrono::minutes(1));
    m_os.pasteboard->copy_from_other_app("plain looking words", platform::TextMark::Secret);
    monitor.poll();
    monitor.poll();
    EXPECT_EQ(events(platform::events::clipboard_blocked),
              (std::vector<Json>{Json{{"reason", "password-manager"}, {"char_count", 19}}}));
    EXPECT_THAT(clips(), IsEmpty());
    EXPECT_THAT(m_queued, IsEmpty());
}

TEST_F(MonitorTest, NewImageIsStoredWithPngAndThumbnailAndNotQueued)
{
    internal::Monitor monitor = make_monitor();
    const platform::Image image = test_image(3, 2, 11);
    copy(image);
    monitor.poll();
    monitor.poll();

    const std::vector<db::Clip> stored = clips();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].kind, "image");
    EXPECT_EQ(stored[0].text, std::nullopt);
    EXPECT_EQ(stored[0].image_width, 3);
    EXPECT_EQ(stored[0].image_height, 2);
    EXPECT_THAT(events(platform::events::clipboard_new), ElementsAre(db::to_json(stored[0])));
    EXPECT_THAT(m_queued, IsEmpty());

    auto png = m_store->get_clip_image(stored[0].id);
    ASSERT_TRUE(png && *png);
    const auto decoded = media::png_to_rgba(**png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pixels, image.rgba);
    auto thumb = m_store->get_clip_thumb(stored[0].id);
    ASSERT_TRUE(thumb && *thumb);
    const auto thumb_pixels = media::png_to_rgba(**thumb);
    ASSERT_TRUE(thumb_pixels);
    EXPECT_EQ(thumb_pixels->width, 400u);
}

TEST_F(MonitorTest, AnImageMakesTheTextBeforeItNewAgain)
{
    internal::Monitor monitor = make_monitor();
    copy("alpha");
    monitor.poll();
    copy(test_image(2, 2, 1));
    monitor.poll();
    copy("alpha");
    monitor.poll();
    // And the text makes the image before it new again.
    copy(test_image(2, 2, 1));
    monitor.poll();
    EXPECT_THAT(clip_texts(), ElementsAre("alpha", std::nullopt, "alpha", std::nullopt));
    EXPECT_EQ(events(platform::events::clipboard_new).size(), 4u);
}

TEST_F(MonitorTest, PngLimitIsInclusiveAndAnImageOverItIsSkippedForGood)
{
    const platform::Image image = test_image(16, 16, 3);
    const auto png = media::rgba_to_png(image.width, image.height, image.rgba);
    ASSERT_TRUE(png);

    {
        internal::Monitor at_limit = make_monitor(png->size());
        copy(image);
        at_limit.poll();
        EXPECT_EQ(clips().size(), 1u);
    }

    internal::Monitor over_limit = make_monitor(png->size() - 1);
    copy("alpha");
    over_limit.poll();
    copy(image);
    over_limit.poll();
    over_limit.poll();
    // The skipped image leaves the last text in place: the same text again is not new.
    copy("alpha");
    over_limit.poll();
    EXPECT_THAT(clip_texts(), ElementsAre(std::nullopt, "alpha"));
}

// The cap holds for the text as the pasteboard hands it over: bytes that are no UTF-8, repaired
// into three bytes each, can be under it as copied and over it as handed over.
TEST_F(MonitorTest, ATextOverTheCapAsHandedOverIsRefusedWithOneLineAndForgotten)
{
    constexpr std::uint64_t mib = 1 << 20;
    const auto repaired = [](std::uint64_t invalid_bytes) {
        return util::utf8::lossy(std::string(invalid_bytes, '\xff'));
    };
    struct Case {
        std::string name;
        std::uint64_t cap;
        std::string text;
        bool kept;
    };
    const std::vector<Case> cases{
        {"at the cap", mib, std::string(mib, 'a'), true},
        {"one byte over", mib, std::string(mib + 1, 'b'), false},
        {"under it as copied, over it repaired", mib, repaired(mib / 3 + 1), false},
        {"64 MiB, under it as copied, over it repaired", 64 * mib, repaired(64 * mib / 3 + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_queued.clear();
        m_os.shell->clear_emitted();
        internal::Monitor monitor = make_monitor(25'000'000, c.cap);
        copy("alpha");
        monitor.poll();
        util::LogCapture console;
        copy(c.text);
        monitor.poll();
        monitor.poll();
        // The text before it is new again after it, as after any other text.
        copy("alpha");
        monitor.poll();

        const std::size_t clips_of_case = c.kept ? 3 : 2;
        EXPECT_EQ(events(platform::events::clipboard_new).size(), clips_of_case);
        EXPECT_EQ(m_queued.size(), clips_of_case);
        EXPECT_THAT(events(platform::events::clipboard_blocked), IsEmpty());
        if (c.kept) {
            EXPECT_THAT(console.lines(), IsEmpty());
            continue;
        }
        EXPECT_THAT(console.lines(), ElementsAre(util::LogLine{
                                         "clipboard", util::Stream::Err,
                                         util::str_cat("the copied text is over ", c.cap / mib, " MiB: not kept")}));
        for (const embed::EmbedJob& job : m_queued)
            EXPECT_EQ(job.text, "alpha");
    }
}

TEST_F(MonitorTest, FailedReadsAreAnEmptyPasteboard)
{
    internal::Monitor monitor = make_monitor();
    copy(test_image(2, 2, 5));
    m_os.journal->fail("pasteboard.read_image", "no image", 1, 1);
    monitor.poll();
    EXPECT_THAT(clips(), IsEmpty());
    monitor.poll();
    EXPECT_EQ(clips().size(), 1u);

    copy("alpha");
    m_os.journal->fail("pasteboard.read_text", "no text", 1, 1);
    monitor.poll();
    EXPECT_EQ(clips().size(), 1u);
    monitor.poll();
    EXPECT_THAT(clip_texts(), ElementsAre(std::nullopt, "alpha"));
}

// What an idle poll costs: nothing is read while the change count stays, however long.
TEST_F(MonitorTest, AnUnchangedPasteboardIsNotReadAgain)
{
    internal::Monitor monitor = make_monitor();
    auto reads = [&] {
        return m_os.journal->count("pasteboard.read_text") + m_os.journal->count("pasteboard.read_image");
    };
    copy(test_image(2, 2, 5));
    monitor.poll();
    EXPECT_EQ(reads(), 2u);
    for (int i = 0; i < 5; ++i)
        monitor.poll();
    EXPECT_EQ(reads(), 2u);

    copy("alpha");
    monitor.poll();
    monitor.poll();
    EXPECT_EQ(reads(), 3u);
    // The same text copied again is a change, read once and stored no second time.
    copy("alpha");
    monitor.poll();
    EXPECT_EQ(reads(), 4u);
    EXPECT_THAT(clip_texts(), ElementsAre(std::nullopt, "alpha"));
}

// A clock whose sleep_for calls can be counted, so a test knows when the loop finished a poll.
class StepClock final : public util::Clock {
public:
    std::int64_t now_ms() override { return m_inner.now_ms(); }
    util::Nanos monotonic() override { return m_inner.monotonic(); }
    void sleep_for(util::Nanos d) override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_sleeps;
        }
        m_slept.notify_all();
        m_inner.sleep_for(d);
    }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, util::Nanos deadline,
                    const std::function<bool()>& pred) override
    {
        return m_inner.wait_until(lock, cv, deadline, pred);
    }

    // Waits until the sleeper is parked in its nth sleep_for, counting from 1.
    bool wait_for_sleep(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        if (!m_slept.wait_for(lock, std::chrono::seconds(30), [&] { return m_sleeps >= n; }))
            return false;
        lock.unlock();
        return m_inner.wait_for_sleepers(1, std::chrono::seconds(30));
    }

    // One period passes; answers when the loop has finished the poll and sleeps again.
    bool step(std::chrono::milliseconds period)
    {
        std::size_t before;
        {
            std::lock_guard lock(m_mutex);
            before = m_sleeps;
        }
        m_inner.advance(period);
        return wait_for_sleep(before + 1);
    }

    void advance(util::Nanos d) { m_inner.advance(d); }

private:
    util::ManualClock m_inner;
    std::mutex m_mutex;
    std::condition_variable m_slept;
    std::size_t m_sleeps = 0;
};

TEST(MonitorLoop, PollsEveryPeriodAndSkipsWhilePaused)
{
    StepClock clock;
    TempDir data;
    auto os = platform::memory::make_memory_platform({.data_dir = data.path(), .clock = &clock});
    OpenWorld world;
    const std::shared_ptr<db::Store> store = opened(world.open(data.path() / "talvine.db"));
    auto paused = std::make_shared<std::atomic<bool>>(false);
    std::size_t queued = 0;
    os.pasteboard->copy_from_other_app(std::string("before start"));

    std::jthread monitor([&](std::stop_token stop) {
        internal::run_until(os.app, store, paused, stop, {.queue_embedding = [&](auto&&...) { ++queued; }});
    });
    // Also on an early return: the loop sees the stop only once its sleep ends.
    struct StopOnExit {
        std::jthread& monitor;
        StepClock& clock;
        ~StopOnExit()
        {
            monitor.request_stop();
            clock.advance(internal::poll_period);
        }
    } stop_on_exit{monitor, clock};
    ASSERT_TRUE(clock.wait_for_sleep(1));
    clock.advance(internal::poll_period - std::chrono::milliseconds(1));
    EXPECT_EQ(os.journal->count("pasteboard.read_text"), 0u) << "read before the first period ended";
    ASSERT_TRUE(clock.step(std::chrono::milliseconds(1)));
    EXPECT_EQ(os.journal->count("pasteboard.read_text"), 1u);

    paused->store(true);
    os.pasteboard->copy_from_other_app(std::string("copied while paused"));
    ASSERT_TRUE(clock.step(internal::poll_period));
    ASSERT_TRUE(clock.step(internal::poll_period));
    EXPECT_EQ(os.journal->count("pasteboard.read_text"), 1u);

    paused->store(false);
    ASSERT_TRUE(clock.step(internal::poll_period));
    EXPECT_EQ(os.journal->count("pasteboard.read_text"), 2u);
    auto listed = store->list_clips(10);
    ASSERT_OK(listed);
    std::vector<std::optional<std::string>> texts;
    for (const db::Clip& clip : *listed)
        texts.push_back(clip.text);
    EXPECT_THAT(texts, ::testing::UnorderedElementsAre("before start", "copied while paused"));
    EXPECT_EQ(queued, 2u);
}

// No pasteboard: one line with the reason it could not be opened, and the monitor ends.
TEST(MonitorLoop, MissingPasteboardEndsTheMonitorWithOneLine)
{
    const struct {
        std::string reason;
        std::string line;
    } cases[] = {
        {"", "init failed: no pasteboard on this desktop"},
        {"the X server has no XFIXES extension", "init failed: the X server has no XFIXES extension"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        util::ManualClock clock;
        TempDir data;
        auto os = platform::memory::make_memory_platform({.data_dir = data.path(), .clock = &clock});
        platform::Platform bundle = *os.app;
        bundle.pasteboard = nullptr;
        bundle.pasteboard_error = c.reason;
        auto without_pasteboard = std::make_shared<const platform::Platform>(std::move(bundle));
        OpenWorld world;
        const std::shared_ptr<db::Store> store = opened(world.open(data.path() / "talvine.db"));
        util::LogCapture console;
        run(without_pasteboard, store, std::make_shared<std::atomic<bool>>(false));
        EXPECT_THAT(console.lines(), ElementsAre(util::LogLine{"clipboard", util::Stream::Err, c.line}));
    }
}

} // namespace
} // namespace talvine::clipboard
