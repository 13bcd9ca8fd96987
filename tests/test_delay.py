# SPDX-License-Identifier: BSD-3-Clause
"""Delay and ping-pong delay: echo timing, fractional taps, crossing, clamps and bad input."""

import math

import numpy as np
import pytest

from conftest import run

NAN = float("nan")
INF = float("inf")


def impulse(frames, channels=1, channel=0, frame=0):
    x = np.zeros((frames, channels), dtype=np.float32)
    x[frame, channel] = 1.0
    return x


@pytest.mark.parametrize("sample_rate, echo_frame", [(44100, 6615), (22050, 3308), (48000, 7200)])
def test_default_delay_echoes_arrive_at_whole_sample_line_length(sample_rate, echo_frame):
    # 150 ms rounds halves away from zero: 3307.5 samples become 3308 at 22.05 kHz.
    out = run(impulse(3 * echo_frame + 5), {"type": "delay"}, sample_rate)[:, 0]
    assert np.flatnonzero(out).tolist() == [0, echo_frame, 2 * echo_frame, 3 * echo_frame]
    mix, feedback = np.float32(0.2), np.float32(0.35)
    assert out[0] == np.float32(1) - mix
    assert out[echo_frame] == mix
    assert out[2 * echo_frame] == mix * feedback


@pytest.mark.parametrize("delay_ms", [0.0, -20.0, NAN, -INF, 0.01])
def test_delay_shorter_than_one_sample_uses_a_one_sample_line(delay_ms):
    x = np.random.default_rng(5).uniform(-1, 1, size=(64, 1)).astype(np.float32)
    out = run(x, {"type": "delay", "delay_ms": delay_ms, "feedback": 0.5, "mix": 1.0})[:, 0]
    # e[n] = x[n - 1] + 0.5 e[n - 1], in float32.
    expected = np.zeros(64, dtype=np.float32)
    for n in range(1, 64):
        expected[n] = expected[n - 1] * np.float32(0.5) + x[n - 1, 0]
    assert np.array_equal(out, expected)


@pytest.mark.parametrize("kind", ["delay", "ping_pong_delay"])
@pytest.mark.parametrize(
    "given, acts_as",
    [
        ({"feedback": 1.5}, {"feedback": 1.0}),
        ({"feedback": -3.0}, {"feedback": -1.0}),
        ({"mix": -0.2}, {"mix": 0.0}),
        ({"mix": 2.0}, {"mix": 1.0}),
        # Non-finite values: NaN turns feedback and mix off; infinities clamp like large values.
        ({"feedback": NAN}, {"feedback": 0.0}),
        ({"mix": NAN}, {"mix": 0.0}),
        ({"feedback": -INF}, {"feedback": -1.0}),
        ({"mix": INF}, {"mix": 1.0}),
        ({"delay_ms": NAN}, {"delay_ms": 0.0}),
        ({"delay_ms": -INF}, {"delay_ms": -5.0}),
    ],
)
def test_out_of_range_parameters_clamp(kind, given, acts_as, noise):
    x = noise[:800, :3]
    base = {"type": kind, "delay_ms": 2.0}
    out = run(x, {**base, **given}, sample_rate=8000)
    assert np.array_equal(out, run(x, {**base, **acts_as}, sample_rate=8000))


@pytest.mark.parametrize("kind", ["delay", "ping_pong_delay"])
def test_mix_zero_is_bit_transparent_and_mix_one_is_echo_only(kind, noise):
    assert np.array_equal(run(noise, {"type": kind, "mix": 0.0}), noise)
    out = run(noise, {"type": kind, "mix": 1.0, "delay_ms": 10.0}, sample_rate=1000)
    # The lines start silent: nothing comes out for the first 10 frames.
    assert not out[:10].any()
    assert out[10:].any()


def test_delay_channels_are_independent(noise):
    together = run(noise, {"type": "delay", "delay_ms": 3.0})
    for c in range(noise.shape[1]):
        alone = run(np.ascontiguousarray(noise[:, c:c + 1]), {"type": "delay", "delay_ms": 3.0})
        assert np.array_equal(together[:, c], alone[:, 0])


def test_ping_pong_alternates_sides_and_halves_each_repeat():
    d = 10  # 10 ms at 1 kHz
    out = run(impulse(5 * d + 3, channels=2), {"type": "ping_pong_delay", "delay_ms": 10.0,
                                               "feedback": 0.5, "mix": 1.0}, sample_rate=1000)
    expected = np.zeros_like(out)
    for k in range(1, 6):
        expected[k * d, k % 2] = 0.5 ** (k - 1)  # channel 1 first, then 0, 1, 0, ...
    assert np.array_equal(out, expected)


@pytest.mark.parametrize(
    "delay_ms, weights",
    [(2.5, {2: 0.5, 3: 0.5}), (2.25, {2: 0.75, 3: 0.25}), (2.0, {2: 1.0})],
)
def test_ping_pong_reads_fractional_delays_by_linear_interpolation(delay_ms, weights):
    out = run(impulse(8), {"type": "ping_pong_delay", "delay_ms": delay_ms, "feedback": 0.0,
                           "mix": 1.0}, sample_rate=1000)[:, 0]
    expected = np.zeros(8, dtype=np.float32)
    for frame, weight in weights.items():
        expected[frame] = weight
    assert np.array_equal(out, expected)


def test_ping_pong_keeps_channel_two_to_itself():
    # (That channels from 2 up run as mono is in test_stereo's pair table.)
    spec = {"type": "ping_pong_delay", "delay_ms": 7.3, "feedback": 0.6, "mix": 0.5}
    out = run(impulse(2000, channels=5, channel=2), spec)
    assert not np.delete(out, 2, axis=1).any()
    assert out[1000:, 2].any()


def test_ping_pong_pair_is_crossed_in_output_and_feedback():
    spec = {"type": "ping_pong_delay", "delay_ms": 4.0, "feedback": 0.5, "mix": 1.0}
    # An impulse on channel 1 comes out on channel 0 first, whatever the other channels hold.
    out = run(impulse(20, channels=3, channel=1), spec, sample_rate=1000)
    assert out[4, 0] == 1.0 and out[8, 1] == 0.5 and out[12, 0] == 0.25
    assert not out[:, 2].any()


@pytest.mark.parametrize(
    "spec",
    [
        {"type": "delay", "delay_ms": INF},
        {"type": "delay", "delay_ms": 1e30},
        {"type": "delay", "delay_ms": 1e12},
        {"type": "ping_pong_delay", "delay_ms": INF},
        {"type": "ping_pong_delay", "delay_ms": 1e12},
    ],
)
def test_delay_lines_too_long_for_memory_fail_while_building(spec):
    x = np.zeros((16, 2), dtype=np.float32)
    with pytest.raises(MemoryError):
        run(x, spec)
    # Nothing is processed when a later spec cannot be built either.
    with pytest.raises(MemoryError):
        run(x, [{"type": "gain", "db": 6.0}, spec])


def test_default_ping_pong_delay_is_fractional_at_44_1_khz():
    # 180 ms at 44.1 kHz is exactly 7938 samples: the echo lands on one frame.
    out = run(impulse(8000, channels=2), {"type": "ping_pong_delay", "mix": 1.0}, 44100)
    assert np.flatnonzero(out[:, 1]).tolist() == [7938]
    assert math.isclose(out[7938, 1], 1.0)
