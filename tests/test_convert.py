# SPDX-License-Identifier: BSD-3-Clause
"""Conversion without effects: read, convert channels and rate, write; the same samples a 0 dB
gain gives, for files, streams and folders, without building a chain."""

import subprocess
import sys

import numpy as np
import pytest
import soundfile

import kemra.runs.files
from kemra.cli.main import main


def _noise(path, subtype, frames=6000, channels=2, rate=48000):
    rng = np.random.default_rng(3)
    data = (0.5 * rng.standard_normal((frames, channels))).astype(np.float32)
    data[10, 0] = 1.5  # beyond full scale: clipped or kept as the output's format decides
    soundfile.write(path, data, rate, subtype=subtype)


def _bits(path):
    data, rate = soundfile.read(path, dtype="float32", always_2d=True)
    return rate, soundfile.info(str(path)).subtype, data.view(np.uint32)


@pytest.fixture
def no_chain(monkeypatch):
    """Building a chain fails: a conversion must not build one."""
    def refuse(*args, **kwargs):
        raise AssertionError("a chain was built")
    monkeypatch.setattr(kemra.runs.files, "Chain", refuse)


@pytest.mark.parametrize(("source", "subtype", "out", "options"), [
    ("in.wav", "PCM_16", "out.flac", []),
    ("in.wav", "FLOAT", "out.wav", ["--rate", "44100"]),
    ("in.flac", "PCM_24", "out.wav", ["--channels", "1"]),
    ("in.wav", "PCM_16", "out.flac", ["--rate", "44100", "--channels", "1"]),
    ("in.wav", "FLOAT", "out.mp3", ["--rate", "22050", "--rate-quality", "VHQ"]),
])
def test_a_run_without_effects_writes_what_a_0_db_gain_writes(tmp_path, monkeypatch, source, subtype, out, options):
    _noise(tmp_path / source, subtype)
    monkeypatch.chdir(tmp_path)
    assert main(["process", source, "gain." + out.rpartition(".")[2], *options, "-e", "gain"]) == 0
    monkeypatch.setattr(kemra.runs.files, "Chain", None)  # not built, not even looked up
    assert main(["process", source, out, *options]) == 0
    rate, written_subtype, bits = _bits(tmp_path / out)
    want_rate, want_subtype, want = _bits(tmp_path / ("gain." + out.rpartition(".")[2]))
    assert (rate, written_subtype) == (want_rate, want_subtype)
    assert bits.shape == want.shape and np.array_equal(bits, want)
    if options == ["--channels", "1"]:
        assert bits.shape[1] == 1


def test_a_plain_conversion_keeps_the_samples(tmp_path, no_chain):
    _noise(tmp_path / "in.wav", "PCM_16")
    assert main(["process", str(tmp_path / "in.wav"), str(tmp_path / "out.flac")]) == 0
    assert np.array_equal(soundfile.read(tmp_path / "out.flac", dtype="int16")[0],
                          soundfile.read(tmp_path / "in.wav", dtype="int16")[0])
    assert soundfile.info(str(tmp_path / "out.flac")).subtype == "PCM_16"


def test_folders_convert_without_effects(tmp_path, no_chain, capsys):
    (tmp_path / "in").mkdir()
    for name in ("a.wav", "b.flac"):
        _noise(tmp_path / "in" / name, "PCM_24")
    assert main(["process", str(tmp_path / "in"), str(tmp_path / "out"), "--format", "flac", "--rate", "44100",
                 "--channels", "1"]) == 0
    for name in ("a.flac", "b.flac"):
        info = soundfile.info(str(tmp_path / "out" / name))
        assert (info.samplerate, info.channels, info.subtype) == (44100, 1, "PCM_24")
    assert "2 of 2 files processed" in capsys.readouterr().err


def test_streams_convert_without_effects(tmp_path):
    _noise(tmp_path / "in.wav", "PCM_16")
    converted = []
    for extra in ([], ["-e", "gain"]):
        with open(tmp_path / "in.wav", "rb") as stdin:
            converted.append(subprocess.run([sys.executable, "-m", "kemra", "process", "-", "-", "--type", "flac",
                                             "--rate", "44100", *extra], stdin=stdin, capture_output=True,
                                            check=True).stdout)
    assert converted[0][:4] == b"fLaC" and converted[0] == converted[1]
