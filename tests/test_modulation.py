# SPDX-License-Identifier: BSD-3-Clause
"""Chorus, flanger, vibrato, tremolo, auto-pan, phaser and rotary speaker."""

import numpy as np
import pytest

from conftest import run
from kemra.chains.reference import EFFECTS

NAN = float("nan")
INF = float("inf")
F = np.float32
TWO_PI = F(6.2831855)
QUARTER_PI = F(0.7853982)

MODULATION_TYPES = [name for name, info in EFFECTS.items() if info.family == "modulation"]


def impulse(frames, channels=1):
    x = np.zeros((frames, channels), dtype=np.float32)
    x[0, :] = 1.0
    return x


# --- shared properties --------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["chorus", "flanger", "phaser", "rotary_speaker"])
def test_mix_zero_is_bit_transparent(kind, noise):
    assert np.array_equal(run(noise, {"type": kind, "mix": 0.0}), noise)


@pytest.mark.parametrize(
    "kind, given, acts_as",
    [
        # Rates: zero, negative, NaN and +inf all run the oscillator at 0.01 Hz.
        *[(kind, {"rate_hz": value}, {"rate_hz": 0.01})
          for kind in MODULATION_TYPES for value in (0.0, -3.0, NAN, INF, -INF)],
        # A NaN depth, mix or feedback turns that parameter off.
        *[(kind, {key: NAN}, {key: 0.0})
          for kind, keys in [("chorus", ("mix", "feedback", "depth_ms")), ("flanger", ("feedback",)),
                             ("tremolo", ("depth",)), ("auto_pan", ("depth",)),
                             ("phaser", ("depth", "feedback", "mix")), ("rotary_speaker", ("depth", "mix"))]
          for key in keys],
        ("chorus", {"delay_ms": NAN}, {"delay_ms": 0.0}),
        ("vibrato", {"delay_ms": -INF}, {"delay_ms": -1.0}),
        ("chorus", {"feedback": 7.0}, {"feedback": 1.0}),
        ("flanger", {"mix": -1.0}, {"mix": 0.0}),
        ("tremolo", {"depth": 3.0}, {"depth": 1.0}),
        ("auto_pan", {"depth": -INF}, {"depth": 0.0}),
        ("phaser", {"center_hz": 10.0}, {"center_hz": 80.0}),
        ("phaser", {"center_hz": NAN}, {"center_hz": 80.0}),
        ("phaser", {"stages": 0}, {"stages": 1}),
        ("phaser", {"stages": -7}, {"stages": 1}),
        ("phaser", {"feedback": -INF}, {"feedback": -1.0}),
        ("rotary_speaker", {"crossover_hz": 1.0}, {"crossover_hz": 5.0}),
        ("rotary_speaker", {"crossover_hz": 1e9}, {"crossover_hz": 0.499 * 8000}),
        ("rotary_speaker", {"crossover_hz": NAN}, {"crossover_hz": 1e9}),
        ("rotary_speaker", {"rate_hz": 0.005}, {"rate_hz": 0.01}),
    ],
)
def test_parameters_clamp_and_non_finite_values_are_well_defined(kind, given, acts_as, noise):
    x = noise[:1500, :3]
    out = run(x, {"type": kind, **given}, sample_rate=8000)
    assert np.isfinite(out).all()
    assert np.array_equal(out, run(x, {"type": kind, **acts_as}, sample_rate=8000))


@pytest.mark.parametrize(
    "spec",
    [
        {"type": "chorus", "depth_ms": 1e12},
        {"type": "flanger", "depth_ms": INF},
        {"type": "vibrato", "depth_ms": -INF},
        {"type": "chorus", "delay_ms": INF},
        {"type": "vibrato", "delay_ms": 1e30},
        {"type": "phaser", "stages": 2**31 - 1},
    ],
)
def test_absurd_lengths_raise_memory_error_while_building(spec):
    x = np.zeros((16, 16), dtype=np.float32)
    with pytest.raises(MemoryError):
        run(x, spec)


