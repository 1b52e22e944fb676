/*
 * Gives an English word its IPA. word2ipa_en asks get_cmudict for the shared dictionary, finds the
 * word's pronunciations, lets pick choose one and has ipa translate its symbol numbers; a word
 * without an entry is spelled by its letters. The symbols are converted to IPA once, while
 * loading, so later calls only join strings.
 */
#include "fendrel_tts/src/g2p/word2ipa_en.h"

#include <random>

#include "fendrel_tts/src/data.h"
#include "fendrel_tts/src/transcription/en.h"
#include "util/try.h"

namespace fendrel_tts::g2p {

namespace {

// One entry: u32 word offset, u8 word length, u8 pronunciation count, u16 zero, u32 pronunciation offset.
constexpr std::size_t entry_size = 12;

std::expected<CmuDict, G2PError> damaged(std::string_view what)
{
    return std::unexpected(G2PError{G2PError::Kind::Dictionary,
                                    "the built-in pronouncing dictionary is damaged (" + std::string(what) + ")"});
}

std::size_t pick(std::size_t count, const PronunciationChooser& choose)
{
    // The chooser is not called when there is nothing to choose. Its answer is wrapped into range:
    // 5 out of 3 gives 2. Each thread has its own random generator, so no lock is needed.
    if (count < 2)
        return 0;
    if (choose)
        return choose(count) % count;
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

} // namespace

std::optional<CmuDict::Entry> CmuDict::find(std::string_view word) const
{
    const auto entry = m_words.find(word, data::fnv1a(word));
    if (!entry)
        return std::nullopt;
    Entry found;
    std::size_t pron = data::load_at<std::uint32_t>(m_words.entries, *entry + 8);
    // Pronunciations lie end to end, each a length byte followed by that many symbols. One that
    // would run past the end stops the loop: with 2 bytes left, a length of 3 is not read. The
    // entry may therefore have fewer than its count, even none.
    for (std::size_t count = data::load_at<std::uint8_t>(m_words.entries, *entry + 5); count > 0; --count) {
        if (pron >= m_prons.size() || m_prons[pron] > m_prons.size() - pron - 1)
            break;
        found.pronunciations.push_back(m_prons.subspan(pron + 1, m_prons[pron]));
        pron += 1 + m_prons[pron];
    }
    return found;
}

std::string CmuDict::ipa(std::span<const unsigned char> pronunciation) const
{
    std::string out;
    for (const unsigned char symbol : pronunciation) {
        if (symbol < m_symbol_ipa.size())
            out += m_symbol_ipa[symbol];
    }
    return out;
}

std::expected<const CmuDict*, G2PError> get_cmudict()
{
    // A failed load is kept as well, so later calls return the same error without reading again.
    static const std::expected<CmuDict, G2PError> dict = []() -> std::expected<CmuDict, G2PError> {
        data::Reader reader(data::cmudict());
        if (!reader.magic("FCMU") || reader.number<std::uint32_t>() != 1)
            return damaged("header");
        const std::vector<std::string_view> symbols = reader.texts();
        CmuDict dict;
        dict.m_words = reader.key_table(entry_size);
        dict.m_prons = reader.bytes(reader.number<std::uint32_t>());
        if (!reader.ok() || !dict.m_words.well_formed())
            return damaged("layout");
        for (const std::string_view symbol : symbols)
            dict.m_symbol_ipa.push_back(transcription::en::arpa_to_ipa(symbol));
        return dict;
    }();
    if (!dict)
        return std::unexpected(dict.error());
    // Points into the static above, so callers may keep it but do not own it.
    return &*dict;
}

std::expected<std::string, G2PError> word2ipa_en(std::string_view word, const PronunciationChooser& choose)
{
    const CmuDict* dict = TRY(get_cmudict());
    const std::optional<CmuDict::Entry> found = dict->find(word);
    if (!found)
        return transcription::en::letters_to_ipa(word);
    // An entry without a usable pronunciation returns the word as written; this also keeps pick's
    // 0 from indexing an empty list.
    if (found->pronunciations.empty())
        return std::string(word);
    return dict->ipa(found->pronunciations[pick(found->pronunciations.size(), choose)]);
}

} // namespace fendrel_tts::g2p
