# SPDX-License-Identifier: BSD-3-Clause
"""Gain laws of the level-driven dynamics: compressor, upward compressor, limiter, expander and
noise gate, pinned down by worked numbers."""

import ctypes
import ctypes.util

import numpy as np
import pytest

from conftest import SR, run

CEILING = 10 ** (-1 / 20)  # the limiter's default ceiling, about 0.8913


def constant(value, seconds=1.0, channels=1):
    return np.full((int(SR * seconds), channels), value, np.float32)


def coefficient(ms, sample_rate=SR):
    """One-pole coefficient e^(-1 / n), n = (ms * 0.001) * sample_rate, all in float32. Near 1 a
    one-ulp difference in the exponential is a relative 3e-5 of 1 - c, hence the tolerances."""
    n = (np.float32(ms) * np.float32(0.001)) * np.float32(sample_rate)
    return np.exp(np.float32(-1.0) / n)


@pytest.fixture
def quiet_noise():
    rng = np.random.default_rng(3)
    return rng.uniform(-0.12, 0.12, size=(4000, 2)).astype(np.float32)


# ---------------------------------------------------------------- compressor

def test_compressor_defaults_leave_material_below_threshold_untouched(quiet_noise):
    # Peaks of 0.12 stay below 10^(-18/20) = 0.1259, and the makeup factor is exactly 1.
    assert np.array_equal(run(quiet_noise, {"type": "compressor"}), quiet_noise)


def test_compressor_settles_on_the_hard_knee_law():
    # Envelope 1 lies 18 dB above the threshold: gain 18 * (1/4 - 1) = -13.5 dB.
    out = run(constant(1.0), {"type": "compressor"})
    assert out[-1, 0] == pytest.approx(10 ** (-13.5 / 20), rel=1e-4)
    assert out[-1, 0] == pytest.approx(0.2113, abs=1e-4)
    # Ratio 2 from the same level: 18 * (1/2 - 1) = -9 dB.
    out = run(constant(1.0), {"type": "compressor", "ratio": 2})
    assert out[-1, 0] == pytest.approx(10 ** (-9 / 20), rel=1e-4)


def test_compressor_first_samples_follow_the_attack():
    x = constant(1.0, 0.05)
    out = run(x, {"type": "compressor"})
    # The envelope starts at 0; the first sample only lifts it to 1 - c, below the threshold.
    a = coefficient(10)
    envelope = np.float32(1) - a
    assert envelope < 10 ** (-18 / 20)
    assert out[0, 0] == 1.0
    # Independent float32 walk of the envelope for the first 200 samples.
    e = np.float32(0)
    threshold = np.float32(10 ** (-18 / 20))
    expected = []
    for _ in range(200):
        e = a * e + (np.float32(1) - a) * np.float32(1)
        g = (e / threshold) ** np.float32(-0.75) if e > threshold else np.float32(1)
        expected.append(g)
    np.testing.assert_allclose(out[:200, 0], expected, rtol=1e-4)
    # The gain falls monotonically towards the settled value.
    assert np.all(np.diff(out[:2000, 0]) <= 0)


@pytest.mark.parametrize("attack_ms", [0, -3, 0.001, 1e-9])
def test_compressor_attack_at_the_floor_is_instantaneous(attack_ms):
    out = run(constant(1.0, 0.01), {"type": "compressor", "attack_ms": attack_ms})
    assert out[0, 0] == pytest.approx(10 ** (-13.5 / 20), rel=1e-4)
    assert np.array_equal(out, run(constant(1.0, 0.01), {"type": "compressor", "attack_ms": 0.001}))


def test_compressor_makeup_applies_to_every_sample(quiet_noise):
    out = run(quiet_noise, {"type": "compressor", "makeup_db": 6})
    assert np.array_equal(out, run(quiet_noise, {"type": "gain", "db": 6}))
    nonzero = quiet_noise != 0
    assert np.allclose(out[nonzero] / quiet_noise[nonzero], 1.9953, rtol=1e-4)


