# SPDX-License-Identifier: BSD-3-Clause
"""The reverb: decay per octave band as set, a Gaussian-like dense tail, decorrelated channels,
no DC build-up, the dry path, the predelay, channel layouts and the clamps' NaN outcomes."""

import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import SR, run
from room_measures import iacc, t30, tail_kurtosis


def impulse_response(seconds, channels=1, sample_rate=SR, **keys):
    x = np.zeros((int(seconds * sample_rate), channels), np.float32)
    x[0] = 1.0
    return run(x, {"type": "reverb", "mix": 1.0, "predelay_ms": 0.0, **keys}, sample_rate)


# (decay_s, low_decay_s, high_decay_s): equal bands short and long, and mixed in both directions.
DECAYS = [(0.2, 0.2, 0.2), (1.0, 1.0, 1.0), (10.0, 10.0, 10.0), (2.0, 3.0, 1.0), (0.4, 0.6, 0.25),
          (2.0, 1.5, 3.0)]


@pytest.mark.parametrize(("mid", "low", "high"), DECAYS, ids=[f"{m}/{lo}/{h}" for m, lo, h in DECAYS])
def test_each_octave_band_decays_in_its_set_time(mid, low, high):
    h = impulse_response(1.3 * max(mid, low, high) + 0.3, decay_s=mid, low_decay_s=low, high_decay_s=high)[:, 0]
    measured = {band: t30(h, SR, band) for band in (125, 500, 1000, 2000, 8000)}
    assert measured[125] == pytest.approx(low, rel=0.10)
    for band in (500, 1000, 2000):
        assert measured[band] == pytest.approx(mid, rel=0.05), band
    assert measured[8000] == pytest.approx(high, rel=0.10)


@pytest.mark.parametrize("sample_rate", [44100, 96000])
def test_decays_hold_at_other_sample_rates(sample_rate):
    h = impulse_response(4.2, sample_rate=sample_rate, decay_s=2.0, low_decay_s=3.0, high_decay_s=1.0)[:, 0]
    assert t30(h, sample_rate, 125) == pytest.approx(3.0, rel=0.10)
    assert t30(h, sample_rate, 1000) == pytest.approx(2.0, rel=0.05)
    assert t30(h, sample_rate, 8000) == pytest.approx(1.0, rel=0.10)


def test_the_measure_tells_decays_apart():
    """Guards the helper: a plain exponential decay of known RT60 measures as that RT60, in every band."""
    rng = np.random.default_rng(3)
    t = np.arange(2 * SR) / SR
    h = rng.standard_normal(t.size) * 10 ** (-3 * t / 0.8)  # 60 dB in 0.8 s
    assert t30(h, SR) == pytest.approx(0.8, rel=0.02)
    for band in (125, 1000, 8000):
        assert t30(h, SR, band) == pytest.approx(0.8, rel=0.05)


@pytest.mark.parametrize("mid", [1.5, 4.0])
def test_tail_is_dense_and_decorrelated_between_channels(mid):
    h = impulse_response(2.2, channels=2, decay_s=mid)
    for c in (0, 1):
        assert tail_kurtosis(h[:, c], SR) == pytest.approx(3.0, abs=0.5)
    assert iacc(h[:, 0], h[:, 1], SR) <= 0.3
    # Width 0 gives every channel the same output.
    narrow = impulse_response(0.5, channels=2, decay_s=mid, width=0.0)
    assert np.array_equal(narrow[:, 0], narrow[:, 1])
    assert iacc(narrow[:, 0], narrow[:, 1], SR) == pytest.approx(1.0)


def test_no_dc_builds_up_after_a_distortion_with_an_offset():
    t = np.arange(12 * SR) / SR
    offset = 0.3
    driven = (offset + np.tanh(4 * np.sin(2 * np.pi * 110 * t))).astype(np.float32)[:, None]
    long = {"decay_s": 10.0, "low_decay_s": 10.0}
    wet = run(driven, {"type": "reverb", "mix": 1.0, **long})
    assert abs(wet[-4 * SR:, 0].astype(np.float64).mean()) < 1e-3 * offset
    # The dry share keeps the input's offset, and nothing is added to it.
    half = run(driven, {"type": "reverb", "mix": 0.5, **long})
    assert half[-4 * SR:, 0].astype(np.float64).mean() == pytest.approx(0.5 * driven[-4 * SR:, 0].mean(), abs=1e-3)


def test_mix_zero_passes_the_input_unchanged(noise):
    assert np.array_equal(run(noise, {"type": "reverb", "mix": 0.0}), noise)
    assert np.array_equal(run(noise, {"type": "reverb", "mix": float("nan")}), noise)


@pytest.mark.parametrize("predelay_ms", [0.0, 10.0, 37.5, 500.0])
def test_predelay_places_the_first_reflection(predelay_ms):
    start = 100
    x = np.zeros((start + SR, 2), np.float32)
    x[start] = 1.0
    y = run(x, {"type": "reverb", "mix": 1.0, "predelay_ms": predelay_ms})
    onset = start + round(predelay_ms * SR / 1000)
    assert not y[:onset].any()
    assert (y[onset] != 0).all()


