# The log-mel features of the recogniser recomputed in 64-bit floats with numpy, as the tests'
# reference: pre-emphasis 0.97, 256 zeros of padding on each side, a symmetric 400-sample Hann
# window at the start of each 512-sample frame, hop 160, the power spectrum, the area-normalised
# Slaney filterbank (128 bands, 0 to 8000 Hz) and ln(M + 2^-24).
# Usage: /usr/bin/python3 mel_reference.py SIGNAL.f32 OUT_PREFIX
#   writes OUT_PREFIX.mel (float64 [128, frames]), OUT_PREFIX.power (float64 [257, frames]) and
#   OUT_PREFIX.fbank (float64 [128, 257]), row-major.
import sys

import numpy as np

SR, N_FFT, HOP, WIN, N_MELS = 16000, 512, 160, 400, 128
COEFF = float(np.float32(0.97))
F_SP = 200.0 / 3
MIN_LOG_HZ = 1000.0
MIN_LOG_MEL = MIN_LOG_HZ / F_SP
LOG_STEP = np.log(6.4) / 27.0


def hz_to_mel(f):
    return np.where(f < MIN_LOG_HZ, f / F_SP, MIN_LOG_MEL + np.log(np.maximum(f, 1e-300) / MIN_LOG_HZ) / LOG_STEP)


def mel_to_hz(m):
    return np.where(m < MIN_LOG_MEL, m * F_SP, np.exp((m - MIN_LOG_MEL) * LOG_STEP) * MIN_LOG_HZ)


def filterbank():
    mels = np.arange(N_MELS + 2) * hz_to_mel(np.array(SR / 2.0)) / (N_MELS + 1)
    hz = mel_to_hz(mels)
    bins = np.arange(N_FFT // 2 + 1) * SR / N_FFT
    width = np.diff(hz)
    lower = (bins[None, :] - hz[:-2, None]) / width[:-1, None]
    upper = (hz[2:, None] - bins[None, :]) / width[1:, None]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    return weights * (2.0 / (hz[2:] - hz[:-2]))[:, None]


def power_spectrogram(x):
    y = x.astype(np.float64)
    if len(y) > 1:
        y[1:] = x[1:].astype(np.float64) - COEFF * x[:-1].astype(np.float64)
    padded = np.concatenate([np.zeros(N_FFT // 2), y, np.zeros(N_FFT // 2)])
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(WIN) / (WIN - 1))
    frames = (len(padded) - N_FFT) // HOP + 1
    power = np.zeros((N_FFT // 2 + 1, frames))
    for t in range(frames):
        frame = np.zeros(N_FFT)
        piece = padded[t * HOP:t * HOP + WIN]
        frame[:len(piece)] = piece * window[:len(piece)]
        spectrum = np.fft.rfft(frame)
        power[:, t] = spectrum.real ** 2 + spectrum.imag ** 2
    return power


def main():
    x = np.fromfile(sys.argv[1], dtype=np.float32)
    prefix = sys.argv[2]
    fbank = filterbank()
    power = power_spectrogram(x)
    mel = np.log(fbank @ power + 2.0 ** -24)
    mel.astype(np.float64).tofile(prefix + ".mel")
    power.astype(np.float64).tofile(prefix + ".power")
    fbank.astype(np.float64).tofile(prefix + ".fbank")


if __name__ == "__main__":
    main()
