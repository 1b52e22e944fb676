/*
 * Turns phoneme text into the id sequence the model reads. The symbols common to both versions and
 * those of one version are merged and sorted at compile time into one table per version, which is
 * then searched by halves. The text is decoded scalar by scalar, each known symbol adds its id,
 * and a 0 is put at both ends. Symbols missing from the table are dropped and reported once per
 * call by number.
 */
#include "fendrel_tts/src/tokenizer.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "fendrel_tts/src/log.h"
#include "fendrel_tts/src/text.h"

namespace fendrel_tts::tokenizer {

namespace {

using Symbol = std::pair<char32_t, std::int16_t>;

// Symbols of both tables; a symbol has the same id in each.
constexpr std::array<Symbol, 105> shared_symbols = {{
    {U';', 1},        {U':', 2},        {U',', 3},        {U'.', 4},        {U'!', 5},        {U'?', 6},
    {U'\u2014', 9},   {U'\u2026', 10},  {U'"', 11},       {U'(', 12},       {U')', 13},       {U'\u201C', 14},
    {U'\u201D', 15},  {U' ', 16},       {U'\u0303', 17},  {U'\u02A3', 18},  {U'\u02A5', 19},  {U'\u02A6', 20},
    {U'\u02A8', 21},  {U'\u1D5D', 22},  {U'A', 24},       {U'I', 25},       {U'O', 31},       {U'Q', 33},
    {U'S', 35},       {U'T', 36},       {U'W', 39},       {U'Y', 41},       {U'\u1D4A', 42},  {U'a', 43},
    {U'b', 44},       {U'c', 45},       {U'd', 46},       {U'e', 47},       {U'f', 48},       {U'h', 50},
    {U'i', 51},       {U'j', 52},       {U'k', 53},       {U'l', 54},       {U'm', 55},       {U'n', 56},
    {U'o', 57},       {U'p', 58},       {U'q', 59},       {U'r', 60},       {U's', 61},       {U't', 62},
    {U'u', 63},       {U'v', 64},       {U'w', 65},       {U'x', 66},       {U'y', 67},       {U'z', 68},
    {U'\u0251', 69},  {U'\u0250', 70},  {U'\u0252', 71},  {U'\u00E6', 72},  {U'\u03B2', 75},  {U'\u0254', 76},
    {U'\u0255', 77},  {U'\u00E7', 78},  {U'\u0256', 80},  {U'\u00F0', 81},  {U'\u02A4', 82},  {U'\u0259', 83},
    {U'\u025B', 86},  {U'\u025C', 87},  {U'\u025F', 90},  {U'\u0261', 92},  {U'\u0268', 101}, {U'\u026A', 102},
    {U'\u029D', 103}, {U'\u026F', 110}, {U'\u0270', 111}, {U'\u014B', 112}, {U'\u0273', 113}, {U'\u0272', 114},
    {U'\u0274', 115}, {U'\u00F8', 116}, {U'\u0278', 118}, {U'\u03B8', 119}, {U'\u0153', 120}, {U'\u0279', 123},
    {U'\u027E', 125}, {U'\u0281', 128}, {U'\u027D', 129}, {U'\u0282', 130}, {U'\u0283', 131}, {U'\u0288', 132},
    {U'\u02A7', 133}, {U'\u028A', 135}, {U'\u028B', 136}, {U'\u028C', 138}, {U'\u0263', 139}, {U'\u03C7', 142},
    {U'\u028E', 143}, {U'\u0292', 147}, {U'\u0294', 148}, {U'\u02C8', 156}, {U'\u02CC', 157}, {U'\u02D0', 158},
    {U'\u02B0', 162}, {U'\u02B2', 164}, {U'\u1D7B', 177},
}};

// clang-format off
constexpr std::array<Symbol, 9> v10_symbols = {{
    {U'\uAB67', 23}, {U'\u025A', 85}, {U'\u0265', 99}, {U'\u027B', 126}, {U'\u0264', 140},
    {U'\u2193', 169}, {U'\u2192', 171}, {U'\u2197', 172}, {U'\u2198', 173},
}};
// clang-format on

constexpr std::array<Symbol, 66> v11_symbols = {{
    {U'/', 7},        {U'\u3113', 23},  {U'\u3105', 30},  {U'\u3106', 32},  {U'R', 34},       {U'\u3107', 37},
    {U'\u3108', 38},  {U'\u3109', 40},  {U'\u310A', 49},  {U'\u310B', 73},  {U'\u310C', 74},  {U'\u310D', 79},
    {U'\u310E', 84},  {U'\u3126', 85},  {U'\u310F', 88},  {U'\u3110', 89},  {U'\u3111', 91},  {U'\u3112', 93},
    {U'\u3114', 94},  {U'\u3115', 95},  {U'\u3117', 96},  {U'\u3118', 97},  {U'\u3119', 98},  {U'\u6708', 99},
    {U'\u311A', 100}, {U'\u311B', 104}, {U'\u311D', 105}, {U'\u311E', 106}, {U'\u311F', 107}, {U'\u3120', 108},
    {U'\u3121', 109}, {U'\u3122', 117}, {U'\u3123', 121}, {U'\u3124', 122}, {U'\u3125', 124}, {U'\u3116', 126},
    {U'\u3127', 127}, {U'\u3128', 134}, {U'\u3129', 137}, {U'\u311C', 140}, {U'\u312D', 141}, {U'\u5341', 144},
    {U'\u538B', 145}, {U'\u8A00', 146}, {U'\u9633', 149}, {U'\u8981', 150}, {U'\u9634', 151}, {U'\u5E94', 152},
    {U'\u7528', 153}, {U'\u53C8', 154}, {U'\u4E2D', 155}, {U'\u7A75', 159}, {U'\u5916', 160}, {U'\u4E07', 161},
    {U'\u738B', 163}, {U'\u4E3A', 165}, {U'\u6587', 166}, {U'\u74EE', 167}, {U'\u6211', 168}, {U'3', 169},
    {U'5', 170},      {U'1', 171},      {U'2', 172},      {U'4', 173},      {U'\u5143', 175}, {U'\u4E91', 176},
}};

// Joins the shared symbols with one version's own and sorts them at compile time, so lookups need
// no setup at run time. The table size follows from the two array sizes, so a symbol added to
// either list needs its declared count raised as well.
template <std::size_t Extra>
constexpr auto sorted_table(const std::array<Symbol, Extra>& extra)
{
    std::array<Symbol, shared_symbols.size() + Extra> table{};
    std::copy(shared_symbols.begin(), shared_symbols.end(), table.begin());
    std::copy(extra.begin(), extra.end(), table.begin() + shared_symbols.size());
    // Pairs are ordered by symbol first, which is the order the binary search in find depends on.
    std::sort(table.begin(), table.end());
    return table;
}

// 105 shared and 9 own symbols make 114 entries.
constexpr auto vocab_v10 = sorted_table(v10_symbols);
// 105 shared and 66 own symbols make 171 entries. The same id can stand for different symbols in
// the two tables: 169 is U+2193 in V10 and the digit 3 here, so ids must go to a model of the
// version they were made for.
constexpr auto vocab_v11 = sorted_table(v11_symbols);

// The comparison looks at the symbol alone, so the 0 in the search key has no effect on the
// result. lower_bound gives the first entry not below the symbol, which may be the end or a
// different, larger symbol; both mean that the table lacks it.
template <std::size_t N>
std::optional<std::int64_t> find(const std::array<Symbol, N>& table, char32_t symbol)
{
    const auto found = std::lower_bound(table.begin(), table.end(), Symbol{symbol, 0},
                                        [](const Symbol& a, const Symbol& b) { return a.first < b.first; });
    if (found == table.end() || found->first != symbol)
        return std::nullopt;
    // The stored 16-bit id is widened to the 64-bit type that the model's input tensor takes.
    return found->second;
}

} // namespace

std::optional<std::int64_t> token_id(char32_t symbol, Vocab vocab)
{
    switch (vocab) {
    case Vocab::V10:
        return find(vocab_v10, symbol);
    case Vocab::V11:
        return find(vocab_v11, symbol);
    }
    // Both enum values return above; a value outside the enum finds nothing.
    return std::nullopt;
}

std::vector<std::int64_t> get_token_ids(std::string_view phonemes, Vocab vocab)
{
    std::vector<std::int64_t> ids;
    // One id per byte is the most the text can give, and the two zeros add 2, so the vector never
    // grows in the loop.
    ids.reserve(phonemes.size() + 2);
    // No symbol in the tables has id 0, so it appears at the two ends only. Both zeros count
    // towards the length by which run_pieces cuts pieces and picks style rows.
    ids.push_back(0);
    std::size_t unknown = 0;
    for (std::size_t at = 0; at < phonemes.size();) {
        // Malformed bytes decode to U+FFFD, which neither table holds, so they are counted as
        // unknown and do not end the loop.
        const internal::Scalar next = internal::scalar_at(phonemes, at);
        at = next.end;
        if (const auto id = token_id(next.value, vocab))
            ids.push_back(*id);
        else
            ++unknown;
    }
    // Added even when nothing was known: empty text gives the two ids 0, 0.
    ids.push_back(0);
    // The total takes the two zeros off and adds the skipped characters back. For "a~b" the ids
    // are 0, 43, 44, 0, so 4 - 2 + 1 = 3 and the message says 1 of 3. This holds only after the
    // closing 0 has been added.
    if (unknown > 0)
        internal::log(LogLevel::Warning, "fendrel_tts::tokenizer",
                      "Unknown phones skipped: " + std::to_string(unknown) + " of " +
                          std::to_string(ids.size() - 2 + unknown) + " characters.");
    return ids;
}

} // namespace fendrel_tts::tokenizer
