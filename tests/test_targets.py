# SPDX-License-Identifier: BSD-3-Clause
"""Delivery targets (`--target PRESET`) of `kemra analyze` and `kemra process`: pass or fail per
file, judged on files made at known levels with an independent meter."""

import json
import math

import numpy as np
import pytest
import soundfile

from kemra.levels.analysis import judge
from kemra.cli.main import main
from kemra.levels.meters import Levels

pyloudnorm = pytest.importorskip("pyloudnorm", reason="pyloudnorm is part of the test extra")

SR = 48000


def _at(lufs, spike=None, seconds=3.0):
    """A stereo chord of three sines (its true peak stays well below -1 dBTP at these levels),
    scaled to `lufs` by pyloudnorm; `spike` sets one sample to that peak level (dBFS), which
    moves the true peak and not the loudness."""
    t = np.arange(round(seconds * SR))[:, None] / SR
    chord = sum(np.sin(2 * np.pi * f * t + [[0.0, phase]]) for f, phase in ((220, 0.4), (1000, 1.3), (3100, 2.2)))
    meter = pyloudnorm.Meter(SR, filter_class="DeMan")
    audio = chord * 10 ** ((lufs - meter.integrated_loudness(chord)) / 20)
    if spike is not None:
        audio[SR, 0] = 10 ** (spike / 20)
    return audio.astype(np.float32)


# name -> (signal, verdict per preset: podcast, streaming, broadcast)
FILES = {
    "on-podcast.wav": (lambda: _at(-16.0), ("PASS", "FAIL", "FAIL")),
    "podcast-edge.wav": (lambda: _at(-16.4), ("PASS", "FAIL", "FAIL")),
    "podcast-quiet.wav": (lambda: _at(-16.8), ("FAIL", "FAIL", "FAIL")),
    "on-streaming.wav": (lambda: _at(-14.3), ("FAIL", "PASS", "FAIL")),
    "streaming-loud.wav": (lambda: _at(-13.3), ("FAIL", "FAIL", "FAIL")),
    "broadcast-edge.wav": (lambda: _at(-23.8), ("FAIL", "FAIL", "PASS")),
    "broadcast-quiet.wav": (lambda: _at(-24.3), ("FAIL", "FAIL", "FAIL")),
    "podcast-peaky.wav": (lambda: _at(-16.0, spike=-0.5), ("FAIL", "FAIL", "FAIL")),
    "silence.wav": (lambda: np.zeros((SR, 2), np.float32), ("FAIL", "FAIL", "FAIL")),
}
PRESETS = ("podcast", "streaming", "broadcast")


@pytest.fixture(scope="module")
def level_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("targets")
    paths = []
    for name, (make, _) in FILES.items():
        paths.append(folder / name)
        soundfile.write(paths[-1], make(), SR, subtype="FLOAT")
    return paths


