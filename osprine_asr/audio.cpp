// Log-mel features. Compiled with -ffp-contract=off: each product below is rounded to 32 bits
// before it is added, as the encoder's features were computed when it was trained.
#include "osprine_asr/audio.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <kiss_fftr.h>

#include "util/try.h"

namespace osprine_asr::audio {

namespace {

// 2π as a 32-bit float (0x40C90FDB).
constexpr float two_pi = 6.2831855f;
// 2^-24, added before the logarithm so that silence stays finite.
constexpr float log_guard = 5.9604645e-8f;

// The Slaney mel scale, in 64 bits. The break mel is 1000 / f_sp as computed in 64 bits, one unit
// in the last place below 15.
constexpr double f_sp = 200.0 / 3.0;
constexpr double break_hz = 1000.0;
constexpr double break_mel = 1000.0 / f_sp;
constexpr double log_step = 0.06875177742094912;

double hz_to_mel(double hz)
{
    if (hz < break_hz)
        return hz / f_sp;
    return break_mel + std::log(hz / break_hz) / log_step;
}

double mel_to_hz(double mel)
{
    if (mel < break_mel)
        return mel * f_sp;
    return std::exp((mel - break_mel) * log_step) * break_hz;
}

// min and max that ignore a NaN operand, as the weights' clamping does.
double min_ignoring_nan(double a, double b)
{
    return std::fmin(a, b);
}

double max_ignoring_nan(double a, double b)
{
    return std::fmax(a, b);
}

std::vector<float> symmetric_hann(std::size_t length)
{
    std::vector<float> window(length);
    const float denominator = static_cast<float>(length) - 1.0f;
    for (std::size_t i = 0; i < length; ++i) {
        const float angle = (static_cast<float>(i) * two_pi) / denominator;
        window[i] = 0.5f - std::cos(angle) * 0.5f;
    }
    return window;
}

} // namespace

void FftPlan::Free::operator()(kiss_fftr_state* state) const
{
    kiss_fftr_free(state);
}

Result<FftPlan> FftPlan::forward(std::size_t length)
{
    // KissFFT's real transform works on even lengths only; it would print and answer null.
    if (length == 0 || length % 2 != 0 || length > static_cast<std::size_t>(INT32_MAX))
        return std::unexpected(
            error::audio("FFT failed: a real FFT needs an even positive length, not " + std::to_string(length)));
    kiss_fftr_cfg state = kiss_fftr_alloc(static_cast<int>(length), 0, nullptr, nullptr);
    if (!state)
        return std::unexpected(error::audio("FFT failed: no memory for a plan of length " + std::to_string(length)));
    return FftPlan(std::unique_ptr<kiss_fftr_state, Free>(state), length);
}

void FftPlan::transform(std::span<const float> frame, std::span<std::complex<float>> bins)
{
    // std::complex<float> is laid out as two floats, real first, as kiss_fft_cpx is.
    kiss_fftr(m_state.get(), frame.data(), reinterpret_cast<kiss_fft_cpx*>(bins.data()));
}

namespace {

// y[i] of the pre-emphasis: the product is rounded before it is subtracted.
float emphasised(std::span<const float> x, std::size_t i, float coefficient)
{
    if (i == 0)
        return x[0];
    const float scaled = coefficient * x[i - 1];
    return x[i] - scaled;
}

// The power spectra of the frames of a signal, one at a time: the signal between n_fft/2 zeros
// on each side, the window at the start of each frame, the rest of the frame zeros. With a
// coefficient the signal is pre-emphasised as it is read, which yields the same numbers as
// pre-emphasising it first without another copy of it.
class FramePowers {
public:
    FramePowers(std::span<const float> samples, std::optional<float> emphasis, FftPlan& plan, std::size_t hop_length,
                std::size_t win_length)
        : m_samples(samples)
        , m_emphasis(emphasis)
        , m_plan(plan)
        , m_hop(hop_length)
        , m_window(symmetric_hann(win_length))
        , m_frame(plan.length())
        , m_spectrum(plan.length() / 2 + 1)
    {
    }

