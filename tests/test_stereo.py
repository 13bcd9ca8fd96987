# SPDX-License-Identifier: BSD-3-Clause
"""Stereo placement: "pan" and "stereo_width" on channels 0 and 1, and what every type that acts on
that pair does to the other channels."""

import numpy as np
import pytest

from conftest import run
from kemra.chains.reference import EFFECTS

QUARTER_PI = np.float32(0.785398185)


@pytest.fixture
def stereo(noise):
    return np.ascontiguousarray(noise[:, :2])


def pan_gains(position):
    theta = (np.float32(position) + np.float32(1)) * QUARTER_PI
    return np.cos(theta), np.sin(theta)


@pytest.mark.parametrize(
    "position,left,right",
    [(-1, 1.0, 0.0), (-0.5, 0.9238795, 0.3826834), (0, 0.7071068, 0.7071068), (0.5, 0.3826834, 0.9238795), (1, 0.0, 1.0)],
)
def test_pan_table(stereo, position, left, right):
    out = run(stereo, {"type": "pan", "position": position})
    gl, gr = pan_gains(position)
    np.testing.assert_allclose(out[:, 0], stereo[:, 0] * gl, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(out[:, 1], stereo[:, 1] * gr, rtol=1e-6, atol=1e-12)
    assert gl == pytest.approx(left, abs=1e-6) and gr == pytest.approx(right, abs=1e-6)


def test_pan_centre_is_the_default_and_minus_3_db(stereo):
    out = run(stereo, {"type": "pan"})
    np.testing.assert_allclose(out, stereo * np.float32(0.70710677), rtol=1e-6)


def test_pan_hard_left_is_exact_and_hard_right_nearly_so(stereo):
    left = run(stereo, {"type": "pan", "position": -1})
    assert np.array_equal(left[:, 0], stereo[:, 0])
    assert not np.any(left[:, 1])
    right = run(stereo, {"type": "pan", "position": 1})
    assert np.array_equal(right[:, 1], stereo[:, 1])
    ratio = right[:, 0] / stereo[:, 0]
    assert np.all(np.abs(ratio) < 1e-7) and np.all(ratio != 0)


@pytest.mark.parametrize(
    "position,same_as", [(5, 1), (-7, -1), (float("inf"), 1), (float("-inf"), -1), (float("nan"), 1)]
)
def test_pan_position_clamps(stereo, position, same_as):
    assert np.array_equal(run(stereo, {"type": "pan", "position": position}), run(stereo, {"type": "pan", "position": same_as}))


def test_pan_never_moves_signal_across(stereo):
    x = stereo.copy()
    x[:, 1] = 0
    for position in (-1, -0.3, 0, 0.7, 1):
        assert not np.any(run(x, {"type": "pan", "position": position})[:, 1])


def test_width_zero_is_mono_sum(stereo):
    out = run(stereo, {"type": "stereo_width", "width": 0})
    mid = (stereo[:, 0] + stereo[:, 1]) * np.float32(0.5)
    assert np.array_equal(out[:, 0], mid) and np.array_equal(out[:, 1], mid)


def test_width_two_doubles_the_side(stereo):
    out = run(stereo, {"type": "stereo_width", "width": 2})
    left, right = stereo[:, 0], stereo[:, 1]
    mid = (left + right) * np.float32(0.5)
    side = (left - right) * np.float32(0.5) * np.float32(2)
    assert np.array_equal(out[:, 0], mid + side) and np.array_equal(out[:, 1], mid - side)
    np.testing.assert_allclose(out[:, 0] - out[:, 1], 2 * (left - right), rtol=1e-5, atol=1e-6)


def test_width_one_reproduces_the_input_up_to_rounding(stereo):
    out = run(stereo, {"type": "stereo_width"})
    np.testing.assert_allclose(out, stereo, rtol=0, atol=2e-7)


@pytest.mark.parametrize("width,same_as", [(-1, 0), (float("-inf"), 0), (float("nan"), 0)])
def test_width_clamps(stereo, width, same_as):
    assert np.array_equal(
        run(stereo, {"type": "stereo_width", "width": width}), run(stereo, {"type": "stereo_width", "width": same_as})
    )


@pytest.mark.parametrize("width", [0, 0.5, 1, 3, 1e30])
def test_identical_channels_are_unchanged_by_any_width(noise, width):
    x = np.repeat(noise[:, :1], 2, axis=1)
    assert np.array_equal(run(x, {"type": "stereo_width", "width": width}), x)


# Every type that acts on channels 0 and 1 as a pair: the stereo-only ones, which leave a mono
# buffer unchanged, and those that run a lone channel as mono (the ping-pong's uncrossed echo, the
# rotary speaker's horn and drum without the pan).
PAIR_SPECS = [
    {"type": "pan", "position": 0.4},
    {"type": "pan", "position": -1},
    {"type": "stereo_width", "width": 1.7},
    {"type": "auto_pan", "rate_hz": 6.0, "depth": 1.0},
    {"type": "ping_pong_delay", "delay_ms": 7.3, "feedback": 0.6, "mix": 0.5},
    {"type": "rotary_speaker", "rate_hz": 6.0, "depth": 1.0, "mix": 1.0},
]


def test_every_stereo_only_type_is_in_the_pair_table():
    assert {name for name, info in EFFECTS.items() if info.stereo_only} <= {spec["type"] for spec in PAIR_SPECS}


@pytest.mark.parametrize("spec", PAIR_SPECS, ids=lambda spec: "-".join(str(v) for v in spec.values()))
def test_channels_beyond_the_first_pair_run_as_mono(noise, spec):
    # Channels from 2 up come out as each would alone; the pair as it would without them.
    wide = run(noise, spec)
    for c in (2, 3, 4):
        mono = np.ascontiguousarray(noise[:, c:c + 1])
        alone = run(mono, spec)
        assert np.array_equal(wide[:, c], alone[:, 0])
        if EFFECTS[spec["type"]].stereo_only:
            assert np.array_equal(alone, mono)
    assert np.array_equal(wide[:, :2], run(np.ascontiguousarray(noise[:, :2]), spec))
    assert not np.array_equal(wide[:, :2], noise[:, :2])  # the setting does act on the pair


@pytest.mark.parametrize("spec", [{"type": "pan", "position": "left"}, {"type": "stereo_width", "width": None}])
def test_unreadable_values_fail(spec):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        run(np.zeros((4, 2), np.float32), spec)
