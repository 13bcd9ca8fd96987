# SPDX-License-Identifier: BSD-3-Clause
"""Gain, clip and distortion: worked numbers and invariances."""

import numpy as np
import pytest

from conftest import run

f32 = np.float32


@pytest.fixture
def ramp():
    """Every value from -2 to 2 in small steps, plus the exact points the laws pin down."""
    values = np.concatenate([np.linspace(-2, 2, 4001), [1.0, -1.0, 0.5, -0.5, 0.0, 0.98, -0.98]])
    return values.astype(np.float32)[:, None]


def test_gain_default_is_bit_transparent(noise):
    assert np.array_equal(run(noise, {"type": "gain"}), noise)


@pytest.mark.parametrize("db, factor", [(-6.0, 0.5011872), (20.0, 10.0), (-20.0, 0.1), (6.0, 1.9952623)])
def test_gain_factor(ramp, db, factor):
    out = run(ramp, {"type": "gain", "db": db})
    np.testing.assert_allclose(out, ramp * f32(factor), rtol=2e-7, atol=0)


@pytest.mark.parametrize("frames", [0, 1, 7, 8, 9, 1001])
def test_gain_vector_path_matches_strided_path(frames):
    # One worker scales whole blocks eight samples at a time; several workers walk each
    # channel with its stride. Both must give the same floats.
    x = np.random.default_rng(frames).uniform(-1, 1, (frames, 2)).astype(np.float32)
    spec = {"type": "gain", "db": -7.3}
    vector = run(x, spec, block_size=5)
    assert np.array_equal(vector, run(x, spec, workers=2))
    np.testing.assert_allclose(vector, x * np.float32(10 ** (-7.3 / 20)), rtol=2e-7, atol=0)


def test_clip_default_threshold(ramp):
    out = run(ramp, {"type": "clip"})
    t = f32(0.98)
    assert out.max() == t and out.min() == -t
    inside = np.abs(ramp) <= t
    assert np.array_equal(out[inside], ramp[inside])


@pytest.mark.parametrize("threshold, level", [(0.0, 0.0001), (-0.5, 0.5), (1e-6, 0.0001), (float("nan"), 0.0001)])
def test_clip_threshold_clamps(ramp, threshold, level):
    out = run(ramp, {"type": "clip", "threshold": threshold})
    assert np.array_equal(out, np.clip(ramp, -f32(level), f32(level)))


def test_clip_non_finite_samples():
    x = np.array([[np.nan], [np.inf], [-np.inf]], np.float32)
    out = run(x, {"type": "clip", "threshold": 0.5})
    assert np.isnan(out[0, 0]) and out[1, 0] == f32(0.5) and out[2, 0] == f32(-0.5)


@pytest.mark.parametrize(
    "drive, x, expected",
    [
        (2.0, 1.0, 1.0),
        (2.0, -1.0, -1.0),
        (2.0, 0.5, np.tanh(1.0) / np.tanh(2.0)),
        (0.5, 1.0, np.tanh(0.5) / np.tanh(1.0)),
        (0.0, 1e-3, 1e-3 * 0.01 / np.tanh(1.0)),  # drive floored at 0.01: about -37.6 dB
        (-4.0, 1e-3, 1e-3 * 0.01 / np.tanh(1.0)),
        (2.0, np.inf, 1.0 / np.tanh(2.0)),
        (np.inf, 0.25, 1.0),
        (np.inf, 0.0, 0.0),  # an infinite drive must not turn silence into NaN
        (np.inf, -1e-30, -1.0),
        (np.nan, 1e-3, 1e-3 * 0.01 / np.tanh(1.0)),
    ],
)
def test_distortion_worked_numbers(drive, x, expected):
    out = run(np.array([[x]], np.float32), {"type": "distortion", "drive": drive})
    assert out[0, 0] == pytest.approx(expected, rel=2e-6)


def test_distortion_is_odd_and_bounded(ramp):
    out = run(ramp, {"type": "distortion", "drive": 3.0})
    assert np.array_equal(run(-ramp, {"type": "distortion", "drive": 3.0}), -out)
    assert np.all(np.abs(out) <= f32(1.0) / np.tanh(f32(3.0)) * (1 + 1e-6))


def test_caller_array_is_untouched_by_every_level_effect(noise):
    before = noise.copy()
    run(noise, [{"type": "gain", "db": 12}, {"type": "distortion"}, {"type": "clip"}], workers=4)
    assert np.array_equal(noise, before)