    [[nodiscard]] std::size_t frames() const { return (padded_length() - m_plan.length()) / m_hop + 1; }
    [[nodiscard]] std::size_t bins() const { return m_spectrum.size(); }

    // power[k] = re(X[k])² + im(X[k])² of frame t.
    void power(std::size_t t, std::span<float> power)
    {
        const std::size_t pad = m_plan.length() / 2;
        const std::size_t start = t * m_hop;
        const std::size_t take = std::min(m_window.size(), padded_length() - start);
        std::fill(m_frame.begin(), m_frame.end(), 0.0f);
        for (std::size_t i = 0; i < take; ++i) {
            const std::size_t at = start + i;
            if (at < pad || at - pad >= m_samples.size())
                continue;
            frame_value(i, at - pad);
        }
        m_plan.transform(m_frame, m_spectrum);
        for (std::size_t k = 0; k < m_spectrum.size(); ++k) {
            const float re = m_spectrum[k].real() * m_spectrum[k].real();
            const float im = m_spectrum[k].imag() * m_spectrum[k].imag();
            power[k] = re + im;
        }
    }

private:
    [[nodiscard]] std::size_t padded_length() const { return m_samples.size() + 2 * (m_plan.length() / 2); }

    void frame_value(std::size_t i, std::size_t sample)
    {
        const float value = m_emphasis ? emphasised(m_samples, sample, *m_emphasis) : m_samples[sample];
        m_frame[i] = value * m_window[i];
    }

    std::span<const float> m_samples;
    std::optional<float> m_emphasis;
    FftPlan& m_plan;
    std::size_t m_hop;
    std::vector<float> m_window;
    std::vector<float> m_frame;
    std::vector<std::complex<float>> m_spectrum;
};

Result<void> check_framing(const FftPlan& plan, std::size_t n_fft, std::size_t hop_length, std::size_t win_length)
{
    if (hop_length == 0)
        return std::unexpected(error::audio("the hop length must be at least 1 sample"));
    if (win_length > n_fft)
        return std::unexpected(error::audio("a window of " + std::to_string(win_length) +
                                            " samples does not fit a frame of " + std::to_string(n_fft)));
    if (plan.length() != n_fft)
        return std::unexpected(error::audio("FFT failed: the plan has length " + std::to_string(plan.length()) +
                                            ", the frames " + std::to_string(n_fft)));
    return {};
}

// The bins from a band's first non-zero weight to its last; the weights outside are zeros.
struct BandSupport {
    std::size_t first = 0;
    std::size_t end = 0;
};

std::vector<BandSupport> supports(const Matrix& filterbank)
{
    const std::size_t bands = filterbank.dim(0), bins = filterbank.dim(1);
    std::vector<BandSupport> out(bands);
    for (std::size_t b = 0; b < bands; ++b) {
        const float* row = filterbank.data().data() + b * bins;
        std::size_t first = 0;
        while (first < bins && row[first] == 0.0f)
            ++first;
        std::size_t end = bins;
        while (end > first && row[end - 1] == 0.0f)
            --end;
        out[b] = {first, end};
    }
    return out;
}

} // namespace

std::vector<float> apply_preemphasis(std::span<const float> samples, float coefficient)
{
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] = emphasised(samples, i, coefficient);
    return out;
}

Result<Matrix> stft(std::span<const float> samples, std::size_t n_fft, std::size_t hop_length, std::size_t win_length)
{
    FftPlan plan = TRY(FftPlan::forward(n_fft));
    return stft_with_plan(samples, plan, n_fft, hop_length, win_length);
}

Result<Matrix> stft_with_plan(std::span<const float> samples, FftPlan& plan, std::size_t n_fft, std::size_t hop_length,
                              std::size_t win_length)
{
    TRY(check_framing(plan, n_fft, hop_length, win_length));
    FramePowers powers(samples, std::nullopt, plan, hop_length, win_length);
    const std::size_t frames = powers.frames();
    Matrix power = Matrix::zeros({powers.bins(), frames});
    std::vector<float> column(powers.bins());
    for (std::size_t t = 0; t < frames; ++t) {
        powers.power(t, column);
        for (std::size_t k = 0; k < column.size(); ++k)
            power.data()[k * frames + t] = column[k];
    }
    return power;
}