def test_channels_share_one_network_and_hear_their_own_pattern():
    rng = np.random.default_rng(5)
    mono = rng.uniform(-0.5, 0.5, (SR // 2, 1)).astype(np.float32)
    spec = {"type": "reverb", "mix": 1.0}
    # The network hears the channels' mean: a signal in either channel gives the same wet output.
    left = np.hstack([mono, np.zeros_like(mono)])
    right = np.hstack([np.zeros_like(mono), mono])
    assert np.array_equal(run(left, spec), run(right, spec))
    # Nine channels of the same signal: seven different patterns, then they repeat.
    nine = run(np.repeat(mono, 9, axis=1), spec)
    assert nine.shape == (SR // 2, 9) and np.isfinite(nine).all()
    assert len({nine[:, c].tobytes() for c in range(7)}) == 7
    assert np.array_equal(nine[:, 7], nine[:, 0]) and np.array_equal(nine[:, 8], nine[:, 1])
    # Mono hears channel 0's pattern at the same level as stereo's channel 0 hears its own.
    alone = run(mono, spec)[:, 0]
    assert np.sqrt(np.mean(alone**2)) == pytest.approx(np.sqrt(np.mean(nine[:, 0] ** 2)), rel=0.5)


CLAMPED = [
    ("decay_s", np.nan, 0.1), ("decay_s", -np.inf, 0.1), ("decay_s", np.inf, 100.0),
    ("low_decay_s", np.nan, 0.1), ("high_decay_s", np.inf, 100.0),
    ("size", np.nan, 0.1), ("size", np.inf, 5.0),
    ("predelay_ms", np.nan, 0.0), ("predelay_ms", np.inf, 500.0),
    ("diffusion", np.nan, 0.0), ("width", np.nan, 0.0), ("width", np.inf, 1.0),
]


@pytest.mark.parametrize(("key", "value", "edge"), CLAMPED, ids=[f"{k}={v}" for k, v, _ in CLAMPED])
def test_non_finite_keys_take_their_stated_edge(key, value, edge):
    rng = np.random.default_rng(8)
    x = rng.uniform(-0.5, 0.5, (4000, 2)).astype(np.float32)
    assert np.array_equal(run(x, {"type": "reverb", key: value}), run(x, {"type": "reverb", key: edge}))


def test_diffusion_zero_leaves_plain_delays():
    """Without diffusion the all-passes only delay: the wet signal starts 27 ms after the predelay."""
    x = np.zeros((SR // 10, 1), np.float32)
    x[0] = 1.0
    y = run(x, {"type": "reverb", "mix": 1.0, "predelay_ms": 0.0, "diffusion": 0.0})[:, 0]
    delay = sum(round(ms * SR / 1000) for ms in (3.1, 4.7, 7.9, 11.3))
    assert np.nonzero(y)[0][0] == delay


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "+inf", "-inf"])
def test_a_bad_sample_is_heard_as_silence_and_the_network_stays_finite(bad):
    rng = np.random.default_rng(9)
    x = rng.uniform(-0.5, 0.5, (SR // 2, 3)).astype(np.float32)
    x[1000, 1] = bad
    y = run(x, {"type": "reverb"})
    assert np.array_equal(~np.isfinite(y), np.eye(1, x.size, 1000 * 3 + 1, dtype=bool).reshape(x.shape))
    silenced = x.copy()
    silenced[1000] = 0.0
    expected = run(silenced, {"type": "reverb"})
    keep = np.ones(len(x), bool)
    keep[1000] = False
    assert np.array_equal(y[keep], expected[keep])
    # Huge finite samples are held, not turned into infinities inside the network.
    loud = np.full((SR // 4, 2), 3e38, np.float32)
    assert np.isfinite(run(loud, {"type": "reverb", "mix": 1.0})).all()


def test_state_is_counted_against_the_memory_limit():
    """At an absurd sample rate the lines (sized by `size`) and the predelay line are refused by
    name, under an address-space limit 1 GiB above what the child has mapped."""
    code = """
import resource, numpy as np, _kemra_core
mapped = int(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmSize:"))) * 1024
resource.setrlimit(resource.RLIMIT_AS, (mapped + 2**30, resource.RLIM_INFINITY))
for spec in ({"type": "reverb"}, {"type": "reverb", "size": 0.1, "predelay_ms": 500}, {"type": "reverb", "size": 0.1}):
    try:
        _kemra_core.process_pipeline(np.zeros((4, 2), np.float32), 2**31 - 1, [spec])
        print("built")
    except MemoryError as error:
        print("MemoryError:", error)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    lines = result.stdout.splitlines()
    assert result.returncode == 0 and len(lines) == 3, (result.stdout, result.stderr)
    assert re.fullmatch(r"MemoryError: reverb: 'size' 1 needs 4\.\d GiB of delay lines; .+ available", lines[0]), lines[0]
    assert re.fullmatch(r"MemoryError: reverb: 'predelay_ms' 500 needs 4\.0 GiB of predelay line; .+ available",
                        lines[1]), lines[1]
    assert lines[2] == "built"
