# SPDX-License-Identifier: BSD-3-Clause
"""The de-esser (a high-passed side chain steering a broadband gain) and the transient shaper
(a level-independent gain from two envelopes)."""

import numpy as np
import pytest

from conftest import SR, run, sine


def full_scale_sine(freq_hz, seconds=0.5, sample_rate=SR, channels=1):
    return sine(freq_hz, seconds, sample_rate, amplitude=1.0, channels=channels)


def steady_gain(out, x, tail):
    """Ratio of the output's peak to the input's over the last `tail` frames."""
    return np.abs(out[-tail:]).max() / np.abs(x[-tail:]).max()


# ---------------------------------------------------------------- de-esser

def test_deesser_passes_a_full_scale_1khz_sine_bit_for_bit():
    x = full_scale_sine(1000, channels=2)
    assert np.array_equal(run(x, {"type": "deesser"}), x)


def test_deesser_turns_a_full_scale_10khz_sine_down_about_20_db():
    x = full_scale_sine(10000)
    out = run(x, {"type": "deesser"})
    gain = steady_gain(out, x, 4800)
    assert gain == pytest.approx(0.098, abs=0.003)
    assert 20 * np.log10(gain) == pytest.approx(-20, abs=0.5)
    # The gain scales the unfiltered sample: the output is the input times a slowly moving
    # factor, never the high-passed signal itself.
    tail = slice(-4800, None)
    big = np.abs(x[tail, 0]) > 0.5
    ratios = out[tail, 0][big] / x[tail, 0][big]
    assert np.all(ratios > 0) and ratios.max() - ratios.min() < 0.002


@pytest.mark.parametrize("amount", [0, -1, -np.inf])
def test_deesser_amount_zero_or_below_is_transparent(amount):
    x = full_scale_sine(10000, 0.1)
    assert np.array_equal(run(x, {"type": "deesser", "amount": amount}), x)


def test_deesser_amount_sets_the_share_of_the_reduction():
    x = full_scale_sine(9000, 0.2)
    full = run(x, {"type": "deesser"})
    assert np.array_equal(run(x, {"type": "deesser", "amount": 7}), full)
    half = run(x, {"type": "deesser", "amount": 0.5})
    big = np.abs(x) > 0.1
    g = full[big] / x[big]
    np.testing.assert_allclose(half[big] / x[big], (1 + g) / 2, rtol=1e-5)


@pytest.mark.parametrize("ratio", [1, 0, -2])
def test_deesser_ratio_at_or_below_one_is_transparent(ratio):
    x = full_scale_sine(10000, 0.1)
    assert np.array_equal(run(x, {"type": "deesser", "ratio": ratio}), x)


@pytest.mark.parametrize("sample_rate, frequency, equivalent", [
    (SR, 0, 5),
    (SR, -300, 5),
    (SR, 1e6, 0.499 * SR),
    (8000, 6500, 3992),  # the default corner lies above 0.499 x 8000
])
def test_deesser_corner_frequency_is_clamped(sample_rate, frequency, equivalent):
    rng = np.random.default_rng(5)
    x = rng.uniform(-1, 1, size=(3000, 1)).astype(np.float32)
    out = run(x, {"type": "deesser", "frequency_hz": frequency}, sample_rate=sample_rate)
    assert np.array_equal(out, run(x, {"type": "deesser", "frequency_hz": equivalent}, sample_rate=sample_rate))
    assert not np.array_equal(out, x)


def test_deesser_lower_corner_catches_lower_material():
    # The 1 kHz sine that passes the default 6500 Hz detector is reduced with a 500 Hz corner.
    x = full_scale_sine(1000, 0.3)
    assert np.array_equal(run(x, {"type": "deesser"}), x)
    assert steady_gain(run(x, {"type": "deesser", "frequency_hz": 500}), x, 4800) < 0.2


# ---------------------------------------------------------------- transient shaper

