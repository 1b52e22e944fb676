// The voices file reader: the varint forms, repeated names, trailing bytes, hostile files
// (truncated, huge or overflowing counts, bad markers, bad UTF-8) that must fail without crashing
// or allocating what they claim, and shapes of rows that must not take more than the file's size.
#include "voices_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "allocation_probe.h"
#include "fendrel_tts/src/voices_file.h"
#include "support/expected.h"
#include "support/temp_dir.h"

namespace fendrel_tts {
namespace {

using internal::decode_voices;
using talvine::test::VoicesWriter;

TEST(VoicesFile, DecodesPacksByName)
{
    VoicesWriter file;
    file.varint(2)
        .voice("af_heart", {{1.0f, 2.0f}, {3.0f}})
        .text("bm_lewis")
        .varint(2)
        .varint(0)
        .varint(2)
        .floats({4.0f})
        .floats({5.0f});
    const auto voices = decode_voices(file.bytes);
    ASSERT_OK(voices);
    ASSERT_EQ(voices->size(), 2u);
    const auto& heart = voices->at("af_heart");
    ASSERT_EQ(heart.row_count(), 2u);
    EXPECT_EQ(heart.style(0), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(heart.style(1), (std::vector<float>{3.0f}));
    // A row without vectors has none; of several vectors only the first is used.
    const auto& lewis = voices->at("bm_lewis");
    ASSERT_EQ(lewis.row_count(), 2u);
    EXPECT_EQ(lewis.style(0), std::nullopt);
    EXPECT_EQ(lewis.style(1), (std::vector<float>{4.0f}));
}

TEST(VoicesFile, EveryVarintFormReadsTheSame)
{
    for (const int marker : {0, 251, 252, 253}) {
        VoicesWriter file;
        file.varint(1, marker).text("af_sky").varint(1, marker).varint(1, marker).varint(2, marker).raw({0.5f, -1.5f});
        const auto voices = decode_voices(file.bytes);
        ASSERT_OK(voices) << marker;
        EXPECT_EQ(voices->at("af_sky").style(0), (std::vector<float>{0.5f, -1.5f})) << marker;
    }
}

TEST(VoicesFile, LaterEntryWinsAndTrailingBytesAreIgnored)
{
    VoicesWriter file;
    file.varint(2).voice("af_heart", {{1.0f}}).voice("af_heart", {{2.0f}, {3.0f}}).byte(0xFF).byte(0x07);
    const auto voices = decode_voices(file.bytes);
    ASSERT_OK(voices);
    EXPECT_EQ(voices->size(), 1u);
    EXPECT_EQ(voices->at("af_heart").row_count(), 2u);
}

// Rows of every shape side by side: long and short, without vectors, with several, with an empty
// first vector, runs of one-byte rows and a row of many vectors, each read back as written.
TEST(VoicesFile, EveryRowReadsAsWrittenWhateverComesBeforeIt)
{
    const std::vector<float> long_vector(300, 0.25f);
    struct Row {
        std::size_t vectors;
        std::vector<float> first;
    };
    std::vector<Row> rows = {{1, {1.0f}}, {0, {}}, {3, {2.0f, 3.0f}}, {1, long_vector}, {1, {}}};
    for (int i = 0; i < 200; ++i)
        rows.push_back({i % 3 == 0 ? 0u : 1u, {static_cast<float>(i)}});
    rows.push_back({5000, {}});
    rows.push_back({1, {7.0f}});
    rows.push_back({2, long_vector});
    rows.push_back({1, {8.0f}});

    VoicesWriter file;
    file.varint(1).text("af_heart").varint(rows.size());
    for (const Row& row : rows) {
        file.varint(row.vectors);
        for (std::size_t v = 0; v < row.vectors; ++v)
            file.floats(v == 0 ? row.first : std::vector<float>{9.0f});
    }
    const auto voices = decode_voices(file.bytes);
    ASSERT_OK(voices);
    const auto& pack = voices->at("af_heart");
    ASSERT_EQ(pack.row_count(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto expected = rows[r].vectors == 0 ? std::nullopt : std::optional(rows[r].first);
        EXPECT_EQ(pack.style(r), expected) << "row " << r;
    }
    EXPECT_EQ(pack.style(rows.size()), std::nullopt);
}

// A read goes to its row without walking the rows before it: the bytes of a large first row are
// spoiled once the file has decoded, and the rows after it still read, where a walk over the
// first row would trip over them (and cost its whole size at every read).
TEST(VoicesFile, ARowIsReachedWithoutWalkingTheRowsBeforeIt)
{
    constexpr std::size_t first_row_vectors = 100'000;
    VoicesWriter file;
    file.varint(1).text("af_heart").varint(3).varint(first_row_vectors);
    const std::size_t first_row_floats = file.bytes.size();
    for (std::size_t v = 0; v < first_row_vectors; ++v)
        file.floats({});
    file.varint(1).floats({1.0f, 2.0f}).varint(1).floats({3.0f});
    unsigned char* const bytes = file.bytes.data();
    const auto voices = decode_voices(std::move(file.bytes));
    ASSERT_OK(voices);
    // The decoded file keeps the buffer it was given.
    std::fill(bytes + first_row_floats, bytes + first_row_floats + first_row_vectors, 254);
    const auto& pack = voices->at("af_heart");
    EXPECT_EQ(pack.style(1), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(pack.style(2), (std::vector<float>{3.0f}));
}

TEST(VoicesFile, HostileFilesFailToDecode)
{
    const auto hostile = [](auto build) {
        VoicesWriter file;
        build(file);
        return file.bytes;
    };
    // clang-format off
    const std::vector<std::pair<std::string, std::vector<unsigned char>>> cases = {
        {"empty file", {}},
        {"cut inside a float", [&] { auto b = hostile([](VoicesWriter& f) { f.varint(1).voice("af_heart", {{1.0f, 2.0f}}); }); b.pop_back(); return b; }()},
        {"cut inside a name", hostile([](VoicesWriter& f) { f.varint(1).varint(8).byte('a'); })},
        {"cut inside a varint", hostile([](VoicesWriter& f) { f.byte(253).byte(1); })},
        {"fewer entries than counted", hostile([](VoicesWriter& f) { f.varint(2).voice("af_heart", {{1.0f}}); })},
        {"huge entry count", hostile([](VoicesWriter& f) { f.varint(0xFFFFFFFFFFFFFFFFull).voice("af_heart", {}); })},
        {"huge row count", hostile([](VoicesWriter& f) { f.varint(1).text("af_heart").varint(1ull << 40); })},
        {"huge vector count", hostile([](VoicesWriter& f) { f.varint(1).text("af_heart").varint(1).varint(1ull << 62); })},
        // 2^62 + 1 floats are 4 bytes once the size wraps around 64 bits.
        {"float count that overflows", hostile([](VoicesWriter& f) {
             f.varint(1).text("af_heart").varint(1).varint(1).varint((1ull << 62) + 1).byte(0).byte(0).byte(0).byte(0);
         })},
        {"huge name length", hostile([](VoicesWriter& f) { f.varint(1).varint(0xFFFFFFFFull); })},
        {"marker 254", hostile([](VoicesWriter& f) { f.byte(254); })},
        {"marker 255 in a row", hostile([](VoicesWriter& f) { f.varint(1).text("af_heart").byte(255); })},
        {"name not UTF-8", hostile([](VoicesWriter& f) { f.varint(1).text("af_\xff\xfe").varint(0); })},
    };
    // clang-format on
    for (const auto& [name, bytes] : cases) {
        const auto voices = decode_voices(bytes);
        EXPECT_FALSE(voices.has_value()) << name;
    }
    EXPECT_THAT(decode_voices(cases[5].second).error(), ::testing::HasSubstr("exceeds"));
}

// Files of 4 MiB whose decoded form once took many times their size. The model is missing, so a
// load ends with its error right after reading and decoding the voices, which is what is measured.
TEST(VoicesFile, NoShapeOfFileTakesMoreThanTwiceItsSize)
{
    constexpr std::size_t size = 4u << 20;
    const auto repeated = [&](VoicesWriter header, const VoicesWriter& unit) {
        while (header.bytes.size() + unit.bytes.size() <= size)
            header.bytes.insert(header.bytes.end(), unit.bytes.begin(), unit.bytes.end());
        return header;
    };
    const std::vector<std::pair<std::string, VoicesWriter>> cases = {
        {"rows without vectors",
         repeated(VoicesWriter{}.varint(1).text("af_heart").varint(size - 16, 252), VoicesWriter{}.varint(0))},
        {"rows of one empty vector", repeated(VoicesWriter{}.varint(1).text("af_heart").varint(size / 2 - 16, 252),
                                              VoicesWriter{}.varint(1).varint(0))},
        // Seven-digit names of no rows: nine bytes an entry.
        {"names that are no voice",
         [&] {
             const std::size_t entries = (size - 5) / 9;
             VoicesWriter file = VoicesWriter{}.varint(entries, 252);
             for (std::size_t i = 0; i < entries; ++i)
                 file.text(std::to_string(1'000'000 + i)).varint(0);
             return file;
         }()},
    };
    const talvine::test::TempDir temp("fendrel-voices");
    const std::filesystem::path missing_model = temp.path() / "absent.onnx";
    VoicesWriter{}.varint(0).save(temp.path() / "warm.bin");
    // The runtime sets itself up on its first load.
    (void)FendrelTts::create(missing_model, temp.path() / "warm.bin");
    for (const auto& [name, file] : cases) {
        file.save(temp.path() / "voices.bin");
        const std::size_t peak = talvine::test::peak_allocated_during([&] {
            const auto loaded = FendrelTts::create(missing_model, temp.path() / "voices.bin");
            EXPECT_EQ(loaded.error().kind, error::FendrelError::Kind::Ort) << name << ": " << loaded.error().text();
        });
        EXPECT_LE(peak, 2 * file.bytes.size()) << name;
    }
}

} // namespace
} // namespace fendrel_tts
