/*
 * Loads a transducer model from a folder and runs it over audio that arrives in blocks of any
 * size. The factory reads the tokenizer, builds the model to match its vocabulary and wraps both
 * in an engine. Each push adds to a pending buffer and decodes the whole chunks in it; finish pads
 * and decodes the remainder. The stream keeps the transcript across calls, so a reset must come
 * before the next utterance.
 */
#include "stt/local.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "stt_shared/transcript.h"
#include "util/exit_hold.h"
#include "util/log.h"
#include "util/try.h"

namespace talvine::stt::local {

namespace {

constexpr std::string_view tag = "stt:transducer";

namespace asr = osprine_asr;

bool is_quiet(std::span<const float> chunk)
{
    // Negated because every comparison with NaN is false: a plain "less than" would count a NaN
    // level as sound.
    return !(stt_shared::rms(chunk) >= quiet_rms);
}

std::string system_message(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

asr::Result<std::string> read_tokenizer(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(asr::error::tokenizer("Failed to open tokenizer.model: " + system_message(errno)));
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got == 0)
            break;
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Saved first, since close may overwrite errno.
            const int error = errno;
            ::close(fd);
            return std::unexpected(asr::error::tokenizer("Failed to read tokenizer.model: " + system_message(error)));
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

asr::Result<asr::nemotron::NemotronHandle> load(const std::filesystem::path& directory)
{
    // The tokenizer comes first because the model is built with its vocabulary size.
    const auto bytes = TRY(read_tokenizer(directory / "tokenizer.model"));
    auto vocab = TRY(asr::nemotron::SentencePieceVocab::parse_sentencepiece_model(bytes));
    // Decoding runs on four threads of the runtime; the session builder gets nothing else.
    auto model = TRY(asr::model_nemotron::NemotronModel::from_pretrained(
        directory, asr::execution::ModelConfig{.intra_threads = 4, .inter_threads = 1, .builder_hook = {}},
        vocab.size()));
    asr::audio::Matrix filterbank =
        asr::audio::create_mel_filterbank(asr::audio::n_fft, asr::audio::n_mels, asr::audio::sample_rate);
    std::vector<asr::nemotron::TokenId> tags =
        model.dims().has_prompt ? vocab.lang_tag_ids() : std::vector<asr::nemotron::TokenId>{};
    return asr::nemotron::NemotronHandle::create(std::move(model), std::move(vocab), std::move(filterbank),
                                                 std::move(tags));
}

} // namespace

std::expected<std::unique_ptr<SttEngine>, std::string> factory(const std::filesystem::path& directory)
{
    const auto handle = TRY_CONTEXT(load(directory), util::str_cat("transducer load (", directory.string(), "): "));
    return std::make_unique<TransducerEngine>(handle);
}

TransducerEngine::TransducerEngine(const asr::nemotron::NemotronHandle& handle)
    : m_model(handle.model)
    , m_stream(asr::nemotron::Nemotron::from_shared(handle))
{
    util::add_to_exit_hold(m_model->lock);
}

// An engine that goes while the process exits keeps its model: the runtime may be gone already.
TransducerEngine::~TransducerEngine()
{
    // The heap copy of the pointer is never deleted, so its reference keeps the model from being
    // destroyed.
    if (!util::remove_from_exit_hold(m_model->lock))
        new std::shared_ptr<asr::nemotron::SharedModel>(std::move(m_model));
}

std::optional<std::string> TransducerEngine::push(const std::vector<float>& samples)
{
    m_pending.insert(m_pending.end(), samples.begin(), samples.end());
    bool decoded = false;
    std::size_t taken = 0;
    // With 20000 samples pending, two chunks (17920) are taken and 2080 wait for the next push.
    while (m_pending.size() - taken >= chunk_samples) {
        const std::span<const float> chunk(m_pending.data() + taken, chunk_samples);
        taken += chunk_samples;
        const bool quiet = is_quiet(chunk);
        if (quiet && m_prev_silent)
            continue;
        // Set before decoding, so a quiet chunk that fails still starts the run and the next quiet
        // one is skipped.
        m_prev_silent = quiet;
        const auto text = m_stream.transcribe_chunk(chunk);
        if (!text) {
            util::log_err(tag, util::str_cat("chunk: ", text.error().display()));
            // A failed chunk is not retried: its samples already count as taken.
            continue;
        }
        decoded = true;
    }
    // Erased once, after the loop, because each chunk is a view into this buffer.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!decoded)
        return std::nullopt;
    return m_stream.get_transcript();
}

std::string TransducerEngine::finish()
{
    // Push leaves less than one chunk, so the resize only ever adds zeros: 2080 samples gain 6880.
    // This tail is decoded even when quiet.
    if (!m_pending.empty()) {
        std::vector<float> last = std::move(m_pending);
        m_pending.clear();
        last.resize(chunk_samples, 0.0f);
        if (const auto text = m_stream.transcribe_chunk(last); !text)
            util::log_err(tag, util::str_cat("flush: ", text.error().display()));
    }
    return stt_shared::ensure_terminal(m_stream.get_transcript());
}

void TransducerEngine::reset()
{
    m_stream.reset();
    m_pending.clear();
    // Otherwise a quiet opening chunk would be skipped as part of the previous utterance's
    // silence.
    m_prev_silent = false;
}

} // namespace talvine::stt::local
