# SPDX-License-Identifier: BSD-3-Clause
"""Rounding into integer files: to nearest at the file's depth in every container, and the dither
(kemra.audio.dither) added before it: its error statistics, its independence of chunking, and the
same integers in every container."""

import subprocess
import sys

import numpy as np
import pytest
import soundfile

from _kemra_stream import dither_to_grid
from kemra.audio.encodings import Encoding
from kemra.audio.whole import save
from kemra.runs.files import process_file

SR = 48000
STEP16 = 2.0 ** -15


def ints(path):
    return soundfile.read(path, dtype="int32", always_2d=True)[0] >> 16


def dithered(x, kind, bits=16, seed=7, pieces=(None,)):
    """`x` dithered onto the grid in consecutive chunks cut at `pieces`' ends, in steps."""
    x = np.array(x, dtype=np.float32)
    feedback = np.zeros(x.shape[1], np.float32)
    start = 0
    for end in [*pieces[:-1], len(x)]:
        dither_to_grid(x[start:end], bits, kind, seed, start, feedback)
        start = end
    return x.astype(np.float64) * 2.0 ** (bits - 1)


@pytest.mark.parametrize("offset", [0.0, 0.25, 0.5, 0.3, -0.7])
def test_tpdf_error_is_signal_free_with_a_quarter_step_of_variance(offset):
    """A quiet signal sitting a fraction of a step off the grid: plain rounding errs by that fraction
    every time (a DC offset and distortion); with TPDF the error has mean 0 and variance
    1/12 + 1/6 = 1/4 step^2, whatever the offset."""
    frames = 100000
    steps = offset + 3.0 * np.sin(np.arange(frames) * 0.001)[:, None] * np.ones(2)
    # Samples exactly a whole number of steps plus the offset: the float32 value is exact.
    steps = np.round(steps * 64) / 64
    x = (steps * STEP16).astype(np.float32)
    error = dithered(x, "tpdf") - x.astype(np.float64) * 2.0 ** 15
    assert abs(error.mean()) < 0.01
    assert abs(error.var() / 0.25 - 1) < 0.05
    assert np.all(np.abs(error) < 1.5)
    plain = dithered(x, "none") - x.astype(np.float64) * 2.0 ** 15
    assert np.all(np.abs(plain) <= 0.5)


def test_shaped_error_is_highpass_with_no_dc():
    """First-order error feedback: the total error is e[n] - e[n-1] of a white error of 1/4 step^2,
    so its variance doubles, its lag-one correlation is -1/2, and its low frequencies are nearly empty."""
    rng = np.random.default_rng(2)
    x = (rng.uniform(-0.5, 0.5, (131072, 2)) * 0.01).astype(np.float32)
    error = (dithered(x, "shaped") - x.astype(np.float64) * 2.0 ** 15)[:, 0]
    assert abs(error.mean()) < 0.002  # first differences: the mean telescopes
    assert abs(error.var() / 0.5 - 1) < 0.05
    lag1 = np.mean(error[1:] * error[:-1]) / error.var()
    assert -0.55 < lag1 < -0.45
    power = np.abs(np.fft.rfft(error)) ** 2
    eighth = len(power) // 8
    assert power[1:eighth].mean() < 0.1 * power[-eighth:].mean()


@pytest.mark.parametrize("kind", ["tpdf", "shaped"])
@pytest.mark.parametrize("bits", [8, 16, 24])
def test_dither_does_not_depend_on_chunking(kind, bits):
    x = (np.random.default_rng(4).uniform(-1.1, 1.1, (5003, 3))).astype(np.float32)
    whole = dithered(x, kind, bits)
    assert np.array_equal(whole, dithered(x, kind, bits, pieces=(1, 2, 1000, 1001, 4096, None)))
    assert np.array_equal(whole, np.clip(np.rint(whole), -2.0 ** (bits - 1), 2.0 ** (bits - 1) - 1))  # on the grid
    assert not np.array_equal(whole, dithered(x, kind, bits, seed=8))


def test_dither_cleans_and_counts_as_the_conversion_does():
    x = np.array([[np.nan, 1.5], [-np.inf, 1.0], [-1.0, 0.0]], dtype=np.float32)
    counts = dither_to_grid(x, 16, "shaped", 0, 0, np.zeros(2, np.float32))
    assert counts == (2, 1)
    assert x[1, 1] == x[0, 1] <= 1.0 and x[2, 0] >= -1.0 and np.all(np.isfinite(x))