def test_every_time_and_modulation_type_is_served():
    x = np.zeros((4, 2), dtype=np.float32)
    for kind in ["delay", "ping_pong_delay", *MODULATION_TYPES]:
        assert np.array_equal(run(x, {"type": kind}), x)


# --- modulated delay ----------------------------------------------------------------------------


def swept_read_reference(x, sample_rate, delay_ms, depth_ms, rate_hz, channel):
    """The input read at the swept delay of one channel, in float32, with no feedback."""
    sr = F(sample_rate)
    base = max(F(delay_ms) * sr / F(1000), F(1))
    depth = sr * F(depth_ms) / F(1000)
    omega = F(rate_hz) * TWO_PI
    offset = F(channel) * F(1.5707964)
    out = np.zeros(len(x), dtype=np.float32)
    for n in range(len(x)):
        angle = (F(n) / sr) * omega
        d = max((np.sin(offset + angle, dtype=np.float32) + F(1)) * F(0.5) * depth + base, F(1))
        p = F(n) - d
        i0 = int(np.floor(p))
        frac = p - F(i0)
        older = x[i0] if i0 >= 0 else F(0)
        newer = x[i0 + 1] if i0 + 1 >= 0 else F(0)
        out[n] = (F(1) - frac) * older + frac * newer
    return out


def test_vibrato_reads_each_channel_at_its_quarter_cycle_offset_delay():
    # At 1 kHz: base 10 samples, depth 4. At frame 0 channel 0 sits mid-sweep (12 samples) and
    # channel 1 at the top (14); channel 2 mid-sweep again and channel 3 at the bottom (10).
    x = np.random.default_rng(3).uniform(-1, 1, size=(60, 4)).astype(np.float32)
    params = {"delay_ms": 10.0, "depth_ms": 4.0, "rate_hz": 7.0}
    out = run(x, {"type": "vibrato", **params}, sample_rate=1000)
    for c in range(4):
        expected = swept_read_reference(x[:, c], 1000, channel=c, **params)
        np.testing.assert_allclose(out[:, c], expected, rtol=0, atol=1e-5)  # sinf and NumPy may differ by an ulp
    slow = run(impulse(20, 4), {"type": "vibrato", "delay_ms": 10.0, "depth_ms": 4.0,
                                "rate_hz": 0.01}, sample_rate=1000)
    assert [int(np.argmax(slow[:, c])) for c in range(4)] == [12, 14, 12, 10]


def test_vibrato_is_wet_only_whatever_the_mix(noise):
    reference = run(noise, {"type": "vibrato"})
    for mix in (0.0, 0.3, NAN):
        assert np.array_equal(run(noise, {"type": "vibrato", "mix": mix}), reference)
    # Its lines start silent, so the first frames are silent too.
    assert not reference[:200].any()


@pytest.mark.parametrize(
    "delay_ms, weights", [(2.5, {2: 0.5, 3: 0.5}), (2.25, {2: 0.75, 3: 0.25}), (0.0, {1: 1.0})]
)
def test_modulated_delay_without_depth_is_a_fixed_fractional_delay(delay_ms, weights):
    out = run(impulse(8), {"type": "vibrato", "delay_ms": delay_ms, "depth_ms": 0.0},
              sample_rate=1000)[:, 0]
    expected = np.zeros(8, dtype=np.float32)
    for frame, weight in weights.items():
        expected[frame] = weight
    assert np.array_equal(out, expected)


def test_chorus_feeds_the_wet_signal_back():
    # Fixed 5-sample delay, feedback 0.5, fully wet: echoes at 5, 10, 15 halving.
    out = run(impulse(17), {"type": "chorus", "delay_ms": 5.0, "depth_ms": 0.0, "mix": 1.0,
                            "feedback": 0.5}, sample_rate=1000)[:, 0]
    expected = np.zeros(17, dtype=np.float32)
    expected[[5, 10, 15]] = [1.0, 0.5, 0.25]
    assert np.array_equal(out, expected)


