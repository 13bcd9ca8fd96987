# SPDX-License-Identifier: BSD-3-Clause
"""The real FFT building block, through the testing module: accuracy against NumPy's FFT in
float64, the round trip, the same bits from the AVX2 and baseline paths, non-finite input."""

import numpy as np
import pytest

import _kemra_testing as kt

SIZES = [2**k for k in range(6, 17)]
EPS = float(np.finfo(np.float32).eps)
HAS_AVX2 = kt.fft_auto_path() == "avx2"
needs_avx2 = pytest.mark.skipif(not HAS_AVX2, reason="this processor has no AVX2")


# Error bounds, in units of float32's epsilon, as a function of log2 N. Measured over five random
# normal inputs per size (and random spectra for the inverse): the RMS error relative to the
# reference's RMS grows from 0.7 eps at N = 64 to 1.25 eps at 65,536, the worst value's error
# relative to the largest from 1.2 to 1.6 eps, and a round trip's worst error relative to the
# largest sample from 1.5 to 2.1 eps. The bounds leave a margin of about two over those figures,
# growing with log2 N as an FFT's rounding does, and stay far below what a wrong twiddle, a lost
# stage or a misplaced bin gives (errors of order 1).
def rms_bound(n):
    return EPS * (0.8 + 0.1 * np.log2(n))


def peak_bound(n):
    return EPS * (1.5 + 0.15 * np.log2(n))


def round_trip_bound(n):
    return EPS * (2.0 + 0.2 * np.log2(n))


def rel_rms(ours, reference):
    return float(np.sqrt(np.mean(np.abs(ours - reference) ** 2) / np.mean(np.abs(reference) ** 2)))


def rel_peak(ours, reference):
    return float(np.max(np.abs(ours - reference)) / np.max(np.abs(reference)))


@pytest.fixture(scope="module")
def plans():
    return {n: kt.FftPlan(n) for n in SIZES}


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(20261217)


@pytest.mark.parametrize("n", SIZES)
def test_forward_and_inverse_match_numpy_in_double(plans, rng, n):
    plan = plans[n]
    x = rng.standard_normal(n).astype(np.float32)
    spectrum = plan.forward(x)
    assert spectrum.dtype == np.complex64 and spectrum.shape == (n // 2 + 1,)
    reference = np.fft.rfft(x.astype(np.float64))
    assert rel_rms(spectrum, reference) < rms_bound(n)
    assert rel_peak(spectrum, reference) < peak_bound(n)

    # The inverse of an arbitrary spectrum (DC and Nyquist real, as a real signal's are).
    bins = (rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)).astype(np.complex64)
    bins[0] = bins[0].real
    bins[-1] = bins[-1].real
    signal = plan.inverse(bins)
    assert signal.dtype == np.float32 and signal.shape == (n,)
    reference = np.fft.irfft(bins.astype(np.complex128), n)
    assert rel_rms(signal, reference) < rms_bound(n)
    assert rel_peak(signal, reference) < peak_bound(n)

    back = plan.inverse(spectrum)
    assert np.max(np.abs(back - x)) < round_trip_bound(n) * np.max(np.abs(x))


