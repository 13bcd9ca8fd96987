# SPDX-License-Identifier: BSD-3-Clause
"""`--normalize-lufs` with `--true-peak-limit`: the loudness lands within 0.1 LU with the true peak
at or below the limit (a true-peak limiter holds the peaks when capping the gain would fall
short), measured on what a player decodes for lossy outputs; a target the material cannot reach
gives one warning with the figures reached."""

import json
import re

import numpy as np
import pytest
import soundfile

from kemra.levels.analysis import measure_file
from kemra.cli.main import main

SR = 48000


def talk(seconds=12.0, seed=3):
    """Talk-like stereo: voiced syllables on a wandering pitch, pauses, and plosive bursts whose
    peaks stand well above the speech, as a close microphone records them; peak about -0.3 dBFS."""
    rng = np.random.default_rng(seed)
    n = int(seconds * SR)
    out = np.zeros(n)
    at = 0
    while at < n:
        length = int(rng.uniform(0.08, 0.25) * SR)
        t = np.arange(length) / SR
        f0 = rng.uniform(95, 180) * (1 + 0.1 * t / t[-1])
        phase = 2 * np.pi * np.cumsum(f0) / SR
        syllable = sum(np.sin(k * phase) * np.exp(-((k * f0.mean() - rng.choice([500, 1500, 2500])) / 800) ** 2)
                       for k in range(1, 30))
        syllable *= np.minimum(1.0, t / 0.01) * np.minimum(1.0, (t[-1] - t) / 0.03)
        if rng.random() < 0.3:
            burst = min(400, length)
            syllable[:burst] += rng.standard_normal(burst) * np.exp(-np.arange(burst) / 60) * 6
        end = min(n, at + length)
        out[at:end] += syllable[: end - at]
        at = end + int(rng.choice([0.02, 0.05, 0.4]) * SR)
    out *= 10 ** (-0.3 / 20) / np.abs(out).max()
    return np.stack([out, np.roll(out, 3) * 0.9], axis=1).astype(np.float32)


@pytest.fixture(scope="module")
def talk_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("talk") / "talk.wav"
    soundfile.write(path, talk(), SR, subtype="PCM_16")
    return path


@pytest.mark.parametrize("extension", ["flac", "mp3"])
def test_loud_talk_lands_on_the_loudness_under_the_limit(talk_file, tmp_path, capsys, extension):
    before = measure_file(talk_file)
    assert before.true_peak_dbtp + (-16 - before.integrated_lufs) > 2.0  # a capped gain would fall 3 dB short
    target, report = tmp_path / f"out.{extension}", tmp_path / "report.json"
    status = main(["process", str(talk_file), str(target), "-e", "highpass", "-e", "compressor",
                   "--normalize-lufs", "-16", "--true-peak-limit", "-1", "--report", "--report-json", str(report)])
    err = capsys.readouterr().err
    assert status == 0 and "warning" not in err, err
    decoded = measure_file(target)  # for MP3, what a player decodes
    assert abs(decoded.integrated_lufs + 16) <= 0.1 and decoded.true_peak_dbtp <= -1.0, decoded
    # The report shows the limiter's action, in the table and in the JSON.
    assert "true-peak limiter at" in err and "held peaks down by up to" in err, err
    limiter = json.loads(report.read_text())["files"][0]["limiter"]
    assert limiter["ceiling_dbtp"] <= -1.0 and limiter["peak_reduction_db"] > 2.0, limiter


def test_a_limit_within_reach_of_a_plain_gain_adds_no_limiter(talk_file, tmp_path, capsys):
    target, report = tmp_path / "out.flac", tmp_path / "report.json"
    assert main(["process", str(talk_file), str(target), "-e", "gain db=-12", "--normalize-lufs", "-23",
                 "--true-peak-limit", "-1", "--report-json", str(report)]) == 0
    assert "warning" not in capsys.readouterr().err
    assert json.loads(report.read_text())["files"][0]["limiter"] is None
    assert abs(measure_file(target).integrated_lufs + 23) <= 0.1


@pytest.mark.parametrize("extension", ["flac", "mp3"])
def test_a_loudness_the_ceiling_cannot_reach_warns_once_with_what_was_reached(tmp_path, capsys, extension):
    """A steady 1 kHz sine reads about 3 dB below its peak: at -1 dBTP it can reach about -4 LUFS
    and no gain into a limiter makes it louder, so -2 LUFS is impossible."""
    t = np.arange(4 * SR) / SR
    source = tmp_path / "sine.wav"
    soundfile.write(source, (0.5 * np.sin(2 * np.pi * 1000 * t)).astype(np.float32), SR, subtype="PCM_16")
    target = tmp_path / f"out.{extension}"
    assert main(["process", str(source), str(target), "-e", "gain db=0", "--normalize-lufs", "-2",
                 "--true-peak-limit", "-1"]) == 0
    warnings = [line for line in capsys.readouterr().err.splitlines() if "warning" in line]
    assert len(warnings) == 1, warnings
    reached = measure_file(target)
    assert reached.true_peak_dbtp <= -1.0 and -5.0 < reached.integrated_lufs < -3.9, reached
    assert f"{reached.integrated_lufs:.2f} LUFS" in warnings[0] and "not -2 LUFS" in warnings[0]
    assert "ceiling holds the loudness down" in warnings[0], warnings[0]


