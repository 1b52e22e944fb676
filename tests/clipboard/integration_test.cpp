// The monitor as the program starts it, with the real encrypted store and the real embedder on the
// tiny generated model: copies land in the history, a card number does not, and the text clip is
// found by meaning.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "clipboard/clipboard.h"
#include "platform/events.h"
#include "platform/memory/platform.h"
#include "search/search.h"
#include "support/expected.h"
#include "tests/embed/embed_fixture.h"

namespace talvine::clipboard {
namespace {

using namespace test;
using Json = nlohmann::ordered_json;

std::size_t count_events(const platform::memory::MemoryShell& shell, std::string_view name)
{
    std::size_t count = 0;
    for (const auto& emitted : shell.emitted())
        count += emitted.event == name ? 1 : 0;
    return count;
}

TEST(Integration, CopiesLandEncryptedEmbeddedAndSearchable)
{
    in_fresh_process([] {
        install_model(Globals::get().provider_dir());
        TempDir data;
        // The real clock: the monitor polls every 500 ms of wall time.
        auto os = platform::memory::make_memory_platform({.data_dir = data.path()});
        TempStore store;
        const PauseFlag paused = spawn(os.app, store.shared());
        EXPECT_FALSE(paused->load());

        const auto clips = [&] { return store->list_clips(10).value_or(std::vector<db::Clip>{}); };

        os.pasteboard->copy_from_other_app(std::string("the quick brown fox"));
        ASSERT_TRUE(eventually([&] { return clips().size() == 1; }));
        os.pasteboard->copy_from_other_app(std::string("hello world"));
        ASSERT_TRUE(eventually([&] { return clips().size() == 2; }));

        platform::Image image{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 0x80)};
        os.pasteboard->copy_from_other_app(image);
        ASSERT_TRUE(eventually([&] { return clips().size() == 3; }));

        os.pasteboard->copy_from_other_app(std::string("4111 1111 1111 1111"));
        ASSERT_TRUE(eventually([&] { return count_events(*os.shell, platform::events::clipboard_blocked) == 1; }));
        EXPECT_EQ(clips().size(), 3u);
        EXPECT_EQ(count_events(*os.shell, platform::events::clipboard_new), 3u);
        for (const auto& emitted : os.shell->emitted()) {
            if (emitted.event == platform::events::clipboard_blocked) {
                EXPECT_EQ(emitted.payload, (Json{{"reason", "credit-card"}, {"char_count", 19}}));
            }
        }

        std::string fox, hello, picture;
        for (const db::Clip& clip : clips()) {
            if (clip.kind == "image")
                picture = clip.id;
            else
                (clip.text == "hello world" ? hello : fox) = clip.id;
        }
        ASSERT_FALSE(picture.empty());
        ASSERT_TRUE(eventually([&] { return store.vectors(db::RowKind::Clip).size() == 2; }));
        EXPECT_EQ(store.vector_of(db::RowKind::Clip, fox),
                  expected_embedding({tok_cls, tok_the, tok_quick, tok_brown, tok_fox, tok_sep}));
        EXPECT_TRUE(store.vector_of(db::RowKind::Clip, picture).empty()) << "an image clip was embedded";

        const auto found = search::semantic_search(*store, "Quick Fox", std::nullopt);
        ASSERT_OK(found);
        ASSERT_EQ(found->size(), 2u);
        EXPECT_EQ(found->front().id, fox);
        EXPECT_EQ(found->back().id, hello);
        EXPECT_GT(found->front().score, found->back().score);
    });
}

} // namespace
} // namespace talvine::clipboard