def _source(tmp_path):
    rng = np.random.default_rng(9)
    x = (0.3 * rng.uniform(-1, 1, (30011, 2)) + 0.4 * STEP16).astype(np.float32)
    source = tmp_path / "in.wav"
    soundfile.write(source, x, SR, subtype="FLOAT")
    return source, x


@pytest.mark.parametrize("dither", ["none", "tpdf", "shaped"])
def test_every_container_holds_the_same_integers_for_any_chunking(tmp_path, dither):
    """WAV, FLAC, AIFF, W64 and CAF from the same chain: the same 16-bit integers, whatever the
    chunk size; with no dither, the mean error is 0, not the half step low that rounding at 32 bits
    and dropping the low bits gives."""
    source, x = _source(tmp_path)
    chain = [{"type": "gain", "db": -1.5}]
    results = {}
    for ext, chunk_frames in [("wav", 4099), ("flac", 1001), ("aiff", 65536), ("w64", 777), ("caf", 4099),
                              ("wav", 30011)]:
        target = tmp_path / f"out{chunk_frames}.{ext}"
        process_file(source, target, chain, subtype="PCM_16", chunk_frames=chunk_frames,
                     encoding=Encoding(dither=dither))
        results[target.name] = ints(target)
    first = next(iter(results.values()))
    for name, values in results.items():
        assert np.array_equal(values, first), name
    wanted = (x * np.float32(10 ** (-1.5 / 20))).astype(np.float64) * 2.0 ** 15
    error = first - wanted
    assert abs(error.mean()) < 0.01
    assert abs(error.var() / (0.25 if dither == "tpdf" else 1 / 12 if dither == "none" else 0.5) - 1) < 0.05


def test_ties_round_to_even_in_every_container(tmp_path):
    x = (np.array([0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 32766.5, -32767.5]) * STEP16).astype(np.float32)
    for ext in ("wav", "flac", "aiff"):
        save(tmp_path / f"ties.{ext}", x, SR, subtype="PCM_16")
        assert ints(tmp_path / f"ties.{ext}")[:, 0].tolist() == [0, 2, 2, 0, -2, -2, 32766, -32768], ext


def test_save_and_process_write_the_same_dithered_file(tmp_path):
    source, x = _source(tmp_path)
    process_file(source, tmp_path / "processed.wav", [], subtype="PCM_16", chunk_frames=1001,
                 encoding=Encoding(dither="shaped", dither_seed=3))
    save(tmp_path / "saved.flac", x, SR, subtype="PCM_16", dither="shaped", dither_seed=3)
    assert np.array_equal(ints(tmp_path / "processed.wav"), ints(tmp_path / "saved.flac"))
    with pytest.raises(ValueError, match="dither"):
        save(tmp_path / "bad.wav", x, SR, subtype="PCM_16", dither="triangular")


def test_no_dither_by_default_keeps_a_16_bit_file_bit_for_bit(tmp_path):
    source = tmp_path / "in.wav"
    values = np.random.default_rng(1).integers(-32768, 32768, (5000, 2)).astype(np.int16)
    soundfile.write(source, values, SR, subtype="PCM_16")
    process_file(source, tmp_path / "out.flac", [], subtype="PCM_16")
    assert np.array_equal(ints(tmp_path / "out.flac"), values)


def test_command_line_dither(tmp_path):
    source, _ = _source(tmp_path)
    run = [sys.executable, "-m", "kemra", "process", str(source), "--effect", "gain db=-1"]
    done = subprocess.run([*run, str(tmp_path / "cli.wav"), "--subtype", "PCM_16", "--dither", "tpdf",
                           "--dither-seed", "5"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    process_file(source, tmp_path / "python.wav", [{"type": "gain", "db": -1}], subtype="PCM_16",
                 encoding=Encoding(dither="tpdf", dither_seed=5))
    assert np.array_equal(ints(tmp_path / "cli.wav"), ints(tmp_path / "python.wav"))
    refused = subprocess.run([*run, str(tmp_path / "x.wav"), "--dither", "rectangular"], capture_output=True, text=True)
    assert refused.returncode == 2 and "--dither" in refused.stderr