def fed_back_reference(x, sample_rate, delay_ms, depth_ms, rate_hz, mix, feedback):
    """A chorus channel 0 with feedback in float32, its line kept as an unbounded history."""
    sr = F(sample_rate)
    base = max(F(delay_ms) * sr / F(1000), F(1))
    depth = sr * F(depth_ms) / F(1000)
    omega = F(rate_hz) * TWO_PI
    line = np.zeros(len(x), dtype=np.float32)
    out = np.zeros(len(x), dtype=np.float32)
    for n in range(len(x)):
        d = max((np.sin((F(n) / sr) * omega, dtype=np.float32) + F(1)) * F(0.5) * depth + base, F(1))
        p = F(n) - d
        i0 = int(np.floor(p))
        frac = p - F(i0)
        older = line[i0] if i0 >= 0 else F(0)
        newer = line[i0 + 1] if i0 + 1 >= 0 else F(0)
        wet = (F(1) - frac) * older + frac * newer
        out[n] = x[n] * (F(1) - F(mix)) + F(mix) * wet
        line[n] = wet * F(feedback) + x[n]
    return out


@pytest.mark.parametrize("rate_hz", [2.0, 37.0])
def test_swept_delays_with_feedback_across_short_and_long_reads(rate_hz):
    # Base 2 samples and depth 8 at 1 kHz: the delay sweeps across 4 samples, where the taps of
    # neighbouring frames start to depend on each other's writes, slowly (whole runs of frames on
    # either side) or fast (within every run). Strong feedback makes any slot read too early or
    # too late show.
    params = {"delay_ms": 2.0, "depth_ms": 8.0, "rate_hz": rate_hz, "mix": 0.6, "feedback": 0.8}
    x = np.random.default_rng(5).uniform(-1, 1, size=(1500, 1)).astype(np.float32)
    out = run(x, {"type": "chorus", **params}, sample_rate=1000)
    # Positions in the line are formed in float from a wrapped index here and an absolute one
    # there, so the fractions differ in their last bits.
    np.testing.assert_allclose(out[:, 0], fed_back_reference(x[:, 0], 1000, **params), rtol=0, atol=2e-3)
    for block_size in (1, 5, 300):
        assert np.array_equal(run(x, {"type": "chorus", **params}, sample_rate=1000, block_size=block_size), out)


# --- tremolo and auto-pan -----------------------------------------------------------------------


def test_tremolo_first_gain_and_range_at_defaults():
    sr = 44100
    x = np.ones((sr, 2), dtype=np.float32)
    out = run(x, {"type": "tremolo"}, sample_rate=sr)
    assert out[0, 0] == F(0.75)
    assert out.min() >= 0.5 and out.max() <= 1.0
    assert out.min() < 0.5001 and out.max() > 0.9999
    # The phase advances by 5 x 2 pi / 44100 per sample.
    increment = F(5) * TWO_PI / F(sr)
    phase = F(0)
    for n in range(5):
        gain = (np.sin(phase, dtype=np.float32) + F(1)) * F(0.5) * F(0.5) + F(0.5)
        assert abs(out[n, 0] - gain) <= 1e-7
        phase = phase + increment
    assert np.array_equal(out[:, 0], out[:, 1])


def test_tremolo_depth_extremes(noise):
    assert np.array_equal(run(noise, {"type": "tremolo", "depth": 0.0}), noise)
    gains = run(np.ones((48000, 1), dtype=np.float32), {"type": "tremolo", "depth": 1.0})
    assert gains.min() >= 0.0 and gains.max() <= 1.0 and gains.min() < 1e-6


def test_auto_pan_holds_the_centre_at_depth_zero_and_starts_there_at_any_depth(noise):
    stereo = noise[:, :2].copy()
    centred = run(stereo, {"type": "auto_pan", "depth": 0.0})
    np.testing.assert_allclose(centred, stereo * F(0.70710677), rtol=2e-7, atol=0)
    for depth in (0.3, 1.0):
        out = run(stereo, {"type": "auto_pan", "depth": depth, "rate_hz": 50.0})
        np.testing.assert_allclose(out[0], stereo[0] * F(0.70710677), rtol=2e-7, atol=0)


