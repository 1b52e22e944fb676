// The streaming recogniser and its greedy transducer decoding.
#include "osprine_asr/nemotron.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <utility>

#include "util/try.h"

namespace osprine_asr::nemotron {

namespace {

// With fewer buffered samples than this, transcribe_chunk returns empty text before it counts any
// frames.
constexpr std::size_t min_buffer = 400;
constexpr std::size_t hop = audio::hop_length;
constexpr std::size_t new_frames = 56;
constexpr std::size_t left_context = 9;
constexpr std::size_t chunk_width = left_context + new_frames;
// The buffer is cut only beyond 135 frames, and keeps at least 67.5 of them.
constexpr std::size_t trim_threshold = 21600;
constexpr std::size_t kept_history = 10800;
// Bounds the inner loop of decode_chunk: a model that never answered blank would otherwise hold it
// on one frame for ever.
constexpr std::size_t max_symbols_per_frame = 10;
constexpr std::int64_t prompt_index_value = 101;

// The first of equal maxima wins and NaN never does; 0 when nothing beats −∞.
std::size_t arg_max(const std::vector<float>& logits)
{
    std::size_t best = 0;
    float best_value = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < logits.size(); ++i) {
        if (logits[i] > best_value) {
            best = i;
            best_value = logits[i];
        }
    }
    return best;
}

} // namespace

NemotronHandle NemotronHandle::create(model_nemotron::NemotronModel model, SentencePieceVocab vocab,
                                      audio::Matrix mel_filterbank, std::vector<TokenId> lang_tag_ids)
{
    // Copied out first, because the model is moved from in the initialiser below.
    const model_nemotron::NemotronDims dims = model.dims();
    return {
        .model = std::make_shared<SharedModel>(std::move(model)),
        .vocab = std::make_shared<const SentencePieceVocab>(std::move(vocab)),
        .mel_filterbank = std::make_shared<const audio::Matrix>(std::move(mel_filterbank)),
        .lang_tag_ids = std::make_shared<const std::vector<TokenId>>(std::move(lang_tag_ids)),
        .dims = dims,
    };
}

// Streams made from one handle share the model, vocabulary, filterbank and tag list, while caches,
// states and audio belong to each stream. m_dims must be set before reset, which sizes the caches
// and states from it.
Nemotron::Nemotron(const NemotronHandle& handle)
    : m_model(handle.model)
    , m_vocab(handle.vocab)
    , m_mel_filterbank(handle.mel_filterbank)
    , m_lang_tag_ids(handle.lang_tag_ids)
    , m_dims(handle.dims)
{
    if (m_dims.has_prompt)
        m_prompt_index = prompt_index_value;
    reset();
}

Nemotron Nemotron::from_shared(const NemotronHandle& handle)
{
    return Nemotron(handle);
}

Array<float> Nemotron::zero_state() const
{
    return Array<float>::zeros(m_dims.state_shape());
}

void Nemotron::reset()
{
    m_cache = model_nemotron::NemotronEncoderCache::with_dims(m_dims.num_layers, m_dims.channel_cache_len,
                                                              m_dims.d_model, m_dims.time_cache_len);
    m_audio_buffer.clear();
    m_tokens.clear();
    m_state_1 = zero_state();
    m_state_2 = zero_state();
    // Decoding starts as if blank had been the previous token. The id is cut to INT32_MAX because
    // run_decoder takes a 32-bit token.
    m_last_token = static_cast<std::int32_t>(std::min<std::size_t>(m_dims.blank_id, INT32_MAX));
    m_samples_processed = 0;
    m_chunks_processed = 0;
}

Result<audio::Matrix> Nemotron::compute_mel_spectrogram(const audio::Matrix& filterbank, std::span<const float> samples)
{
    return audio::log_mel_spectrogram(filterbank, samples);
}

// The first frame of the next chunk: 9 frames of left context before the new ones, fewer where
// the buffer holds fewer, none before the first step.
std::size_t Nemotron::context_start(std::size_t first_new_frame) const
{
    if (m_chunks_processed == 0)
        return first_new_frame;
    // The min keeps the unsigned subtraction from wrapping: frame 56 gives 47, and frame 5 gives
    // 0.
    return first_new_frame - std::min(first_new_frame, left_context);
}

// [1, 128, 65] from the features of frames context_start … first_new_frame + 55: the context
// right-aligned against column 9, zeros before it, then the 56 new frames.
Array<float> Nemotron::chunk_of(const audio::Matrix& mel, std::size_t context_frames) const
{
    const std::size_t bands = mel.dim(0);
    const std::size_t frames = mel.dim(1);
    Array<float> chunk = Array<float>::zeros({1, bands, chunk_width});
    // Needs context_frames of at most 9 and a mel of context_frames + 56 frames. With 5 context
    // frames the data starts at column 4 and columns 0 to 3 stay zero; with none it starts at
    // column 9.
    const std::size_t first_column = left_context - context_frames;
    const float* in = mel.data().data();
    float* out = chunk.data().data();
    for (std::size_t band = 0; band < bands; ++band) {
        for (std::size_t frame = 0, column = first_column; column < chunk_width; ++frame, ++column)
            out[band * chunk_width + column] = in[band * frames + frame];
    }
    return chunk;
}

