// The feature stage: 16 kHz mono samples to the log-mel matrix the streaming encoder reads
// (128 bands per 10 ms frame). The numbers are part of the model's contract, so every step is
// spelled out operation by operation in audio.cpp, which is compiled without fused multiply-adds.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "osprine_asr/array.h"
#include "osprine_asr/error.h"

struct kiss_fftr_state;

namespace osprine_asr::audio {

// Two-dimensional, [rows, columns].
using Matrix = Array<float>;

// The recogniser's fixed parameters.
inline constexpr std::size_t sample_rate = 16000;
inline constexpr float preemphasis = 0.97f;
inline constexpr std::size_t n_fft = 512;
inline constexpr std::size_t hop_length = 160;
inline constexpr std::size_t win_length = 400;
inline constexpr std::size_t n_mels = 128;

// A forward real FFT (KissFFT) of one even length. Its scratch space lives in the plan, so one
// plan serves one thread at a time.
class FftPlan {
public:
    // "FFT failed: …" (kind Audio) unless the length is even and positive.
    [[nodiscard]] static Result<FftPlan> forward(std::size_t length);

    [[nodiscard]] std::size_t length() const { return m_length; }

    // Unnormalised X[k] = Σ frame[n]·e^(−2πikn/length) for k = 0 … length/2. frame holds length
    // samples and bins length/2 + 1 values.
    void transform(std::span<const float> frame, std::span<std::complex<float>> bins);

private:
    struct Free {
        void operator()(kiss_fftr_state* state) const;
    };

    FftPlan(std::unique_ptr<kiss_fftr_state, Free> state, std::size_t length)
        : m_state(std::move(state))
        , m_length(length)
    {
    }

    std::unique_ptr<kiss_fftr_state, Free> m_state;
    std::size_t m_length;
};

// y[0] = x[0], y[i] = x[i] − c·x[i−1].
[[nodiscard]] std::vector<float> apply_preemphasis(std::span<const float> samples, float coefficient);

// The power spectrogram [n_fft/2 + 1, frames] of the zero-padded samples, one symmetric Hann
// window of win_length at the start of each n_fft frame, hop_length apart. A new plan per call.
[[nodiscard]] Result<Matrix> stft(std::span<const float> samples, std::size_t n_fft, std::size_t hop_length,
                                  std::size_t win_length);

// As stft, with the caller's plan, which must have length n_fft. A hop of 0, or a window longer
// than the frame, is an Audio error.
[[nodiscard]] Result<Matrix> stft_with_plan(std::span<const float> samples, FftPlan& plan, std::size_t n_fft,
                                            std::size_t hop_length, std::size_t win_length);

// Slaney-scale triangles from 0 Hz to sample_rate / 2, area-normalised: [n_mels, n_fft/2 + 1].
[[nodiscard]] Matrix create_mel_filterbank(std::size_t n_fft, std::size_t n_mels, std::size_t sample_rate);

// Frames of samples with the recogniser's parameters: len/160 + 1.
[[nodiscard]] std::size_t frame_count(std::size_t samples);

// ln(filterbank × power + 2^-24) of the pre-emphasised samples with the recogniser's parameters:
// [128, frame_count], or [128, 0] for no samples. The filterbank must be [128, 257].
[[nodiscard]] Result<Matrix> log_mel_spectrogram(const Matrix& filterbank, std::span<const float> samples);

// The columns first … first + count − 1 of log_mel_spectrogram (as many as exist), computed alone:
// each frame depends only on the samples under its window.
[[nodiscard]] Result<Matrix> log_mel_frames(const Matrix& filterbank, std::span<const float> samples, std::size_t first,
                                            std::size_t count);

} // namespace osprine_asr::audio
