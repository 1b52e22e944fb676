/*
 * Looks up a character's pinyin by binary search in a built-in table. The first call to any of the
 * functions loads the table, and later calls share that one copy. A search finds the character's
 * position among the code points, and the index at the same position selects a syllable from a
 * shared list.
 */
#include "fendrel_tts/src/zh/pinyin_table.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fendrel_tts/src/data.h"

namespace fendrel_tts::zh {

namespace {

// Entry i of code_points (4 bytes) belongs to entry i of indices (2 bytes).
struct Table {
    std::vector<std::string_view> syllables;
    std::span<const unsigned char> code_points;
    std::span<const unsigned char> indices;
    std::size_t count = 0;
};

// A damaged table reads as an empty one: no character has a reading, and nothing reads out of bounds.
const Table& table()
{
    static const Table loaded = [] {
        data::Reader reader(data::pinyin());
        Table table;
        if (!reader.magic("FPNY") || reader.number<std::uint32_t>() != 1)
            return Table{};
        table.syllables = reader.texts();
        table.count = reader.number<std::uint32_t>();
        table.code_points = reader.records(table.count, 4);
        table.indices = reader.records(table.count, 2);
        // Checked after the last read, so a table that ends early is dropped whole.
        if (!reader.ok())
            return Table{};
        return table;
    }();
    return loaded;
}

} // namespace

// Relies on code points in ascending order.
std::optional<std::string_view> reading(char32_t character)
{
    const Table& t = table();
    std::size_t low = 0;
    std::size_t high = t.count;
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        const auto at = data::load_at<std::uint32_t>(t.code_points, mid * 4);
        if (at < character) {
            low = mid + 1;
        } else if (at > character) {
            high = mid;
        } else {
            const auto index = data::load_at<std::uint16_t>(t.indices, mid * 2);
            if (index >= t.syllables.size())
                return std::nullopt;
            return t.syllables[index];
        }
    }
    return std::nullopt;
}

std::size_t reading_count()
{
    return table().syllables.size();
}

// An index at or past reading_count() throws std::out_of_range.
std::string_view reading_at(std::size_t index)
{
    return table().syllables.at(index);
}

std::size_t character_count()
{
    return table().count;
}

} // namespace fendrel_tts::zh