@pytest.mark.parametrize("ratio", [1, 0.5, 0, -4])
def test_compressor_ratio_at_or_below_one_leaves_only_makeup(ratio):
    x = constant(1.0, 0.1)
    out = run(x, {"type": "compressor", "ratio": ratio, "makeup_db": -3})
    assert np.array_equal(out, run(x, {"type": "gain", "db": -3}))


# ---------------------------------------------------------------- upward compressor

@pytest.mark.parametrize("level, gain_db", [
    (0.001, 9.0),     # 18 dB below the threshold, ratio 2: half of it
    (0.00001, 18.0),  # would need 29 dB: capped at max_gain_db
])
def test_upward_compressor_settles_on_its_law_and_cap(level, gain_db):
    out = run(constant(level), {"type": "upward_compression"})
    assert out[-1, 0] / np.float32(level) == pytest.approx(10 ** (gain_db / 20), rel=1e-4)


def test_upward_compressor_leaves_loud_material_and_silence_alone():
    x = constant(0.02, 0.5)  # -34 dBFS, above the -42 dB threshold once the envelope has risen
    out = run(x, {"type": "upward_compression"})
    e = np.float32(0)
    a = coefficient(12)
    n_active = 0
    while e < 10 ** (-42 / 20):  # samples before the envelope reaches the threshold are boosted
        e = a * e + (np.float32(1) - a) * np.float32(0.02)
        n_active += 1
    assert np.all(out[: n_active - 1, 0] > 0.02)
    assert np.array_equal(out[n_active + 1:], x[n_active + 1:])
    # Zeros between non-zero samples: gain 1 while the envelope is 0, x * g = 0 afterwards.
    z = np.zeros((300, 1), np.float32)
    assert np.array_equal(run(z, {"type": "upward_compression"}), z)


def test_upward_compressor_negative_cap_attenuates_the_active_range():
    x = constant(0.001, 0.2)
    out = run(x, {"type": "upward_compression", "max_gain_db": -6})
    assert np.array_equal(out, run(x, {"type": "gain", "db": -6}))


# ---------------------------------------------------------------- the power behind both laws

def library_float_functions():
    """The C library's single-precision functions, called directly: the model below must round
    exactly as the core's kernels do."""
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    for name, arity in (("powf", 2), ("expf", 1), ("exp10f", 1)):
        getattr(libm, name).restype = ctypes.c_float
        getattr(libm, name).argtypes = [ctypes.c_float] * arity
    return libm


def compressor_model(x, kind, threshold_db, ratio, attack_ms, release_ms, cap_db):
    """One channel of the compressor or the upward compressor, sample by sample in float32 with
    the library's powf, expf and exp10f."""
    libm = library_float_functions()
    f = np.float32

    def db_to_linear(db):
        return f(libm.exp10f(f(db) / f(20)))

    def coeff(ms):
        return f(libm.expf(f(-1) / ((f(max(ms, 0.001)) * f(0.001)) * f(SR))))

    attack, release, threshold = coeff(attack_ms), coeff(release_ms), db_to_linear(threshold_db)
    ratio = f(max(ratio, 1))
    if kind == "compressor":
        exponent = (f(1) / ratio) + f(-1)
    else:
        exponent = (ratio + f(-1)) / ratio
        cap = db_to_linear(cap_db)
    e = f(0)
    out = np.empty_like(x)
    for i, sample in enumerate(x):
        magnitude = abs(sample)
        k = attack if magnitude > e else release
        e = (k * e) + ((f(1) - k) * magnitude)
        g = f(1)
        if kind == "compressor" and e > threshold and e > 0:
            g = f(libm.powf(e / threshold, exponent))
        elif kind == "upward_compression" and 0 < e < threshold:
            g = min(f(libm.powf(threshold / max(e, f(1e-6)), exponent)), cap)
        out[i] = sample * g
    return out