def test_transient_shaper_with_zero_weights_is_transparent():
    rng = np.random.default_rng(9)
    x = rng.uniform(-1, 1, size=(4000, 2)).astype(np.float32)
    assert np.array_equal(run(x, {"type": "transient_shaper", "attack": 0, "sustain": 0}), x)


@pytest.mark.parametrize("level", [1e-4, 0.003, 0.5, 1.0, 30.0])
@pytest.mark.parametrize("attack, expected_gain", [(0.7, 1.661), (2, 2.888), (-1, 0.15)])
def test_transient_shaper_first_sample_gain_is_level_independent(level, attack, expected_gain):
    x = np.zeros((20, 1), np.float32)
    x[5:] = level
    out = run(x, {"type": "transient_shaper", "attack": attack})
    assert np.array_equal(out[:5], x[:5])
    # Both envelopes rise from 0 with their attack coefficients: d = 1 - (1 - slow) / (1 - fast).
    fast = 1 - np.exp(-1 / (0.001 * SR))
    slow = 1 - np.exp(-1 / (0.018 * SR))
    d = 1 - slow / fast
    assert d == pytest.approx(0.944, abs=1e-3)
    assert out[5, 0] / np.float32(level) == pytest.approx(max(1 + d * attack, 0.15), rel=1e-4)
    assert out[5, 0] / np.float32(level) == pytest.approx(expected_gain, rel=1e-3)


def test_transient_shaper_output_scales_exactly_with_the_input():
    rng = np.random.default_rng(10)
    env = np.repeat(rng.uniform(0.01, 1, 40), 150).astype(np.float32)
    mono = rng.uniform(-1, 1, env.size).astype(np.float32) * env
    x = np.stack([mono, mono * np.float32(2), mono * np.float32(0.25)], axis=1)
    out = run(x, {"type": "transient_shaper", "attack": 1.5, "sustain": -0.5}, workers=3)
    assert np.array_equal(out[:, 1], out[:, 0] * np.float32(2))
    assert np.array_equal(out[:, 2], out[:, 0] * np.float32(0.25))
    assert not np.array_equal(out[:, 0], mono)


def test_transient_shaper_gain_tends_to_one_on_a_constant():
    x = np.full((2 * SR, 1), 0.3, np.float32)
    out = run(x, {"type": "transient_shaper"})
    assert out[-1, 0] / np.float32(0.3) == pytest.approx(1.0, abs=1e-4)


def test_transient_shaper_sustain_boost_is_capped_at_four():
    x = np.concatenate([np.full((SR // 5, 1), 1.0, np.float32),
                        np.full((SR, 1), 0.01, np.float32)])
    out = run(x, {"type": "transient_shaper", "sustain": 2})
    gain = out[:, 0] / x[:, 0]
    after_drop = gain[SR // 5:]
    assert after_drop.max() == np.float32(4.0)
    assert after_drop[-1] < 1.1  # the envelopes meet again


@pytest.mark.parametrize("spec, clamped", [
    ({"attack": 5}, {"attack": 2}),
    ({"sustain": -3}, {"sustain": -1}),
    ({"attack": -9, "sustain": 40}, {"attack": -1, "sustain": 2}),
])
def test_transient_shaper_weights_are_clamped_and_gain_stays_in_range(spec, clamped):
    rng = np.random.default_rng(4)
    env = np.repeat(rng.uniform(0.001, 1, 30), 200).astype(np.float32)
    x = (rng.uniform(-1, 1, env.size).astype(np.float32) * env)[:, None]
    out = run(x, {"type": "transient_shaper", **spec})
    assert np.array_equal(out, run(x, {"type": "transient_shaper", **clamped}))
    nonzero = x != 0
    gain = out[nonzero] / x[nonzero]
    assert gain.min() >= np.float32(0.15) * (1 - 1e-6) and gain.max() <= 4.0 * (1 + 1e-6)
