# SPDX-License-Identifier: BSD-3-Clause
"""Room-acoustics measures of an impulse response, in NumPy alone: octave bands, the Schroeder
energy decay curve, T30, the kurtosis of the tail and the interaural cross-correlation.

Shared by tests/test_reverb.py, bench/bench_reverb.py and docs/make_docs.py, so that the goals,
the tests and the pictures measure alike.
"""

from __future__ import annotations

import numpy as np

OCTAVES = (125, 250, 500, 1000, 2000, 4000, 8000)

# Order of the octave filters' Butterworth band-pass shape (applied forwards and backwards in
# effect: the weighting is the squared magnitude, with zero phase). Eighth order keeps a
# neighbouring band's slower decay out of a band's late EDC.
_ORDER = 4


def octave_band(h: np.ndarray, centre_hz: float, sample_rate: int) -> np.ndarray:
    """h filtered to the octave around centre_hz: a zero-phase Butterworth band-pass weighting
    applied in the frequency domain (h padded to twice its length, so nothing wraps round)."""
    n = 1 << int(np.ceil(np.log2(2 * len(h))))
    f = np.fft.rfftfreq(n, 1 / sample_rate)
    q = 1 / (np.sqrt(2) - 1 / np.sqrt(2))  # centre over bandwidth of an octave
    with np.errstate(divide="ignore"):
        detune = q * (f / centre_hz - centre_hz / np.where(f > 0, f, 1e-30))
    weight = 1 / (1 + detune ** (2 * _ORDER))
    return np.fft.irfft(np.fft.rfft(h, n) * weight, n)[: len(h)]


def energy_decay_db(h: np.ndarray) -> np.ndarray:
    """Schroeder's backward integral of h^2, in dB relative to its start."""
    energy = np.cumsum(np.asarray(h, np.float64)[::-1] ** 2)[::-1]
    return 10 * np.log10(np.maximum(energy / energy[0], 1e-300))


def t30(h: np.ndarray, sample_rate: int, centre_hz: float | None = None) -> float:
    """RT60 from the slope of the EDC between -5 and -35 dB (least squares), in seconds; the
    octave band around centre_hz when given, else broadband."""
    band = h if centre_hz is None else octave_band(h, centre_hz, sample_rate)
    edc = energy_decay_db(band)
    fit = np.nonzero((edc <= -5) & (edc >= -35))[0]
    slope = np.polyfit(fit / sample_rate, edc[fit], 1)[0]
    return float(-60 / slope)


def tail_kurtosis(h: np.ndarray, sample_rate: int, start_s: float = 0.1, stop_s: float = 0.6) -> float:
    """Kurtosis of the tail between start_s and stop_s after dividing out its decay (the RMS over
    a sliding 10 ms window): 3 for a Gaussian, larger for sparse echoes."""
    x = np.asarray(h, np.float64)
    window = max(1, int(0.01 * sample_rate))
    power = np.convolve(x**2, np.ones(window) / window, mode="same")
    tail = slice(int(start_s * sample_rate), int(stop_s * sample_rate))
    z = x[tail] / np.sqrt(power[tail])
    z -= z.mean()
    return float(np.mean(z**4) / np.mean(z**2) ** 2)


def iacc(left: np.ndarray, right: np.ndarray, sample_rate: int, start_s: float = 0.08,
         max_lag_s: float = 0.001) -> float:
    """Interaural cross-correlation of the tails from start_s on: the largest normalised
    cross-correlation magnitude over lags up to max_lag_s."""
    a = np.asarray(left[int(start_s * sample_rate):], np.float64)
    b = np.asarray(right[int(start_s * sample_rate):], np.float64)
    lag = int(max_lag_s * sample_rate)
    norm = np.sqrt(np.dot(a, a) * np.dot(b, b))
    best = 0.0
    for k in range(-lag, lag + 1):
        c = np.dot(a[max(0, k):len(a) + min(0, k)], b[max(0, -k):len(b) + min(0, -k)])
        best = max(best, abs(c) / norm)
    return best
