# SPDX-License-Identifier: BSD-3-Clause
"""Very low sample rates: every type keeps finite input finite.

At a few hertz (or a few hundred, for the phaser's 80 Hz floor) a design frequency's lower bound
reaches half the rate; the core then holds the design below it. Ordinary rates keep every bit
(test_checksums proves that); these tests prove the low end."""

import numpy as np
import pytest
import soundfile

from conftest import run
from kemra.cli.main import main
from kemra.chains.reference import EFFECTS, frequency_ceiling

RATES = [*range(1, 201), 251, 313, 441, 997, 1999, 4001]


def _varied(name: str) -> list[dict]:
    """Two key sets per type besides its defaults: every frequency at its bottom and times short,
    then every frequency far above the rate and times long, with the keys that move a design
    (q, stages, depth) pushed too."""
    low: dict = {"type": name}
    high: dict = {"type": name}
    for p in EFFECTS[name].params:
        if p.samples or p.key in ("normalize", "gain_db", "slope"):
            continue
        if p.key.endswith("_hz"):
            low[p.key], high[p.key] = 0.0, 1e6
        elif p.key.endswith("_s"):
            low[p.key], high[p.key] = 0.1, 100.0
        elif p.key.endswith("_ms"):
            low[p.key], high[p.key] = 0.0, 1000.0
        elif p.key == "q":
            low[p.key], high[p.key] = 0.0, 50.0
        elif p.integer:
            low[p.key], high[p.key] = 1, 9
        elif p.minimum is not None and p.maximum is not None:
            low[p.key], high[p.key] = p.minimum, p.maximum
    return [low, high]


@pytest.mark.parametrize("name", list(EFFECTS))
def test_finite_input_stays_finite_at_every_rate(name):
    x = np.random.default_rng(5).uniform(-1.0, 1.0, size=(300, 2)).astype(np.float32)
    failures = []
    for spec in [{"type": name}, *_varied(name)]:
        for sample_rate in RATES:
            out = run(x, spec, sample_rate)
            if not np.isfinite(out).all():
                failures.append((sample_rate, spec))
    assert failures == []


# Rates below which the old design frequency (5 Hz, or the phaser's 80 Hz) is not below half the rate.
@pytest.mark.parametrize(("spec", "sample_rate"), [
    ({"type": "lowpass"}, 3),
    ({"type": "highpass", "frequency_hz": 1}, 8),
    ({"type": "bandpass"}, 10),
    ({"type": "rotary_speaker"}, 7),
    ({"type": "dynamic_eq"}, 9),
    ({"type": "deesser", "threshold_db": -60}, 6),
])
def test_designs_at_or_above_nyquist_are_held_at_the_top_of_the_band(spec, sample_rate):
    """Where 5 Hz is not below half the rate, every design frequency behaves as 0.499 x rate: the
    filter passes noise (a bandpass at the Nyquist frequency itself would silence it), and a
    lowpass there is stable: its impulse response dies away."""
    x = np.random.default_rng(2).uniform(-1.0, 1.0, size=(500, 2)).astype(np.float32)
    top = float(np.float32(0.499) * np.float32(sample_rate))
    key = "frequency_hz" if "frequency_hz" in EFFECTS[spec["type"]].keys else "crossover_hz"
    at_top = run(x, {**spec, key: top}, sample_rate)
    assert np.sqrt(np.mean(at_top.astype(np.float64) ** 2)) > 1e-3
    for frequency in (0.0, 5.0, 1e6):
        assert np.array_equal(run(x, {**spec, key: frequency}, sample_rate), at_top)
    impulse = np.zeros((4000, 1), np.float32)
    impulse[0] = 1.0
    tail = run(impulse, {"type": "lowpass", "frequency_hz": 0}, sample_rate)[-100:]
    assert np.abs(tail).max() < 1e-3
    assert frequency_ceiling(sample_rate) == top


@pytest.mark.parametrize("sample_rate", [3, 9, 12, 50, 100, 160])
def test_phaser_below_its_floor_sweeps_at_the_top_of_the_band(sample_rate):
    """80 Hz is not below half of these rates: the sweep is held at 0.45 x rate, so centre and
    depth no longer matter and the output stays within a few times the input."""
    x = np.random.default_rng(3).uniform(-1.0, 1.0, size=(6000, 1)).astype(np.float32)
    a = run(x, {"type": "phaser"}, sample_rate)
    b = run(x, {"type": "phaser", "center_hz": 5000.0, "depth": 0.0, "rate_hz": 3.0}, sample_rate)
    assert np.array_equal(a, b)
    assert np.abs(a).max() < 10.0


def test_reverb_at_one_hertz_is_finite_and_still_rings():
    impulse = np.zeros((400, 2), np.float32)
    impulse[0] = 1.0
    out = run(impulse, {"type": "reverb", "mix": 1.0}, 1)
    assert np.isfinite(out).all()
    assert np.abs(out[1:]).max() > 0.0


def test_command_line_phaser_at_100_hz_writes_the_processed_audio(tmp_path, capsys):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    data = np.random.default_rng(4).uniform(-0.9, 0.9, size=(3000, 2)).astype(np.float32)
    soundfile.write(source, data, 100, subtype="PCM_16")
    data = soundfile.read(source, dtype="float32", always_2d=True)[0]
    assert main(["process", str(source), str(target), "-e", "phaser"]) == 0, capsys.readouterr().err
    written = soundfile.read(target, dtype="float32", always_2d=True)[0]
    expected = run(data, {"type": "phaser"}, 100)
    assert np.isfinite(expected).all()
    assert np.count_nonzero(written == 0.0) < 30
    assert np.max(np.abs(written - np.clip(expected, -1.0, 1.0))) <= 2.0 ** -15
