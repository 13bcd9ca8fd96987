# SPDX-License-Identifier: BSD-3-Clause
"""Biquad filters ("lowpass" … "high_shelf") and the dynamic EQ."""

import numpy as np
import pytest

from conftest import SR, run, sine
from kemra.chains.reference import EFFECTS

FILTER_TYPES = [name for name, info in EFFECTS.items() if info.family == "filters" and name != "dynamic_eq"]
CEILING = 0.499 * SR


def steady_gain(x, y, freq_hz, seconds=0.25):
    """Gain of y over x at freq_hz, fitted on the last `seconds` (a whole number of cycles)."""
    n = int(seconds * SR)
    t = np.arange(n) / SR
    basis = np.stack([np.sin(2 * np.pi * freq_hz * t), np.cos(2 * np.pi * freq_hz * t)], axis=1)

    def amplitude(v):
        coef, *_ = np.linalg.lstsq(basis, v[-n:].astype(np.float64), rcond=None)
        return np.hypot(*coef)

    return amplitude(y) / amplitude(x)


def cookbook_magnitude(kind, f0, q, gain_db, slope, freq_hz):
    """|H| of the Audio EQ Cookbook design at freq_hz, in double precision."""
    A = 10 ** (gain_db / 40)
    w0 = 2 * np.pi * f0 / SR
    sn, cs = np.sin(w0), np.cos(w0)
    alpha = sn / (2 * q)
    alpha_s = sn / 2 * np.sqrt((A + 1 / A) * (1 / slope - 1) + 2)
    r = 2 * np.sqrt(A) * alpha_s
    b, a = {
        "lowpass": ([(1 - cs) / 2, 1 - cs, (1 - cs) / 2], [1 + alpha, -2 * cs, 1 - alpha]),
        "highpass": ([(1 + cs) / 2, -(1 + cs), (1 + cs) / 2], [1 + alpha, -2 * cs, 1 - alpha]),
        "bandpass": ([alpha, 0, -alpha], [1 + alpha, -2 * cs, 1 - alpha]),
        "notch": ([1, -2 * cs, 1], [1 + alpha, -2 * cs, 1 - alpha]),
        "peak_eq": ([1 + alpha * A, -2 * cs, 1 - alpha * A], [1 + alpha / A, -2 * cs, 1 - alpha / A]),
        "low_shelf": (
            [A * ((A + 1) - (A - 1) * cs + r), 2 * A * ((A - 1) - (A + 1) * cs), A * ((A + 1) - (A - 1) * cs - r)],
            [(A + 1) + (A - 1) * cs + r, -2 * ((A - 1) + (A + 1) * cs), (A + 1) + (A - 1) * cs - r],
        ),
        "high_shelf": (
            [A * ((A + 1) + (A - 1) * cs + r), -2 * A * ((A - 1) + (A + 1) * cs), A * ((A + 1) + (A - 1) * cs - r)],
            [(A + 1) - (A - 1) * cs + r, 2 * ((A - 1) - (A + 1) * cs), (A + 1) - (A - 1) * cs - r],
        ),
    }[kind]
    z = np.exp(-1j * 2 * np.pi * freq_hz / SR * np.arange(3))
    return abs(np.dot(b, z) / np.dot(a, z))


# (type, frequency_hz, q, gain_db, slope): each measured at several frequencies around its corner.
RESPONSE_CASES = [
    ("lowpass", 1000, 0.7071068, 0, 1),
    ("lowpass", 3000, 3.0, 0, 1),
    ("highpass", 500, 2.0, 0, 1),
    ("bandpass", 1200, 0.7071068, 0, 1),
    ("notch", 2000, 1.5, 0, 1),
    ("peak_eq", 1000, 1.0, 9, 1),
    ("peak_eq", 2000, 4.0, -12, 1),
    ("low_shelf", 300, 0.7071068, 6, 1),
    ("low_shelf", 300, 0.7071068, -8, 0.5),
    ("high_shelf", 4000, 0.7071068, -6, 1),
    ("high_shelf", 4000, 0.7071068, 10, 0.7),
]