def test_folder_and_pipe_runs_land_too(talk_file, tmp_path, capsys):
    """The per-file step is shared: a folder run lands every file, and so does a pipe."""
    import subprocess
    import sys
    from pathlib import Path

    folder = tmp_path / "in"
    folder.mkdir()
    for seed in (4, 5):
        soundfile.write(folder / f"take{seed}.wav", talk(6.0, seed), SR, subtype="PCM_16")
    options = ["-e", "compressor", "--normalize-lufs", "-16", "--true-peak-limit", "-1"]
    assert main(["process", str(folder), str(tmp_path / "out"), "--format", "flac", *options]) == 0
    assert "warning" not in capsys.readouterr().err
    outputs = sorted((tmp_path / "out").iterdir())
    kemra = str(Path(sys.executable).with_name("kemra"))
    piped = subprocess.run([kemra, "process", "-", "-", "--type", "flac", *options], input=talk_file.read_bytes(),
                           capture_output=True, timeout=120)
    assert piped.returncode == 0, piped.stderr.decode()
    (tmp_path / "piped.flac").write_bytes(piped.stdout)
    for path in [*outputs, tmp_path / "piped.flac"]:
        levels = measure_file(path)
        assert abs(levels.integrated_lufs + 16) <= 0.1 and levels.true_peak_dbtp <= -1.0, (path.name, levels)
    assert len(outputs) == 2


CHAIN = ["-e", "highpass frequency_hz=80", "-e", "compressor threshold_db=-24 ratio=3", "-e", "limiter ceiling_db=-1"]
CHAIN_SPECS = [{"type": "highpass", "frequency_hz": 80}, {"type": "compressor", "threshold_db": -24, "ratio": 3},
               {"type": "limiter", "ceiling_db": -1}]


@pytest.mark.parametrize("extra, options, landed, chain_runs", [
    ([], ["--normalize-lufs", "-16", "--true-peak-limit", "-1"], True, "once"),
    ([], ["--normalize-lufs", "-23"], False, None),
    ([], ["--normalize-lufs", "-16", "--true-peak-limit", "-1", "--tail", "0.25"], True, "once"),
    # Decided once per block: the chain runs again on every pass instead of being kept.
    ([{"type": "dynamic_eq"}], ["--normalize-lufs", "-16", "--true-peak-limit", "-1"], True, r"[3-9] times"),
], ids=["landed", "plain-gain", "tail", "per-block-type"])
def test_passes_over_the_kept_output_write_the_bits_of_the_whole_chain(talk_file, tmp_path, capsys, extra, options,
                                                                         landed, chain_runs):
    """Later passes read the chain's output kept by the first: what is written is bit for bit
    one process_pipeline call over the chain with the final gain (and limiter) appended, with
    the limiter's look-ahead at the end included; the landing says how many passes it took."""
    import _kemra_core

    from kemra.levels.landing import apply_gain, limiter_specs

    extra_options = [item for spec in extra for item in ("-e", spec["type"])]
    target, report = tmp_path / "out.wav", tmp_path / "report.json"
    assert main(["process", str(talk_file), str(target), *CHAIN, *extra_options, *options, "--subtype", "FLOAT",
                 "--report-json", str(report)]) == 0
    err = capsys.readouterr().err
    entry = json.loads(report.read_text())["files"][0]
    data, _ = soundfile.read(talk_file, dtype="float32", always_2d=True)
    if "--tail" in options:  # silence fed after the input: the output is that much longer
        tail = round(float(options[options.index("--tail") + 1]) * SR)
        data = np.concatenate([data, np.zeros((tail, data.shape[1]), dtype=np.float32)])
        assert entry["tail_s"] * SR == tail
    specs = CHAIN_SPECS + extra
    if landed:
        limiter = entry["limiter"]
        assert limiter is not None, entry
        expected = _kemra_core.process_pipeline(data, SR, specs + limiter_specs(limiter["gain_db"],
                                                                                limiter["ceiling_dbtp"]))
    else:
        assert entry["limiter"] is None
        expected = apply_gain(_kemra_core.process_pipeline(data, SR, specs), entry["gain_db"])
    written, _ = soundfile.read(target, dtype="float32", always_2d=True)
    assert written.shape == expected.shape and np.array_equal(written, expected)
    passes = [line for line in err.splitlines() if "landed in" in line]
    if chain_runs is None:
        assert passes == [], err
    else:
        assert len(passes) == 1 and re.search(f"the chain ran {chain_runs},", passes[0]), err
        assert "through the true-peak limiter" in passes[0] and "written once" in passes[0], passes


@pytest.mark.parametrize("options", [["--normalize-lufs", "-16", "--true-peak-limit", "-1"], ["--normalize-lufs", "-23"]],
                         ids=["landed", "plain-gain"])