Result<std::string> Nemotron::transcribe_chunk(std::span<const float> samples)
{
    // Samples are kept even when no step follows, so callers send each one once. A call runs at
    // most one step, and audio beyond it waits in the buffer for later calls.
    m_audio_buffer.insert(m_audio_buffer.end(), samples.begin(), samples.end());
    if (m_audio_buffer.size() < min_buffer)
        return std::string();
    // Only the frames of the chunk are computed: they are those of the whole buffer's features.
    const std::size_t frames = audio::frame_count(m_audio_buffer.size());
    const std::size_t first_new_frame = m_samples_processed / hop;
    // The first test guards the subtraction in the second, which would wrap when the processed
    // position lies beyond the buffered frames.
    if (frames < first_new_frame || frames - first_new_frame < new_frames)
        return std::string();
    const std::size_t first = context_start(first_new_frame);
    // For first_new_frame 112 this asks for 65 frames, 103 to 167. On the first step it asks for
    // just the 56 new ones.
    const Array<float> mel =
        TRY(audio::log_mel_frames(*m_mel_filterbank, m_audio_buffer, first, first_new_frame + new_frames - first));
    const Array<float> chunk = chunk_of(mel, first_new_frame - first);

    // The lambda limits the lock to the encoder run. decode_chunk takes the same lock itself, so
    // it must be free again by then.
    model_nemotron::EncoderStep step = TRY([&] {
        const std::lock_guard lock(m_model->lock);
        return m_model->model.run_encoder(chunk, static_cast<std::int64_t>(chunk_width), m_cache,
                                          m_prompt_index.has_value(), m_prompt_index.value_or(0));
    }());
    m_cache = std::move(step.next_cache);

    const std::vector<TokenId> decoded = TRY(decode_chunk(step.encoded, step.encoded_len));
    m_tokens.insert(m_tokens.end(), decoded.begin(), decoded.end());
    m_samples_processed += samples_per_step;
    m_chunks_processed += 1;
    trim_buffer();

    // The return value covers this step's tokens only; get_transcript decodes the whole list at
    // once. Language tags stay in m_tokens and are filtered out in both places.
    std::string text;
    for (const TokenId id : decoded) {
        if (is_text(id))
            text += m_vocab->piece_text(id);
    }
    return text;
}

// The frame grid restarts at the new buffer start, so samples_processed may point a little past
// the end of the buffer afterwards; the next call waits for the frames it needs.
void Nemotron::trim_buffer()
{
    if (m_audio_buffer.size() <= trim_threshold)
        return;
    // Samples not yet processed are never dropped. With 24,000 buffered and 20,000 processed,
    // 13,200 go, leaving 10,800 buffered and 6,800 processed; with only 5,000 processed, just
    // those 5,000 go.
    const std::size_t drop = std::min(m_samples_processed, m_audio_buffer.size() - kept_history);
    m_audio_buffer.erase(m_audio_buffer.begin(), m_audio_buffer.begin() + static_cast<std::ptrdiff_t>(drop));
    m_samples_processed -= drop;
}

Result<std::vector<TokenId>> Nemotron::decode_chunk(const Array<float>& encoded, std::int64_t encoded_len)
{
    if (encoded.shape().size() != 3)
        return std::unexpected(error::model("Failed to reshape frame: the encoded frames have shape " +
                                            internal::shape_text(encoded.shape()) + ", not [1, D, T]"));
    const std::size_t batch = encoded.dim(0);
    const std::size_t depth = encoded.dim(1);
    const std::size_t time = encoded.dim(2);
    const std::size_t available = batch == 0 ? 0 : time;
    // The sign is tested before the cast, as a negative length would become a huge count. The min
    // keeps a length larger than the output from reading past its end.
    const std::size_t frames = encoded_len <= 0 ? 0 : std::min(static_cast<std::size_t>(encoded_len), available);

    std::vector<TokenId> found;
    // Held for the whole chunk, so other streams sharing the model wait until all its frames are
    // decoded.
    const std::lock_guard lock(m_model->lock);
    for (std::size_t t = 0; t < frames; ++t) {
        std::vector<float> values(depth);
        // Gathers one time step from row-major [1, D, T] data, where neighbouring depths lie time
        // values apart: with 7 steps, depth 2 at step 3 is element 17.
        for (std::size_t d = 0; d < depth; ++d)
            values[d] = encoded.data()[d * time + t];
        auto frame = Array<float>::from_shape({1, depth, 1}, std::move(values));
        if (!frame)
            return std::unexpected(error::model("Failed to reshape frame: " + frame.error()));
        for (std::size_t symbol = 0; symbol < max_symbols_per_frame; ++symbol) {
            model_nemotron::DecoderStep step =
                TRY(m_model->model.run_decoder(*frame, m_last_token, m_state_1, m_state_2));
            const std::size_t token = arg_max(step.logits);
            // Blank ends the frame without touching the token or the states, so the next frame
            // continues from the last token emitted. Both advance only with a real token.
            if (token == m_dims.blank_id)
                break;
            if (token > static_cast<std::size_t>(INT32_MAX))
                return std::unexpected(
                    error::model("the joint answered token " + std::to_string(token) + ", beyond a 32-bit id"));
            found.push_back(token);
            m_last_token = static_cast<std::int32_t>(token);
            m_state_1 = std::move(step.state_1);
            m_state_2 = std::move(step.state_2);
        }
    }
    return found;
}

bool Nemotron::is_lang_tag(TokenId id) const
{
    // The binary search requires the ids given to NemotronHandle::create to be in ascending order;
    // in an unsorted list tags could go unfound.
    return std::binary_search(m_lang_tag_ids->begin(), m_lang_tag_ids->end(), id);
}

bool Nemotron::is_text(TokenId id) const
{
    // Both bounds are tested because the joint's token can be any index in its logits, and the
    // vocabulary's size is not compared with vocab_size here. Ids outside either are left out of
    // the text.
    return id < m_dims.vocab_size && id < m_vocab->size() && !is_lang_tag(id);
}

std::string Nemotron::get_transcript() const
{
    std::vector<TokenId> kept;
    for (const TokenId id : m_tokens) {
        if (is_text(id))
            kept.push_back(id);
    }
    return m_vocab->decode(kept);
}

} // namespace osprine_asr::nemotron