def test_auto_pan_swings_the_balance_without_mixing_channels():
    x = np.zeros((48000, 3), dtype=np.float32)
    x[:, 0] = 1.0
    x[:, 2] = 0.5
    out = run(x, {"type": "auto_pan", "rate_hz": 1.0, "depth": 1.0})
    assert not out[:, 1].any()  # the silent right channel gets nothing from the left
    assert np.array_equal(out[:, 2], x[:, 2])  # channels from 2 up pass unchanged
    # A quarter cycle in (s = 1) the left side is silenced; three quarters in it is at full level.
    assert out[12000, 0] < 1e-6 and out[36000, 0] > 0.99999


def test_auto_pan_leaves_a_mono_buffer_untouched(noise):
    mono = np.ascontiguousarray(noise[:, :1])
    assert np.array_equal(run(mono, {"type": "auto_pan"}), mono)


# --- phaser -------------------------------------------------------------------------------------


def test_phaser_first_output_is_minus_the_allpass_coefficient():
    # Defaults at 44.1 kHz: swept frequency 871.875 Hz at frame 0, a about 0.8829.
    out = run(impulse(4), {"type": "phaser", "mix": 1.0, "feedback": 0.0, "stages": 1}, 44100)
    t = np.tan(F(871.875) * F(3.1415927) / F(44100), dtype=np.float32)
    a = (F(1) - t) / (t + F(1))
    assert abs(out[0, 0] + a) <= 1e-6
    assert abs(a - 0.8829) < 1e-4


def test_phaser_keeps_identical_channels_identical():
    x = np.repeat(np.random.default_rng(9).uniform(-1, 1, (4000, 1)).astype(np.float32), 2, axis=1)
    out = run(x, {"type": "phaser", "stages": 6, "feedback": 0.7})
    assert np.array_equal(out[:, 0], out[:, 1])
    assert not np.array_equal(out, x)


def test_phaser_allpass_chain_keeps_the_level_of_a_steady_sine():
    # Fully wet, no feedback, a fixed break frequency: the all-pass passes a sine at unit gain.
    sr = 48000
    t = np.arange(sr) / sr
    x = (0.5 * np.sin(2 * np.pi * 1000 * t)).astype(np.float32)[:, None]
    out = run(x, {"type": "phaser", "mix": 1.0, "feedback": 0.0, "depth": 0.0, "stages": 8})
    assert abs(np.abs(out[sr // 2:]).max() - 0.5) < 1e-3


# --- rotary speaker -----------------------------------------------------------------------------


def lowpass_b0(frequency, sample_rate, q=F(0.70710677)):
    w0 = F(6.2831855) * F(frequency) / F(sample_rate)
    alpha = np.sin(w0, dtype=np.float32) / (F(2) * q)
    return ((F(1) - np.cos(w0, dtype=np.float32)) / F(2)) / (F(1) + alpha)


def test_rotary_first_frame_is_drum_at_0_9_plus_centred_horn():
    out = run(impulse(3, 2), {"type": "rotary_speaker", "mix": 1.0})
    low = lowpass_b0(900, 48000)
    expected = low * F(0.9) + (F(1) - low) * F(0.70710677)
    np.testing.assert_allclose(out[0], [expected, expected], rtol=1e-6)


def test_rotary_pans_the_first_pair(noise):
    # (That channels from 2 up run as mono is in test_stereo's pair table.)
    spec = {"type": "rotary_speaker", "rate_hz": 6.0, "depth": 1.0, "mix": 1.0}
    # Identical input on the pair comes out different once the horn swings.
    pair = np.repeat(noise[:, :1], 2, axis=1)
    out = run(pair, spec)
    assert np.abs(out[:, 0] - out[:, 1]).max() > 0.1