@pytest.mark.parametrize("preset", PRESETS)
def test_analyze_says_pass_or_fail_per_file(level_files, tmp_path, capsys, preset):
    report = tmp_path / "report.json"
    # Failing a target is a finding, not an error: the exit status stays that of the measuring.
    assert main(["analyze", *map(str, level_files), "--target", preset, "--report-json", str(report)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].split()[-2:] == [preset, "file"], lines
    expected = {name: verdicts[PRESETS.index(preset)] for name, (_, verdicts) in FILES.items()}
    rows = lines[1:-1]
    assert len(rows) == len(FILES), lines
    for path, row in zip(level_files, rows):
        cells, _, why = row.partition(f"  {path}")
        assert cells.split()[-1] == expected[path.name], row
        assert (why == "") == (expected[path.name] == "PASS"), row  # a failure says what missed
    passed = sum(v == "PASS" for v in expected.values())
    assert lines[-1].startswith(f"target {preset} (") and lines[-1].endswith(f": {passed} of {len(FILES)} files pass")

    entries = json.loads(report.read_text())["files"]
    for path, entry in zip(level_files, entries):
        assert entry["path"] == str(path)
        assert entry["target"]["name"] == preset and entry["target"]["pass"] == (expected[path.name] == "PASS")
    peaky = entries[[p.name for p in level_files].index("podcast-peaky.wav")]["target"]
    assert peaky["true_peak_pass"] is False and peaky["loudness_pass"] is (preset == "podcast")


def test_failing_rows_name_the_reading_and_the_target(level_files, capsys):
    chosen = [p for p in level_files if p.name in ("podcast-quiet.wav", "podcast-peaky.wav", "silence.wav")]
    assert main(["analyze", *map(str, chosen), "--target", "podcast"]) == 0
    rows = dict(zip((p.name for p in chosen), capsys.readouterr().out.splitlines()[1:]))
    assert rows["podcast-quiet.wav"].endswith("(loudness -16.8 LUFS, not -16 +-0.5)")
    assert rows["podcast-peaky.wav"].endswith("(true peak -0.50 dBTP, above -1)")
    assert rows["silence.wav"].endswith("(loudness - LUFS, not -16 +-0.5)")


def _levels(lufs, true_peak):
    return Levels(sample_rate=SR, channels=2, frames=SR, sample_peak_dbfs=true_peak, true_peak_dbtp=true_peak,
                  rms_dbfs=-20.0, integrated_lufs=lufs, loudness_range_lu=0.0)


@pytest.mark.parametrize(("preset", "lufs", "true_peak", "loudness_pass", "true_peak_pass"), [
    # Judged as the table shows the readings: loudness to 0.1 LU, true peak to 0.01 dB.
    ("podcast", -16.54, -0.996, True, True),
    ("podcast", -15.46, -3.0, True, True),
    ("podcast", -16.56, -0.994, False, False),
    ("streaming", -13.44, -1.0, False, True),
    ("broadcast", -22.0, -1.0, True, True),
    ("broadcast", -24.06, -30.0, False, True),
    ("broadcast", None, -math.inf, False, True),
])
def test_the_borders_of_each_target(preset, lufs, true_peak, loudness_pass, true_peak_pass):
    verdict = judge(_levels(lufs, true_peak), preset)
    assert (verdict["loudness_pass"], verdict["true_peak_pass"]) == (loudness_pass, true_peak_pass)
    assert verdict["pass"] == (loudness_pass and true_peak_pass)


def test_process_judges_the_output(tmp_path, capsys):
    """The output after normalisation is what is judged; the input's row has no verdict. --target
    alone prints the report table."""
    source, target, report = tmp_path / "quiet.wav", tmp_path / "out.wav", tmp_path / "report.json"
    soundfile.write(source, _at(-30.0), SR, subtype="FLOAT")
    assert main(["process", str(source), str(target), "-e", "gain db=0", "--normalize-lufs", "-16",
                 "--target", "podcast", "--report-json", str(report)]) == 0
    lines = capsys.readouterr().err.splitlines()
    assert lines[0].split()[-2:] == ["podcast", "file"], lines
    assert lines[1].split()[3] == "-30.0" and lines[1].split()[5:] == ["in:", str(source)], lines  # no verdict
    assert lines[2].split()[5:8] == ["PASS", "out:", str(target)], lines
    assert lines[3].endswith(": 1 of 1 outputs pass"), lines
    entry = json.loads(report.read_text())["files"][0]
    assert entry["target"]["pass"] is True and entry["output_levels"]["integrated_lufs"] == pytest.approx(-16, abs=0.1)

    assert main(["process", str(source), str(target), "-e", "gain db=0", "--target", "broadcast",
                 "--report-json", str(report)]) == 0
    verdict = json.loads(report.read_text())["files"][0]["target"]
    assert verdict["pass"] is False and verdict["loudness_pass"] is False


@pytest.mark.parametrize("command", [["analyze", "in.wav"], ["process", "in.wav", "out.wav", "-e", "gain"]])
def test_an_unknown_preset_is_one_line(tmp_path, capsys, command):
    assert main([*command, "--target", "radio"]) == 2
    err = capsys.readouterr().err
    assert err.startswith("kemra: error: argument --target: unknown target 'radio' "
                          "(use one of: podcast, streaming, broadcast)") and len(err.splitlines()) == 1, err