@pytest.mark.parametrize("n", [64, 1024, 65536])
def test_known_spectra_and_what_the_inverse_ignores(plans, n):
    plan = plans[n]
    t = np.arange(n)
    impulse = np.zeros(n, np.float32)
    impulse[0] = 1.0
    np.testing.assert_array_equal(plan.forward(impulse), np.ones(n // 2 + 1, np.complex64))
    dc = plan.forward(np.full(n, 0.5, np.float32))
    assert dc[0] == n / 2 and np.max(np.abs(dc[1:])) < 1e-6 * n
    nyquist = plan.forward(np.where(t % 2 == 0, 1.0, -1.0).astype(np.float32))
    assert nyquist[-1] == n and np.max(np.abs(nyquist[:-1])) < 1e-6 * n
    # A cosine at bin 5 lands there, with its phase.
    tone = plan.forward(np.cos(2 * np.pi * 5 * t / n + 0.3).astype(np.float32))
    assert np.argmax(np.abs(tone)) == 5 and abs(np.angle(tone[5]) - 0.3) < 1e-5

    # The imaginary parts of DC and Nyquist do not reach the signal, as in numpy.fft.irfft.
    bins = np.zeros(n // 2 + 1, np.complex64)
    bins[0] = 3.0 + 7.0j
    bins[-1] = 1.0 - 5.0j
    np.testing.assert_array_equal(plan.inverse(bins), plan.inverse(bins.real.astype(np.complex64)))


def test_rows_out_and_bad_arguments(plans, rng):
    plan = plans[256]
    rows = rng.standard_normal((5, 256)).astype(np.float32)
    spectra = plan.forward(rows)
    for r in range(5):
        np.testing.assert_array_equal(spectra[r], plan.forward(rows[r]))
    out = np.empty((5, 256), np.float32)
    assert plan.inverse(spectra, out=out) is out
    np.testing.assert_array_equal(out[3], plan.inverse(spectra[3]))
    with pytest.raises(ValueError, match="shape"):
        plan.forward(np.zeros(255, np.float32))
    with pytest.raises(ValueError, match="out must be"):
        plan.forward(rows, out=np.empty((5, 129), np.complex128))
    with pytest.raises(ValueError, match="path"):
        plan.forward(rows[0], path="sse")
    for bad in (0, 32, 48, 100, 131072):
        with pytest.raises(ValueError, match="power of two from 64 to 65536"):
            kt.FftPlan(bad)


def special_inputs(n, rng):
    t = np.arange(n)
    impulse_late = np.zeros(n, np.float32)
    impulse_late[n // 2 + 3] = -2.5
    return {
        "random": rng.standard_normal(n).astype(np.float32),
        "zeros": np.zeros(n, np.float32),
        "negative zeros": np.full(n, -0.0, np.float32),
        "impulse": impulse_late,
        "dc": np.full(n, 0.75, np.float32),
        "nyquist": np.where(t % 2 == 0, 1.0, -1.0).astype(np.float32),
        "large": (rng.standard_normal(n) * 1e33).astype(np.float32),
        "tiny": (rng.standard_normal(n) * 1e-40).astype(np.float32),
    }


def same_bits(a, b):
    return np.array_equal(np.asarray(a).view(np.uint32), np.asarray(b).view(np.uint32))


@needs_avx2
@pytest.mark.parametrize("n", SIZES)
def test_avx2_and_baseline_give_the_same_bits(plans, rng, n):
    plan = plans[n]
    inputs = special_inputs(n, rng)
    for name, x in inputs.items():
        wide = plan.forward(x, path="avx2")
        narrow = plan.forward(x, path="baseline")
        assert same_bits(wide, narrow), name
        assert same_bits(plan.inverse(wide, path="avx2"), plan.inverse(wide, path="baseline")), name
    bins = (rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)).astype(np.complex64)
    assert same_bits(plan.inverse(bins, path="avx2"), plan.inverse(bins, path="baseline"))
    x = inputs["random"]
    assert same_bits(plan.forward(x, path="auto"), plan.forward(x, path="avx2"))


@pytest.mark.parametrize("n", [64, 4096, 65536])
@pytest.mark.parametrize("position", ["first", "odd", "last"])
def test_a_nan_or_infinity_reaches_every_bin_that_depends_on_it(plans, rng, n, position):
    # A non-finite sample reaches every bin, as every bin sums every sample, except where the
    # transform's factor is exactly 0: bin N/4's real part sums only the even samples and its
    # imaginary part only the odd ones, and the imaginary parts of DC and Nyquist are always 0.
    # A NaN in any bin reaches every sample of the inverse. NaN payloads are not compared: which
    # operand's payload an operation keeps is not part of the contract.
    plan = plans[n]
    index = {"first": 0, "odd": n // 3 | 1, "last": n - 1}[position]
    real_reached = np.ones(n // 2 + 1, bool)
    imag_reached = np.ones(n // 2 + 1, bool)
    imag_reached[[0, -1]] = False
    (real_reached if index % 2 else imag_reached)[n // 4] = False
    x = rng.standard_normal(n).astype(np.float32)
    paths = ["baseline", "avx2"] if HAS_AVX2 else ["baseline"]
    for path in paths:
        for bad in (np.nan, np.inf, -np.inf):
            y = x.copy()
            y[index] = bad
            spectrum = plan.forward(y, path=path)
            np.testing.assert_array_equal(~np.isfinite(spectrum.real), real_reached, err_msg=f"{bad} {path}")
            np.testing.assert_array_equal(~np.isfinite(spectrum.imag), imag_reached, err_msg=f"{bad} {path}")
            if np.isnan(bad):
                assert np.isnan(spectrum.real[real_reached]).all() and np.isnan(spectrum.imag[imag_reached]).all()
        bins = plan.forward(x, path=path)
        bins[index // 2] = complex(np.nan, 0.0) if index % 2 == 0 else complex(1.0, np.nan)
        assert np.isnan(plan.inverse(bins, path=path)).all()
    if HAS_AVX2:
        y = x.copy()
        y[index] = -np.inf
        wide = plan.forward(y, path="avx2")
        narrow = plan.forward(y, path="baseline")
        assert np.array_equal(np.isnan(wide), np.isnan(narrow))
        finite = ~np.isnan(wide)
        assert same_bits(wide[finite], narrow[finite])


def test_plans_are_reused_without_carrying_anything_over(plans, rng):
    plan = plans[2048]
    x = rng.standard_normal(2048).astype(np.float32)
    first = plan.forward(x)
    plan.forward(np.full(2048, np.nan, np.float32))
    plan.inverse(np.full(1025, np.inf, np.complex64))
    assert same_bits(plan.forward(x), first)
    assert same_bits(kt.FftPlan(2048).forward(x), first)
