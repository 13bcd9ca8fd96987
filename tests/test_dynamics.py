# SPDX-License-Identifier: BSD-3-Clause
"""Properties shared by the seven dynamics types: channel independence and the handling of non-finite parameters and samples."""

import math

import numpy as np
import pytest

from conftest import SR, run
from kemra.chains.reference import EFFECTS

DYNAMICS_TYPES = [name for name, info in EFFECTS.items() if info.family == "dynamics"]

# One gain for all channels, so that the image holds (its own tests check the shared gain).
LINKED = {"true_peak_limiter"}


@pytest.mark.parametrize("type_name", [name for name in DYNAMICS_TYPES if name not in LINKED])
def test_channels_are_detected_independently(type_name, bursts):
    both = run(bursts, {"type": type_name}, workers=2)
    for c in range(bursts.shape[1]):
        alone = run(np.ascontiguousarray(bursts[:, c:c + 1]), {"type": type_name})
        assert np.array_equal(both[:, c], alone[:, 0]), c


@pytest.mark.parametrize("type_name", DYNAMICS_TYPES)
def test_silence_stays_silent(type_name):
    x = np.zeros((500, 2), np.float32)
    assert np.array_equal(run(x, {"type": type_name}), x)


@pytest.mark.parametrize("name", ["upward_compressor", "Compressor", "gate", "de_esser"])
def test_near_miss_type_names_are_unknown(name):
    with pytest.raises(RuntimeError, match=f"^Unknown effect type: {name}$"):
        run(np.zeros((4, 1), np.float32), {"type": name})


# Each row: a spec with a non-finite or out-of-range value, and a spec that must give the
# identical result on every input.
EQUIVALENT_SPECS = [
    ({"type": "compressor", "attack_ms": math.nan}, {"type": "compressor", "attack_ms": 0.001}),
    ({"type": "compressor", "attack_ms": -5}, {"type": "compressor", "attack_ms": 0}),
    ({"type": "compressor", "ratio": math.nan}, {"type": "compressor", "ratio": 1}),
    ({"type": "compressor", "ratio": math.inf}, {"type": "compressor", "ratio": 1e30}),
    ({"type": "upward_compression", "ratio": math.inf}, {"type": "upward_compression", "ratio": 1e30}),
    ({"type": "upward_compression", "max_gain_db": math.nan}, {"type": "upward_compression", "max_gain_db": 1e4}),
    ({"type": "limiter", "release_ms": math.nan}, {"type": "limiter", "release_ms": -1}),
    ({"type": "limiter", "ceiling_db": math.nan}, {"type": "gain"}),
    ({"type": "limiter", "ceiling_db": math.inf}, {"type": "gain"}),
    ({"type": "expander", "ratio": -2}, {"type": "expander", "ratio": 1}),
    ({"type": "expander", "threshold_db": math.nan}, {"type": "gain"}),
    ({"type": "noise_gate", "threshold_db": -math.inf}, {"type": "noise_gate", "threshold_db": -1e4}),
    ({"type": "deesser", "frequency_hz": math.nan}, {"type": "deesser", "frequency_hz": 1e9}),
    ({"type": "deesser", "amount": math.nan}, {"type": "gain"}),
    ({"type": "transient_shaper", "attack": math.nan, "sustain": math.nan},
     {"type": "transient_shaper", "attack": 0, "sustain": 0}),
    ({"type": "transient_shaper", "attack_ms": math.inf}, {"type": "transient_shaper", "attack_ms": 1e30}),
]


@pytest.mark.parametrize("spec, equivalent", EQUIVALENT_SPECS)
def test_non_finite_parameters_have_defined_meanings(spec, equivalent, bursts):
    out = run(bursts, spec)
    assert np.isfinite(out).all()
    assert np.array_equal(out, run(bursts, equivalent))


@pytest.mark.parametrize("spec", [
    {"type": "compressor", "threshold_db": -math.inf},
    {"type": "compressor", "threshold_db": math.inf, "release_ms": math.inf},
    {"type": "upward_compression", "threshold_db": math.inf},
    {"type": "upward_compression", "threshold_db": -math.inf, "attack_ms": math.inf},
    {"type": "limiter", "ceiling_db": -math.inf},
    {"type": "expander", "threshold_db": math.inf, "ratio": math.inf},
    {"type": "noise_gate", "floor_db": -math.inf, "attack_ms": math.inf},
    {"type": "deesser", "threshold_db": -math.inf, "ratio": math.inf, "amount": math.inf},
    {"type": "transient_shaper", "attack": math.inf, "sustain": -math.inf, "release_ms": -math.inf},
])
def test_infinite_parameters_keep_finite_input_finite(spec, bursts):
    out = run(bursts, spec)
    assert np.isfinite(out).all()
    assert np.abs(out).max() <= 4 * np.abs(bursts).max() * 10 ** (18 / 20)


def test_nan_sample_leaves_each_effect_in_its_documented_state():
    x = np.full((SR, 1), 0.5, np.float32)
    x[1000] = np.nan
    after = slice(1001, None)

    def nan_only_there(out):
        return np.isnan(out[1000, 0]) and np.isfinite(out[after]).all()

    # Compressor and expander: the envelope is stuck at NaN, only the makeup gain remains.
    for type_name in ("compressor", "expander"):
        out = run(x, {"type": type_name, "makeup_db": 6})
        assert nan_only_there(out)
        assert np.array_equal(out[after], run(x[after], {"type": "gain", "db": 6}))
    # Upward compressor (on a level it would boost) and de-esser: gain 1, later samples pass
    # unchanged.
    for type_name, src in (("upward_compression", x * np.float32(0.001)), ("deesser", x)):
        out = run(src, {"type": type_name})
        assert np.array_equal(out[after], src[after])
    # Limiter: only that sample is NaN; the smoothed gain stays finite.
    out = run(x * 4, {"type": "limiter"})
    assert nan_only_there(out) and np.abs(out[after]).max() <= 0.8912510
    # Gate: the target stays at the floor, so an open gate closes.
    out = run(x, {"type": "noise_gate"})
    assert out[999, 0] > 0.49 and np.isfinite(out[after]).all()
    assert out[-1, 0] == pytest.approx(0.5 * 1e-4, rel=1e-3)
    # Transient shaper: its envelopes poison the rest of the channel.
    out = run(x, {"type": "transient_shaper"})
    assert np.isfinite(out[:1000]).all() and np.isnan(out[1000:]).all()


def test_sample_rate_sets_the_time_constants():
    # A 10 ms attack is 480 samples at 48 kHz and 80 at 8 kHz: the same constant input reaches the
    # same gain after the same time.
    def settled_after(sr, ms):
        frames = int(sr * ms / 1000)
        x = np.ones((frames, 1), np.float32)
        return run(x, {"type": "compressor"}, sample_rate=sr)[-1, 0]

    assert settled_after(48000, 30) == pytest.approx(settled_after(8000, 30), rel=2e-3)
    assert settled_after(SR, 30) != pytest.approx(settled_after(SR, 5), rel=1e-2)
