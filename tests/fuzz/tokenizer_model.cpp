// The recogniser's tokenizer.model: the SentencePiece vocabulary reader, then every way the
// recogniser reads the vocabulary, ids past its end included.
#include "osprine_asr/vocab.h"

#include <vector>

#include "fuzz.h"

int fuzz_one(const std::uint8_t* data, std::size_t size)
{
    using osprine_asr::nemotron::SentencePieceVocab;
    const auto vocab = SentencePieceVocab::parse_sentencepiece_model(talvine::fuzz::as_text(data, size));
    if (!vocab)
        return 0;
    (void)vocab->pieces();
    (void)vocab->lang_tag_ids();
    std::vector<osprine_asr::nemotron::TokenId> ids;
    for (std::size_t id = 0; id <= vocab->size(); ++id) {
        ids.push_back(id);
        (void)vocab->piece_text(id);
        (void)osprine_asr::nemotron::trim_leading_white_space(vocab->piece(id));
    }
    (void)vocab->decode(ids);
    return 0;
}