Matrix create_mel_filterbank(std::size_t n_fft, std::size_t n_mels, std::size_t sample_rate)
{
    const double sr = static_cast<double>(sample_rate);
    const double mel_max = hz_to_mel(sr * 0.5);
    std::vector<double> hz(n_mels + 2);
    for (std::size_t j = 0; j < hz.size(); ++j)
        hz[j] = mel_to_hz(0.0 + ((mel_max - 0.0) * static_cast<double>(j)) / static_cast<double>(n_mels + 1));
    std::vector<double> width(n_mels + 1);
    for (std::size_t j = 0; j < width.size(); ++j)
        width[j] = hz[j + 1] - hz[j];
    const std::size_t bins = n_fft / 2 + 1;
    std::vector<double> bin_hz(bins);
    for (std::size_t i = 0; i < bins; ++i)
        bin_hz[i] = (sr * static_cast<double>(i)) / static_cast<double>(n_fft);

    Matrix weights = Matrix::zeros({n_mels, bins});
    float* out = weights.data().data();
    for (std::size_t b = 0; b < n_mels; ++b) {
        const auto scale = static_cast<float>(2.0 / (hz[b + 2] - hz[b]));
        for (std::size_t i = 0; i < bins; ++i) {
            const double lower = (bin_hz[i] - hz[b]) / width[b];
            const double upper = (hz[b + 2] - bin_hz[i]) / width[b + 1];
            const auto weight = static_cast<float>(max_ignoring_nan(0.0, min_ignoring_nan(lower, upper)));
            out[b * bins + i] = weight * scale;
        }
    }
    return weights;
}

std::size_t frame_count(std::size_t samples)
{
    return samples / hop_length + 1;
}

Result<Matrix> log_mel_spectrogram(const Matrix& filterbank, std::span<const float> samples)
{
    if (samples.empty())
        return log_mel_frames(filterbank, samples, 0, 0);
    return log_mel_frames(filterbank, samples, 0, frame_count(samples.size()));
}

Result<Matrix> log_mel_frames(const Matrix& filterbank, std::span<const float> samples, std::size_t first,
                              std::size_t count)
{
    const std::size_t bins = n_fft / 2 + 1;
    if (filterbank.shape() != std::vector<std::size_t>{n_mels, bins})
        return std::unexpected(error::audio("a filterbank of shape " + internal::shape_text(filterbank.shape()) +
                                            " does not map 257 bins to 128 bands"));
    if (samples.empty())
        return Matrix::zeros({n_mels, 0});
    const std::size_t frames = frame_count(samples.size());
    first = std::min(first, frames);
    count = std::min(count, frames - first);
    FftPlan plan = TRY(FftPlan::forward(n_fft));

    // Frame by frame: the power spectrum, then each band's sum over its bins in increasing order,
    // as the plain matrix product adds them (the zeros outside a band's triangle change no
    // finite sum), then the logarithm. Neither the emphasised signal nor the power matrix is
    // kept whole, so a long signal costs no more memory than its features.
    FramePowers powers(samples, preemphasis, plan, hop_length, win_length);
    const std::vector<BandSupport> support = supports(filterbank);
    Matrix mel = Matrix::zeros({n_mels, count});
    std::vector<float> power(bins);
    const float* weights = filterbank.data().data();
    float* out = mel.data().data();
    for (std::size_t t = 0; t < count; ++t) {
        powers.power(first + t, power);
        for (std::size_t b = 0; b < n_mels; ++b) {
            const float* row = weights + b * bins;
            float sum = 0.0f;
            for (std::size_t k = support[b].first; k < support[b].end; ++k) {
                const float term = row[k] * power[k];
                sum += term;
            }
            out[b * count + t] = std::log(sum + log_guard);
        }
    }
    return mel;
}

} // namespace osprine_asr::audio