@pytest.mark.parametrize("kind, threshold_db, ratio", [
    ("compressor", -18, 4), ("compressor", -30, 1.37), ("compressor", 0, 50), ("compressor", -60, 1.0001),
    ("upward_compression", -42, 2), ("upward_compression", -20, 7.3), ("upward_compression", -80, 1.01),
])
def test_gains_follow_the_library_power_function_bit_for_bit(kind, threshold_db, ratio):
    # Levels from -140 dB to +30 dB with fast ballistics, so that the power function sees bases
    # across its whole range: any lane-wise shortcut must give the library's bits, or fall back.
    rng = np.random.default_rng(11)
    x = (np.sign(rng.uniform(-1, 1, 6000)) * 10 ** rng.uniform(-7, 1.5, 6000)).astype(np.float32)
    spec = {"type": kind, "threshold_db": threshold_db, "ratio": ratio, "attack_ms": 0.05, "release_ms": 0.3}
    expected = compressor_model(x, kind, threshold_db, ratio, 0.05, 0.3, 18)
    assert np.array_equal(run(x[:, None], spec)[:, 0], expected)


# ---------------------------------------------------------------- limiter

def test_limiter_never_exceeds_its_ceiling():
    rng = np.random.default_rng(11)
    x = (rng.standard_normal((20000, 2)) * 3).astype(np.float32)
    for spec, ceiling in [({"type": "limiter"}, CEILING),
                          ({"type": "limiter", "ceiling_db": 0}, 1.0),
                          ({"type": "limiter", "ceiling_db": -12, "attack_ms": 50}, 10 ** (-12 / 20))]:
        out = run(x, spec)
        assert np.abs(out).max() <= np.float32(ceiling) * (1 + 1e-6)
    # 0 dB clamps at exactly 1.0.
    assert np.abs(run(x, {"type": "limiter", "ceiling_db": 0})).max() == 1.0


def test_limiter_passes_material_below_the_ceiling_bit_for_bit():
    rng = np.random.default_rng(12)
    x = rng.uniform(-0.89, 0.89, size=(5000, 3)).astype(np.float32)
    assert np.array_equal(run(x, {"type": "limiter"}), x)
    loud = np.float32(1.9) * x
    assert np.array_equal(run(loud, {"type": "limiter", "ceiling_db": 6}), loud)


def test_lone_full_scale_sample_comes_out_at_the_ceiling_symmetrically():
    x = np.zeros((50, 1), np.float32)
    x[10] = 1.0
    out = run(x, {"type": "limiter"})
    negative = run(-x, {"type": "limiter"})
    assert out[10, 0] == pytest.approx(CEILING, rel=1e-6)
    assert negative[10, 0] == -out[10, 0]
    assert np.count_nonzero(out) == 1


def test_limiter_holds_a_constant_at_the_ceiling():
    out = run(constant(1.0, 0.1), {"type": "limiter"})
    assert np.allclose(out[:, 0], CEILING, rtol=1e-5)


def test_limiter_recovers_with_the_release_constant():
    loud = constant(1.0, 0.1)
    quiet = constant(0.5, 0.2)
    out = run(np.concatenate([loud, quiet]), {"type": "limiter"})[len(loud):, 0]
    gain = out / np.float32(0.5)
    # The gain left by the loud passage (the ceiling) rises towards 1 with the 60 ms constant.
    n = np.array([0, 480, 2880, 5760])
    expected = 1 - (1 - CEILING) * np.exp(-(n + 1) / (0.06 * SR))
    np.testing.assert_allclose(gain[n], expected, rtol=2e-4)
    assert gain[0] < 0.9 and gain[-1] < 1.0


# ---------------------------------------------------------------- expander