@pytest.mark.parametrize("kind,f0,q,gain_db,slope", RESPONSE_CASES)
def test_steady_sine_matches_designed_response(kind, f0, q, gain_db, slope):
    spec = {"type": kind, "frequency_hz": f0, "q": q, "gain_db": gain_db, "slope": slope}
    for freq in (f0 / 4, f0 / 2, f0, 2 * f0, 4 * f0):
        freq = round(freq / 4) * 4  # a whole number of cycles in the fitted window
        x = sine(freq)
        measured = steady_gain(x[:, 0], run(x, spec)[:, 0], freq)
        expected = cookbook_magnitude(kind, f0, q, gain_db, slope, freq)
        assert measured == pytest.approx(expected, rel=2e-3, abs=2e-4), freq


def test_bandpass_unity_and_notch_rejection_at_centre():
    x = sine(1200, seconds=1.0)
    assert steady_gain(x[:, 0], run(x, {"type": "bandpass"})[:, 0], 1200) == pytest.approx(1.0, abs=1e-3)
    notched = run(x, {"type": "notch"})[:, 0]
    assert steady_gain(x[:, 0], notched, 1200) < 1e-3
    assert np.max(np.abs(notched[-SR // 4:])) < 1e-3


@pytest.mark.parametrize("freq", [4000, 8000, 12000, 16000])
def test_two_stages_double_the_lowpass_attenuation(freq):
    x = sine(freq)
    one = steady_gain(x[:, 0], run(x, {"type": "lowpass", "frequency_hz": 3000})[:, 0], freq)
    two = steady_gain(x[:, 0], run(x, {"type": "lowpass", "frequency_hz": 3000, "stages": 2})[:, 0], freq)
    assert 20 * np.log10(two) == pytest.approx(2 * 20 * np.log10(one), rel=1e-3)


@pytest.mark.parametrize("kind", FILTER_TYPES)
@pytest.mark.parametrize("stages", [2, 5, 9])
def test_cascade_equals_chained_single_sections(noise, kind, stages):
    """A cascade of n sections is bit-identical to n one-section filters in a row."""
    spec = {"type": kind, "frequency_hz": 2500, "q": 1.3, "gain_db": 4, "slope": 0.8}
    cascade = run(noise, {**spec, "stages": stages})
    chained = run(noise, [spec] * stages)
    assert np.array_equal(cascade, chained)


# Filters next to each other run as one cascade; a gain between two breaks the run.
ADJACENT = [
    {"type": "highpass", "frequency_hz": 90, "stages": 2},
    {"type": "lowpass", "frequency_hz": 6000},
    {"type": "peak_eq", "frequency_hz": 700, "gain_db": -9, "q": 3, "stages": 3},
    {"type": "low_shelf", "frequency_hz": 200, "gain_db": 5},
    {"type": "gain", "db": -2},
    {"type": "notch", "frequency_hz": 1500, "q": 4},
    {"type": "high_shelf", "frequency_hz": 5000, "gain_db": -4, "slope": 0.7, "stages": 6},
    {"type": "bandpass", "frequency_hz": 2500, "q": 0.6},
]


@pytest.mark.parametrize("channels", [1, 2, 5, 9])
@pytest.mark.parametrize(("block_size", "workers"), [(2048, 1), (7, 2), (1, 3), (513, 4)])
def test_adjacent_filters_give_the_bits_of_one_call_each(channels, block_size, workers):
    rng = np.random.default_rng(channels)
    x = rng.uniform(-1, 1, size=(2500, channels)).astype(np.float32)
    separate = x
    for spec in ADJACENT:
        separate = run(separate, spec)
    together = run(x, ADJACENT, block_size=block_size, workers=workers)
    assert np.array_equal(together, separate)


def test_adjacent_filters_stream_and_reset_with_the_bits_of_one_call_each(noise):
    from kemra import Chain

    separate = noise
    for spec in ADJACENT:
        separate = run(separate, spec)
    chain = Chain(ADJACENT, SR, noise.shape[1], block_size=100, workers=2)
    for _ in range(2):  # the second time after a reset: every section's memory is cleared
        pieces = [chain.process(noise[start:start + 333]) for start in range(0, len(noise), 333)]
        assert np.array_equal(np.concatenate(pieces + [chain.flush()]), separate)
        chain.reset()


@pytest.mark.parametrize("kind", ["peak_eq", "low_shelf", "high_shelf"])
@pytest.mark.parametrize(
    "params",
    [{}, {"frequency_hz": 30, "q": 0.05, "slope": 0.2, "stages": 4}, {"frequency_hz": 1e6, "q": 40, "slope": 1e9}],
)
def test_zero_gain_is_bit_transparent(noise, kind, params):
    assert np.array_equal(run(noise, {"type": kind, **params}), noise)


# Each pair of specs must give bit-identical output.
CLAMP_CASES = [
    ({"type": "lowpass", "frequency_hz": 1e6}, {"type": "lowpass", "frequency_hz": CEILING}),
    ({"type": "lowpass", "frequency_hz": float("inf")}, {"type": "lowpass", "frequency_hz": CEILING}),
    ({"type": "lowpass", "frequency_hz": float("nan")}, {"type": "lowpass", "frequency_hz": CEILING}),
    ({"type": "highpass", "frequency_hz": 0}, {"type": "highpass", "frequency_hz": 5}),
    ({"type": "highpass", "frequency_hz": -300}, {"type": "highpass", "frequency_hz": 5}),
    ({"type": "bandpass", "q": 0}, {"type": "bandpass", "q": 0.001}),
    ({"type": "peak_eq", "gain_db": 6, "q": -2}, {"type": "peak_eq", "gain_db": 6, "q": 0.001}),
    ({"type": "peak_eq", "gain_db": 6, "q": float("nan")}, {"type": "peak_eq", "gain_db": 6, "q": 0.001}),
    ({"type": "low_shelf", "gain_db": 6, "slope": 0}, {"type": "low_shelf", "gain_db": 6, "slope": 0.001}),
    ({"type": "high_shelf", "gain_db": -6, "slope": -1}, {"type": "high_shelf", "gain_db": -6, "slope": 0.001}),
    ({"type": "high_shelf", "gain_db": 6, "q": 0.1}, {"type": "high_shelf", "gain_db": 6, "q": 9}),
    ({"type": "notch", "stages": 0}, {"type": "notch"}),
    ({"type": "notch", "stages": -7}, {"type": "notch", "stages": 1}),
    ({"type": "lowpass", "db": 12, "Q": 9}, {"type": "lowpass"}),
    ({"type": "lowpass", "gain_db": 12, "slope": 3}, {"type": "lowpass"}),
]


@pytest.mark.parametrize("spec,same_as", CLAMP_CASES)
def test_clamped_parameters_behave_as_their_bound(noise, spec, same_as):
    assert np.array_equal(run(noise, spec), run(noise, same_as))


def test_frequency_ceiling_follows_the_sample_rate(noise):
    a = run(noise, {"type": "lowpass", "frequency_hz": 20000}, sample_rate=22050)
    b = run(noise, {"type": "lowpass", "frequency_hz": 0.499 * 22050}, sample_rate=22050)
    assert np.array_equal(a, b)


def test_shelf_with_negative_root_gives_nan():
    x = sine(500)
    out = run(x, {"type": "low_shelf", "gain_db": 30, "slope": 4})
    assert np.isnan(out).all()
    assert np.isfinite(run(x, {"type": "low_shelf", "gain_db": 30, "slope": 1})).all()


@pytest.mark.parametrize("kind", FILTER_TYPES)
def test_channels_are_independent(kind):
    spec = {"type": kind, "gain_db": 6, "stages": 2}
    x = np.zeros((2000, 3), np.float32)
    x[0, 0] = 1.0
    x[:, 2] = sine(440, seconds=2000 / SR)[:, 0]
    out = run(x, spec, workers=2)
    assert not np.array_equal(out[:, 0], x[:, 0])
    assert np.array_equal(out[:, 1], np.zeros(2000, np.float32))
    assert np.array_equal(out[:, 2], run(x[:, 2:3], spec)[:, 0])
    assert np.array_equal(out[:, 0], run(x[:, 0:1], spec)[:, 0])


@pytest.mark.parametrize(
    "params",
    [{"slope": "1"}, {"gain_db": None}, {"q": "high"}, {"frequency_hz": [1000]}, {"stages": 2.0}, {"stages": "2"}],
)
def test_unreadable_values_fail_even_under_unused_keys(params):
    x = np.zeros((10, 1), np.float32)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        run(x, {"type": "lowpass", **params})


def test_stages_too_large_to_allocate_fails_before_processing():
    x = np.zeros((4, 64), np.float32)
    with pytest.raises((MemoryError, ValueError)):
        run(x, [{"type": "gain", "db": 6}, {"type": "lowpass", "stages": 2**31 - 1}])


def test_long_cascade_follows_the_section_response_to_the_power_of_stages():
    x = sine(6000)
    out = run(x, {"type": "lowpass", "frequency_hz": 8000, "stages": 37})
    expected = cookbook_magnitude("lowpass", 8000, 0.7071068, 0, 1, 6000) ** 37
    assert steady_gain(x[:, 0], out[:, 0], 6000) == pytest.approx(expected, rel=5e-3)


# ---------------------------------------------------------------------------------------------
# Dynamic EQ


def test_dynamic_eq_quiet_signal_and_silence_pass_unchanged():
    quiet = sine(2800, amplitude=0.02, channels=2)  # band level well under -24 dB
    assert np.array_equal(run(quiet, {"type": "dynamic_eq"}), quiet)
    silence = np.zeros((1000, 2), np.float32)
    assert np.array_equal(run(silence, {"type": "dynamic_eq"}), silence)


@pytest.mark.parametrize("cut_db", [-6, 6, -12])
def test_dynamic_eq_full_action_on_loud_centre_sine(cut_db):
    x = sine(2800, seconds=1.0, amplitude=0.5)
    spec = {"type": "dynamic_eq"} if cut_db == -6 else {"type": "dynamic_eq", "cut_db": cut_db}  # -6 is the default
    gain = steady_gain(x[:, 0], run(x, spec)[:, 0], 2800)
    assert 20 * np.log10(gain) == pytest.approx(cut_db, abs=0.02)


def test_dynamic_eq_gain_is_linear_in_envelope_excess():
    """With a held envelope at the sine's amplitude, 1.5x the threshold gives half the cut."""
    amplitude = 0.5
    x = sine(2800, seconds=1.0, amplitude=amplitude)
    threshold_db = 20 * np.log10(amplitude / 1.5)
    spec = {"type": "dynamic_eq", "threshold_db": threshold_db, "cut_db": -10, "attack_ms": 0, "release_ms": 1e9}
    gain = steady_gain(x[:, 0], run(x, spec)[:, 0], 2800)
    assert 20 * np.log10(gain) == pytest.approx(-5, abs=0.3)


def test_dynamic_eq_depends_on_block_size_not_workers(noise):
    # A band level rising through the threshold, so that blocks get partial amounts.
    ramp = np.linspace(0.0, 0.2, 3000, dtype=np.float32)[:, None]
    x = (sine(2800, seconds=3000 / SR, channels=5) * ramp * np.float32([1, 0.5, 2, 0.8, 1.5]) + 0.01 * noise)
    x = x.astype(np.float32)
    spec = {"type": "dynamic_eq"}
    outputs = {}
    for block_size in (1, 7, 256, 2048):
        outputs[block_size] = run(x, spec, block_size=block_size)
        for workers in (2, 3, 64):
            assert np.array_equal(run(x, spec, block_size=block_size, workers=workers), outputs[block_size])
    assert not np.array_equal(outputs[256], outputs[2048])
    assert not np.array_equal(outputs[1], outputs[7])


def test_dynamic_eq_channels_are_independent():
    loud = sine(2800, amplitude=0.8)[:, 0]
    quiet = sine(2800, amplitude=0.01)[:, 0]
    x = np.stack([loud, quiet], axis=1)
    out = run(x, {"type": "dynamic_eq"}, workers=2)
    assert np.array_equal(out[:, 1], quiet)
    assert np.array_equal(out[:, 0], run(x[:, :1], {"type": "dynamic_eq"})[:, 0])


DYNAMIC_CLAMP_CASES = [
    ({"attack_ms": 0}, {"attack_ms": 0.001}),
    ({"attack_ms": -5}, {"attack_ms": 0.001}),
    ({"release_ms": float("nan")}, {"release_ms": 0.001}),
    ({"q": 0}, {"q": 0.001}),
    ({"q": -3}, {"q": 0.001}),
    ({"frequency_hz": 1e7}, {"frequency_hz": CEILING}),
    ({"frequency_hz": -10}, {"frequency_hz": 5}),
]


@pytest.mark.parametrize("params,same_as", DYNAMIC_CLAMP_CASES)
def test_dynamic_eq_clamps(noise, params, same_as):
    base = {"type": "dynamic_eq", "threshold_db": -30}
    assert np.array_equal(run(noise, {**base, **params}), run(noise, {**base, **same_as}))


def test_dynamic_eq_infinite_cut_leaves_an_idle_band_alone():
    quiet = sine(2800, amplitude=0.02)
    for cut_db in (float("inf"), float("-inf"), float("nan")):
        assert np.array_equal(run(quiet, {"type": "dynamic_eq", "cut_db": cut_db}), quiet)