def test_a_disk_too_full_to_keep_the_output_costs_speed_not_the_run(talk_file, tmp_path, capsys, monkeypatch, options):
    """The kept output is an optimisation: when its temporary file cannot grow, the run goes on
    running the chain on every pass and writes the same bits."""
    import errno
    import tempfile

    import kemra.audio.recording

    real = tempfile.TemporaryFile

    class Filling:
        def __init__(self, *args, **kwargs):
            self._file, self._room = real(*args, **kwargs), 1 << 20

        def write(self, data):
            if len(data) > self._room:
                raise OSError(errno.ENOSPC, "No space left on device")
            self._room -= len(data)
            return self._file.write(data)

        def __getattr__(self, name):
            return getattr(self._file, name)

    kept = tmp_path / "kept.wav"
    assert main(["process", str(talk_file), str(kept), *CHAIN, *options, "--subtype", "FLOAT"]) == 0
    capsys.readouterr()
    monkeypatch.setattr(kemra.audio.recording.tempfile, "TemporaryFile", Filling)
    full = tmp_path / "full.wav"
    assert main(["process", str(talk_file), str(full), *CHAIN, *options, "--subtype", "FLOAT"]) == 0
    err = capsys.readouterr().err
    assert "warning" not in err and "error" not in err, err
    assert np.array_equal(soundfile.read(full, dtype="float32")[0], soundfile.read(kept, dtype="float32")[0])
    if "--true-peak-limit" in options:
        assert re.search(r"the chain ran [3-9] times,", err), err


@pytest.mark.parametrize("modelled", [True, False], ids=["loss-model", "secant-only"])
def test_the_search_lands_heavily_limited_talk_in_few_tries_and_lands_again_from_what_it_learned(modelled):
    """Each dB of gain into the limiter adds less loudness than the last, so a secant from below
    keeps falling short. The fitted loss needs fewer tries, and a second landing under a lower
    ceiling (an encoder's overshoot) starts from what the first measured."""
    import _kemra_core

    from kemra.levels.landing import land_loudness, limiter_specs
    from kemra.levels.meters import Meter

    chain = [{"type": "highpass", "frequency_hz": 80}, {"type": "compressor", "threshold_db": -24, "ratio": 3},
             {"type": "limiter", "ceiling_db": -1}]
    audio = _kemra_core.process_pipeline(talk(seed=11), SR, chain)

    def levels(data):
        meter = Meter(SR, 2)
        meter.add(data)
        return meter.levels()

    before = levels(audio)
    tries = []

    def measure_at(ceiling):
        def measure(gain):
            tries.append(gain)
            return levels(_kemra_core.process_pipeline(audio, SR, limiter_specs(gain, ceiling)))
        return measure

    loudness_before = before.integrated_lufs if modelled else None
    first = land_loudness(measure_at(-1.0), -16 - before.integrated_lufs, -16.0, -1.0, before.true_peak_dbtp,
                          loudness_before)
    assert first.missed is None and abs(first.levels.integrated_lufs + 16) <= 0.03, first
    assert first.peak_reduction_db > 6.0, first  # the limiter works hard on this material
    first_tries, tries[:] = len(tries), []
    second = land_loudness(measure_at(-2.5), first.gain_db, -16.0, -2.5, before.true_peak_dbtp, loudness_before,
                           first.deficits)
    assert second.missed is None and abs(second.levels.integrated_lufs + 16) <= 0.03, second
    assert second.levels.true_peak_dbtp <= -2.5 + 1e-3
    if modelled:
        assert first_tries <= 3 and len(tries) <= 3, (first_tries, len(tries))
    else:  # what the loss model saves
        assert first_tries + len(tries) >= 6, (first_tries, len(tries))


def test_heavily_limited_talk_makes_room_for_the_mp3_encoder_before_its_one_encoding(talk_file, tmp_path, capsys):
    """Broadband bursts held down by the limiter ring once the encoder low-passes them, raising the
    true peak well over the ceiling: the landing predicts it from the landed output and lowers
    the ceiling before encoding, so the file is encoded and decoded once, and still lands."""
    target, report = tmp_path / "out.mp3", tmp_path / "report.json"
    assert main(["process", str(talk_file), str(target), *CHAIN, "--normalize-lufs", "-16", "--true-peak-limit", "-1",
                 "--report-json", str(report)]) == 0
    err = capsys.readouterr().err
    assert "warning" not in err, err
    passes = [line for line in err.splitlines() if "landed in" in line]
    assert len(passes) == 1 and "the encoder's peaks predicted once" in passes[0], err
    assert "written once" in passes[0] and "decoded once to check" in passes[0], passes
    limiter = json.loads(report.read_text())["files"][0]["limiter"]
    assert limiter["ceiling_dbtp"] < -1.2 and limiter["peak_reduction_db"] > 6.0, limiter  # room was made
    decoded = measure_file(target)
    assert abs(decoded.integrated_lufs + 16) <= 0.1 and decoded.true_peak_dbtp <= -1.0, decoded
