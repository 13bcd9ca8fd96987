# SPDX-License-Identifier: BSD-3-Clause
"""true_peak_limiter: the meter never reads the output above the ceiling, whatever the input; what
stays below it passes untouched; the gain is smooth, shared by the channels and lined up with the
input; non-finite samples and keys do what the reference entry says."""

import math

import numpy as np
import pytest

from _kemra_stream import Chain
from conftest import SR, run
from kemra.levels.meters import measure


def _tp(y, sample_rate=SR):
    return measure(y, sample_rate).true_peak_dbtp


def _stereo(mono):
    return np.ascontiguousarray(np.repeat(np.asarray(mono, np.float64)[:, None], 2, axis=1), dtype=np.float32)


def _music(n, rng, sample_rate=SR):
    """Plucked partials with sharp onsets and a kick-like thump, about -14 dBFS peak."""
    t = np.arange(n) / sample_rate
    out = np.zeros(n)
    for start in range(0, n, sample_rate // 7):
        f = rng.choice([110.0, 146.8, 196.0, 261.6, 329.6])
        tt = t[: n - start]
        note = sum(np.sin(2 * np.pi * f * k * tt + rng.uniform(0, 6)) / k for k in range(1, 9))
        out[start:] += 0.05 * note * np.exp(-tt * 6.0)
        out[start:start + 2000] += 0.15 * np.sin(2 * np.pi * 55 * tt[:2000]) * np.exp(-tt[:2000] * 40)
    return out


def _adversarial():
    rng = np.random.default_rng(5)
    n = SR
    t = np.arange(n) / SR
    clicks = np.zeros(n)
    clicks[::997] = 1.0
    clicks[500::997] = -1e6  # a huge click after silence
    jumps = rng.uniform(-1, 1, n) * np.repeat(10.0 ** rng.uniform(-2, 1, n // 144 + 1), 144)[:n]
    left = _music(n, rng) * 10.0  # pushed up 20 dB
    return {
        "square": _stereo(np.sign(np.sin(2 * np.pi * 997 * t + 0.1))),
        "fs/4 at 45 degrees, +6 dB": _stereo(2.0 * np.sin(2 * np.pi * t * SR / 4 + np.pi / 4)),
        "clicks": _stereo(clicks),
        "noise at +12 dBFS": rng.uniform(-4, 4, (n, 2)).astype(np.float32),
        "level jumping by up to 60 dB every 3 ms": _stereo(jumps),
        "music +20 dB, channels apart": np.stack([left, 0.3 * np.roll(left, 331)], axis=1).astype(np.float32),
    }


ADVERSARIAL = _adversarial()
SETTINGS = [{}, {"ceiling_db": -6.0, "lookahead_ms": 0.5}, {"ceiling_db": 0.0, "lookahead_ms": 50.0, "release_ms": 1.0}]


@pytest.mark.parametrize("settings", SETTINGS, ids=["defaults", "short look-ahead", "long look-ahead, fast release"])
@pytest.mark.parametrize("name", list(ADVERSARIAL))
def test_the_meter_never_reads_the_output_above_the_ceiling(name, settings):
    x = ADVERSARIAL[name]
    ceiling = settings.get("ceiling_db", -1.0)
    y = run(x, {"type": "true_peak_limiter", **settings})
    tp = _tp(y)
    assert tp <= ceiling, (name, tp)
    # It limits rather than silences: the loudest peak still comes close to the ceiling.
    assert tp > ceiling - 1.5, (name, tp)


@pytest.mark.parametrize("sample_rate", [8000, 44100, 96000])
def test_other_rates_hold_the_ceiling_too(sample_rate):
    rng = np.random.default_rng(sample_rate)
    x = _stereo(_music(sample_rate, rng, sample_rate) * 10.0)
    assert _tp(run(x, {"type": "true_peak_limiter"}, sample_rate), sample_rate) <= -1.0


def test_below_the_ceiling_it_changes_nothing_measurable():
    t = np.arange(SR) / SR
    # Below the margin: the input comes out bit for bit, lined up with itself.
    quiet = _stereo(0.85 * np.sin(2 * np.pi * 440 * t))
    assert _tp(quiet) < -1.1
    assert np.array_equal(run(quiet, {"type": "true_peak_limiter"}), quiet)
    # Within the margin below the ceiling: at most 0.1 dB less.
    close = _stereo(10.0 ** (-1.02 / 20.0) * np.sin(2 * np.pi * 440 * t))
    y = run(close, {"type": "true_peak_limiter"})
    assert -0.1 <= _tp(y) - _tp(close) <= 0.0
    assert np.abs(y).max() > 0.98 * np.abs(close).max()


def _resampled_peak_dbtp(x, av):
    """The true peak as meters that upsample 4x through FFmpeg's resampler at its defaults read it."""
    resampler = av.AudioResampler(format="flt", layout="stereo", rate=4 * SR)
    frame = av.AudioFrame.from_ndarray(np.ascontiguousarray(x, np.float32).reshape(1, -1), format="flt",
                                       layout="stereo")
    frame.sample_rate = SR
    upsampled = np.concatenate([f.to_ndarray().ravel() for f in resampler.resample(frame) + resampler.resample(None)])
    return 20 * np.log10(np.abs(upsampled).max())


@pytest.mark.parametrize("seed", [0, 6])
def test_bright_attacks_are_read_as_a_resampling_meter_reads_them(seed):
    """Noise bursts (the attacks of plucked strings) peak between the samples higher than the meter
    reads and, through an interpolator longer than a default resampler's, higher than meters that
    resample read: brought to -1.1 dBTP by both meters, they pass bit for bit; pushed 6 dB over the
    ceiling, the resampling meter reads the output at or below it too."""
    av = pytest.importorskip("av", reason="PyAV is part of the test extra")
    rng = np.random.default_rng(seed)
    x = np.zeros((SR, 2))
    # After a little silence: a resampler reads a stream's first frames as if mirrored before it.
    for start in range(480, SR - 4800, 4800):
        x[start:start + 4800] += rng.uniform(-1, 1, (4800, 2)) * np.exp(-np.arange(4800) / 300)[:, None]
    x = x.astype(np.float32)
    peak = max(_tp(x), _resampled_peak_dbtp(x, av))
    below = x * np.float32(10 ** ((-1.1 - peak) / 20))
    assert np.array_equal(run(below, {"type": "true_peak_limiter"}), below)
    over = x * np.float32(10 ** ((5.0 - peak) / 20))
    y = run(over, {"type": "true_peak_limiter"})
    assert _resampled_peak_dbtp(y, av) <= -1.0 and _tp(y) <= -1.0


def test_the_gain_is_smooth_shared_and_recovers_to_exactly_one():
    """A tone with a burst 20 dB louder in the middle: the gain ramps down before the burst by at
    most 1/(look-ahead + 1) per frame, is the same on both channels, and after the release the
    tone comes out bit for bit again."""
    n = 3 * SR
    t = np.arange(n) / SR
    tone = 0.3 * np.sin(2 * np.pi * 220 * t)
    tone[SR:SR + 4800] *= 10.0
    x = np.stack([tone, 0.1 * tone], axis=1).astype(np.float32)
    y = run(x, {"type": "true_peak_limiter"})
    usable = np.abs(x[:, 0]) > 0.05
    gain = np.ones(n)
    gain[usable] = y[usable, 0] / x[usable, 0]
    gain = np.interp(np.arange(n), np.flatnonzero(usable), gain[usable])
    assert gain.min() < 0.35  # it acted
    assert np.abs(np.diff(gain)).max() <= 1.0 / 241 + 1e-6  # a ramp, never a step
    right = np.abs(x[:, 1]) > 0.005
    assert np.allclose(y[right, 1] / x[right, 1], y[right, 0] / x[right, 0], rtol=1e-5)  # one gain
    assert np.array_equal(y[-SR // 10:], x[-SR // 10:])  # released back to exactly 1 within 2 s


def test_the_output_lines_up_with_the_input_in_one_call_and_in_a_stream():
    spec = {"type": "true_peak_limiter", "lookahead_ms": 2.0}
    chain = Chain([spec], SR, 2)
    assert chain.latency == round(0.002 * SR) + 27
    x = np.zeros((2000, 2), np.float32)
    x[700] = [3.0, -1.5]  # a click: limited, but where it was
    whole = run(x, spec)
    assert np.argmax(np.abs(whole[:, 0])) == 700 and np.argmax(np.abs(whole[:, 1])) == 700
    assert whole[700, 0] > 0 > whole[700, 1]
    pieces = [chain.process(x[i:i + 37]) for i in range(0, len(x), 37)] + [chain.flush()]
    assert np.array_equal(np.concatenate(pieces), whole)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "+inf", "-inf"])
def test_a_non_finite_sample_is_left_out_of_detection(bad):
    """It comes out where it went in (times the gain), and every other output sample is what the
    same input with 0 in its place gives, while the limiter is acting."""
    x = ADVERSARIAL["noise at +12 dBFS"][:8000].copy()
    zeroed = x.copy()
    x[3000, 0], zeroed[3000, 0] = bad, 0.0
    y, ref = run(x, {"type": "true_peak_limiter"}), run(zeroed, {"type": "true_peak_limiter"})
    bad_out = ~np.isfinite(y)
    assert bad_out.sum() == 1 and bad_out[3000, 0]
    if not np.isnan(bad):
        assert np.sign(y[3000, 0]) == np.sign(bad)
    y[3000, 0] = ref[3000, 0]
    assert np.array_equal(y, ref)


@pytest.mark.parametrize(("ceiling", "expected"), [(math.nan, "input"), (math.inf, "input"), (-math.inf, "silence")])
def test_non_finite_ceilings(ceiling, expected):
    x = ADVERSARIAL["noise at +12 dBFS"][:4000]
    y = run(x, {"type": "true_peak_limiter", "ceiling_db": ceiling})
    assert np.array_equal(y, x if expected == "input" else np.zeros_like(x))


def test_a_file_run_lines_the_output_up_with_the_input(tmp_path):
    """Through the file layer, chunk by chunk: a file below the ceiling comes out as it went in,
    every frame in its place and none added or lost."""
    import soundfile

    from kemra.runs.files import process_file

    x = np.ascontiguousarray(ADVERSARIAL["music +20 dB, channels apart"][: SR // 2] * np.float32(0.05))
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    soundfile.write(source, x, SR, subtype="FLOAT")
    process_file(source, target, [{"type": "true_peak_limiter"}], chunk_frames=1000)
    assert np.array_equal(soundfile.read(target, dtype="float32")[0], x)


def test_the_longest_look_ahead_at_the_highest_rate_still_passes_quiet_input_exactly():
    """Look-ahead stops at 2^18 frames, where the held gains' exact sum still averages 1 to 1."""
    x = np.ascontiguousarray(ADVERSARIAL["noise at +12 dBFS"][:3000] * np.float32(0.02))
    assert np.array_equal(run(x, {"type": "true_peak_limiter", "lookahead_ms": 50.0}, 2**31 - 1), x)