def test_expander_settles_on_its_law():
    # 0.001 is 25 dB below -35 dBFS; ratio 2 doubles that distance: -25 dB of gain.
    out = run(constant(0.001), {"type": "expander"})
    assert out[-1, 0] == pytest.approx(0.001 * 10 ** (-25 / 20), rel=1e-4)
    out = run(constant(0.001), {"type": "expander", "ratio": 3, "makeup_db": 10})
    assert out[-1, 0] == pytest.approx(0.001 * 10 ** ((-50 + 10) / 20), rel=1e-4)


def test_expander_is_transparent_once_the_envelope_is_above_threshold():
    x = constant(1.0, 0.05)
    out = run(x, {"type": "expander"})
    # The envelope starts at 0, so the first samples are expanded against it.
    assert out[0, 0] < 0.2
    above = np.nonzero(out[:, 0] == 1.0)[0]
    assert above[0] < 10 and np.array_equal(out[above[0]:], x[above[0]:])


@pytest.mark.parametrize("ratio", [1, 0.2, -1])
def test_expander_ratio_at_or_below_one_leaves_only_makeup(ratio):
    x = constant(0.001, 0.1)
    out = run(x, {"type": "expander", "ratio": ratio, "makeup_db": 4})
    assert np.array_equal(out, run(x, {"type": "gain", "db": 4}))


# ---------------------------------------------------------------- noise gate

def test_gate_starts_closed_and_opens_with_the_attack():
    out = run(constant(0.5, 0.1), {"type": "noise_gate"})[:, 0]
    # Independent float32 walk for the first samples.
    a, r = coefficient(3), coefficient(60)
    threshold = np.float32(10 ** (-45 / 20))
    floor = np.float32(1e-4)
    e, g = np.float32(0), floor
    expected = []
    for _ in range(5):
        e = a * e + (np.float32(1) - a) * np.float32(0.5)
        t = np.float32(1) if e >= threshold else floor
        k = a if t > g else r
        g = k * g + (np.float32(1) - k) * t
        expected.append(g * np.float32(0.5))
    np.testing.assert_allclose(out[:5], expected, rtol=1e-5)
    assert out[0] == pytest.approx(0.5e-4, rel=1e-4)  # still closed: envelope 0.0035 < 0.0056
    assert out[1] > 50 * out[0]
    assert out[-1] == pytest.approx(0.5, rel=1e-5)


def test_gate_opens_at_an_envelope_equal_to_the_threshold():
    x = constant(1.0, 0.01)
    # With the attack at the floor the envelope equals the sample: exactly the 0 dB threshold.
    opened = run(x, {"type": "noise_gate", "threshold_db": 0, "attack_ms": 0})
    assert opened[0, 0] == 1.0
    closed = run(x, {"type": "noise_gate", "threshold_db": 0.001, "attack_ms": 0})
    assert closed[-1, 0] == pytest.approx(1e-4, rel=1e-4)


def test_gate_closes_after_the_signal_falls():
    x = np.concatenate([constant(0.5, 0.2), constant(0.001, 2.0)])
    out = run(x, {"type": "noise_gate"})[:, 0]
    start = int(0.2 * SR)
    assert out[start] == pytest.approx(0.001, rel=1e-3)  # envelope still above the threshold
    assert out[start + 30000] < 0.001 * 0.01             # the gain is on its way to the floor
    assert out[-1] == pytest.approx(0.001 * 1e-4, rel=1e-2)


@pytest.mark.parametrize("floor_db", [0, 6])
def test_gate_floor_is_unclamped_and_zero_is_transparent(floor_db, quiet_noise):
    x = quiet_noise * np.float32(0.01)  # far below the threshold: the gate never opens
    out = run(x, {"type": "noise_gate", "floor_db": floor_db})
    if floor_db == 0:
        assert np.array_equal(out, x)
        loud = quiet_noise * np.float32(8)
        assert np.array_equal(run(loud, {"type": "noise_gate", "floor_db": 0}), loud)
    else:
        np.testing.assert_allclose(out, x * np.float32(10 ** (6 / 20)), rtol=1e-5)
