# SPDX-License-Identifier: BSD-3-Clause
"""The level meters against the loudness standards' test signals and the reference library."""

import io
import json
import math
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile

import _kemra_core
from kemra.levels.analysis import TABLE_HEADER, measure_file
from kemra.cli.main import main
from kemra.cli.demo import synthesise_music
from kemra.levels.meters import MIN_SAMPLE_RATE, Meter, k_weighting, measure

pyloudnorm = pytest.importorskip("pyloudnorm", reason="pyloudnorm is part of the test extra")

SR = 48000
ONE_KHZ_PERIOD = np.sin(2 * np.pi * np.arange(48) / 48)  # 1 kHz at 48 kHz, one cycle


def tone(*steps, channels=2, levels_db=None):
    """A 1 kHz sine at 48 kHz through (peak dBFS, seconds) steps, every channel alike; or, with
    `levels_db`, one peak level per channel for a single step."""
    if levels_db is not None:
        (_, seconds), = steps
        cycles = np.tile(ONE_KHZ_PERIOD, round(seconds * 1000))
        return np.stack([10 ** (db / 20) * cycles for db in levels_db], axis=1).astype(np.float32)
    mono = np.concatenate([10 ** (db / 20) * np.tile(ONE_KHZ_PERIOD, round(seconds * 1000)) for db, seconds in steps])
    return np.repeat(mono[:, None].astype(np.float32), channels, axis=1)


def test_k_weighting_at_48k_is_the_published_filter():
    published = [[1.53512485958697, -2.69169618940638, 1.19839281085285, 1.0, -1.69065929318241, 0.73248077421585],
                 [1.0, -2.0, 1.0, 1.0, -1.99004745483398, 0.99007225036621]]
    assert np.allclose(k_weighting(48000), published, rtol=0, atol=1e-13)


# EBU Tech 3341 minimum requirements, cases 1-6: 1 kHz tone sequences and their integrated
# loudness. Case 6 is five channels (L R C Ls Rs) at different levels; the same with a 5.1 file
# whose LFE carries a full-scale tone shows that the LFE is not counted.
TECH_3341 = [
    pytest.param(lambda: tone((-23, 20)), -23.0, id="case1"),
    pytest.param(lambda: tone((-33, 20)), -33.0, id="case2"),
    pytest.param(lambda: tone((-36, 10), (-23, 60), (-36, 10)), -23.0, id="case3"),
    pytest.param(lambda: tone((-72, 10), (-36, 10), (-23, 60), (-36, 10), (-72, 10)), -23.0, id="case4"),
    pytest.param(lambda: tone((-26, 20), (-20, 20.1), (-26, 20)), -23.0, id="case5"),
    pytest.param(lambda: tone((0, 20), levels_db=(-28, -28, -24, -30, -30)), -23.0, id="case6-5.0"),
    pytest.param(lambda: tone((0, 20), levels_db=(-28, -28, -24, 0, -30, -30)), -23.0, id="case6-5.1-loud-lfe"),
]


@pytest.mark.parametrize(("make", "expected"), TECH_3341)
def test_integrated_loudness_of_the_tech_3341_signals(make, expected):
    assert measure(make(), SR).integrated_lufs == pytest.approx(expected, abs=0.1)


# EBU Tech 3342 cases 1-4: stereo 1 kHz tone sequences and their loudness range.
TECH_3342 = [
    pytest.param(((-20, 20), (-30, 20)), 10.0, id="case1"),
    pytest.param(((-20, 20), (-15, 20)), 5.0, id="case2"),
    pytest.param(((-40, 20), (-20, 20)), 20.0, id="case3"),
    pytest.param(((-50, 20), (-35, 20), (-20, 20), (-35, 20), (-50, 20)), 15.0, id="case4"),
]


@pytest.mark.parametrize(("steps", "expected"), TECH_3342)
def test_loudness_range_of_the_tech_3342_signals(steps, expected):
    assert measure(tone(*steps), SR).loudness_range_lu == pytest.approx(expected, abs=0.1)


@pytest.mark.parametrize(("window", "high_s", "low_s"), [("short_term_lufs", 1.34, 1.66), ("momentary_lufs", 0.18, 0.22)])
def test_windows_have_their_length(window, high_s, low_s):
    """A tone alternating between -20 and -30 dBFS with a period equal to the window reads a
    constant (0.01 high_s + 0.001 low_s) / period, about -23 LUFS, in every full window; a window
    a little longer or shorter would swing by more than a decibel."""
    signal = tone(*[(-20, high_s), (-30, low_s)] * round(15 / (high_s + low_s)))
    meter = Meter(SR, 2)
    meter.add(signal)
    readings = getattr(meter.timeline(), window)
    period = round(10 * (high_s + low_s))
    assert np.isnan(readings[:period - 1]).all()
    expected = -0.691 + 10 * math.log10((0.01 * high_s + 0.001 * low_s) / (high_s + low_s)) + 0.691
    assert np.all(np.abs(readings[period - 1:] - expected) < 0.1), readings[period - 1:]


def _noise(seconds, sample_rate, channels, seed=0):
    return np.random.default_rng(seed).standard_normal((round(seconds * sample_rate), channels))


def _speech_like(sample_rate):
    """Noise in syllable-length bursts with pauses, so that both gates drop blocks."""
    x = _noise(12, sample_rate, 2, seed=3)
    t = np.arange(len(x)) / sample_rate
    envelope = np.where(np.sin(2 * np.pi * 0.4 * t) > 0.2, 0.2 * (1.2 + np.sin(2 * np.pi * 4 * t)), 1e-5)
    return x * envelope[:, None]


def _bass_heavy(sample_rate):
    t = np.arange(8 * sample_rate) / sample_rate
    return (0.5 * np.sin(2 * np.pi * 45 * t))[:, None] + 0.01 * _noise(8, sample_rate, 1)


REFERENCE_CASES = [
    pytest.param(lambda: synthesise_music(10.0, 48000)[0], 48000, id="music-stereo-48k"),
    pytest.param(lambda: synthesise_music(8.0, 44100)[0], 44100, id="music-stereo-44k1"),
    pytest.param(lambda: 0.05 * _noise(10, 44100, 1), 44100, id="noise-mono-44k1"),
    pytest.param(lambda: _speech_like(16000), 16000, id="bursts-stereo-16k"),
    pytest.param(lambda: 0.1 * _noise(6, 96000, 5, seed=5) * [1, 0.5, 0.7, 0.2, 0.1], 96000, id="noise-5ch-96k"),
    pytest.param(lambda: _bass_heavy(22050), 22050, id="bass-mono-22k05"),
]


@pytest.mark.parametrize(("make", "sample_rate"), REFERENCE_CASES)
def test_integrated_loudness_agrees_with_pyloudnorm(make, sample_rate):
    """pyloudnorm's "DeMan" filter is BS.1770's own (the published 48 kHz coefficients, carried
    to other rates by the same analog prototype as ours): everything else, the blocks and both
    gates, is computed independently, and must agree closely. Its default filter is a rounder
    approximation (a 1500 Hz, 4 dB shelf) that drifts by up to 0.13 LU at 16 kHz, so it is held
    to the 0.1 LU agreement only at the common rates."""
    signal = np.asarray(make(), dtype=np.float32)
    measured = measure(signal, sample_rate).integrated_lufs
    exact = pyloudnorm.Meter(sample_rate, filter_class="DeMan").integrated_loudness(signal.astype(np.float64))
    assert measured == pytest.approx(exact, abs=0.01)
    if sample_rate >= 44100:
        approximate = pyloudnorm.Meter(sample_rate).integrated_loudness(signal.astype(np.float64))
        assert measured == pytest.approx(approximate, abs=0.1)


def test_readings_do_not_depend_on_the_chunking():
    music, sr = synthesise_music(8.0)
    whole = Meter(sr, 2)
    whole.add(music)
    pieces = Meter(sr, 2)
    for chunk in np.split(music, [1, 8, 4418, 4800, 70000, 70001]):
        pieces.add(chunk)
        pieces.levels(), pieces.timeline()  # reading mid-stream must not disturb the stream
    assert pieces.levels().as_dict() == pytest.approx(whole.levels().as_dict(), rel=1e-12)
    for name, series in vars(whole.timeline()).items():
        assert np.allclose(getattr(pieces.timeline(), name), series, rtol=1e-12, equal_nan=True), name


# Sines whose samples never reach the crest: at fs/4 with a 45 degree phase the crest lies halfway
# between two samples 3 dB above them; likewise fs/6 at 60 degrees and fs/8 at 67.5 degrees.
# Tech 3341 allows a true-peak meter +0.2 / -0.4 dB. The tones fade in and out over 0.1 s: a tone
# switched on at full level overshoots on its own (by 0.7 dB at fs/8), and that would be measured.
@pytest.mark.parametrize(("period", "phase_deg"), [(4, 45.0), (6, 60.0), (8, 67.5)])
def test_true_peak_finds_the_crest_between_samples(period, phase_deg):
    n = np.arange(SR)
    fade = np.minimum(1.0, np.minimum(n, SR - 1 - n) / (SR / 10))
    x = (0.5 * fade * np.sin(2 * np.pi * n / period + np.radians(phase_deg))).astype(np.float32)
    readings = measure(np.stack([x, -x], axis=1), SR)
    assert readings.sample_peak_dbfs == pytest.approx(20 * math.log10(0.5 * math.sin(math.radians(phase_deg))), abs=1e-4)
    assert -6.02 - 0.4 <= readings.true_peak_dbtp <= -6.02 + 0.2


def test_true_peak_counts_the_points_after_the_last_sample():
    """Two equal samples at the very end: their interpolated crest lies beyond the last sample."""
    ending = np.zeros((50, 1), dtype=np.float32)
    ending[-2:] = 0.7
    alone = measure(ending, SR).true_peak_dbtp
    assert alone == pytest.approx(measure(np.vstack([ending, np.zeros((40, 1), np.float32)]), SR).true_peak_dbtp, abs=1e-9)
    assert alone > 20 * math.log10(0.7) + 1.0


def test_non_finite_samples_are_counted_and_measured_as_silence():
    music, sr = synthesise_music(4.0)
    poisoned = music.copy()
    poisoned[1000, 0], poisoned[90000, 1] = np.nan, np.inf
    cleaned = music.copy()
    cleaned[1000, 0] = cleaned[90000, 1] = 0.0
    readings, expected = measure(poisoned, sr).as_dict(), measure(cleaned, sr).as_dict()
    assert readings.pop("nonfinite_samples") == 2 and expected.pop("nonfinite_samples") == 0
    assert readings == expected


@pytest.mark.parametrize("signal", [np.zeros((10 * SR, 2), np.float32), tone((-20, 0.3))], ids=["silence", "shorter-than-a-block"])
def test_undefined_readings_are_none_and_json_safe(signal):
    readings = measure(signal, SR)
    assert readings.integrated_lufs is None and readings.loudness_range_lu is None
    text = json.dumps(readings.as_dict(), allow_nan=False)
    if not signal.any():
        assert readings.sample_peak_dbfs == readings.true_peak_dbtp == readings.rms_dbfs == -math.inf
        assert json.loads(text)["sample_peak_dbfs"] is None


def test_bad_arguments_are_refused():
    with pytest.raises(ValueError, match=f"at least {MIN_SAMPLE_RATE} Hz, got 3000 Hz"):
        Meter(3000, 1)
    meter = Meter(SR, 2)
    with pytest.raises(ValueError, match=r"shape \(frames, 2\), got \(10, 3\)"):
        meter.add(np.zeros((10, 3), np.float32))
    meter.add(np.zeros(0, np.float32).reshape(0, 2))
    assert meter.frames == 0


# The `kemra analyze` command.

@pytest.fixture
def files(tmp_path):
    """A loud FLAC, a silent WAV and a file that is not audio."""
    tone_path, silent_path, bad_path = tmp_path / "tone.flac", tmp_path / "silent.wav", tmp_path / "notes.wav"
    soundfile.write(tone_path, tone((-23, 5)), SR, subtype="PCM_24")
    soundfile.write(silent_path, np.zeros((SR, 1), np.float32), SR)
    bad_path.write_text("not audio")
    held = soundfile.read(tone_path, dtype="float32", always_2d=True)[0]
    return tone_path, silent_path, bad_path, held


def test_analyze_prints_a_row_per_file_and_writes_json(files, tmp_path, capsys):
    tone_path, silent_path, bad_path, held = files
    report = tmp_path / "report.json"
    status = main(["analyze", str(tone_path), str(silent_path), str(bad_path), "--report-json", str(report)])
    out, err = capsys.readouterr()
    assert status == 1
    rows = out.splitlines()
    assert len(rows) == 3 and rows[0].startswith("peak dBFS")
    assert rows[1].split()[-1] == str(tone_path) and rows[1].split()[3] == "-23.0"
    assert rows[2].split()[:5] == ["-inf", "-inf", "-inf", "-", "-"]
    assert err == f"kemra: error: {bad_path}: not an audio file that can be read (Format not recognised)\n"

    entries = json.loads(report.read_text())["files"]
    assert [e["path"] for e in entries] == [str(tone_path), str(silent_path), str(bad_path)]
    assert entries[0] == {"path": str(tone_path), **measure(held, SR).as_dict()}
    assert entries[1]["integrated_lufs"] is None and entries[1]["sample_peak_dbfs"] is None
    assert entries[2] == {"path": str(bad_path), "error": err.removeprefix("kemra: error: ").strip()}


def test_analyze_reads_in_chunks_with_the_same_readings(files):
    tone_path, _, _, held = files
    assert measure_file(tone_path, chunk_frames=1000).as_dict() == pytest.approx(measure(held, SR).as_dict(), rel=1e-12)


def test_analyze_json_on_standard_output_moves_the_table_to_standard_error(files, capsys):
    tone_path, *_ = files
    assert main(["analyze", str(tone_path), "--report-json", "-"]) == 0
    out, err = capsys.readouterr()
    assert json.loads(out)["files"][0]["path"] == str(tone_path)
    assert err.startswith("peak dBFS") and str(tone_path) in err


@pytest.mark.parametrize(("report", "message"), [
    ("{tone}", "is one of the audio files"),
    ("{tone}/report.json", "Not a directory"),
    ("{tmp}/missing/report.json", "No such file or directory"),
])
def test_analyze_refuses_a_report_it_cannot_or_must_not_write(files, tmp_path, capsys, report, message):
    tone_path, *_ = files
    before = tone_path.read_bytes()
    target = report.format(tone=tone_path, tmp=tmp_path)
    assert main(["analyze", str(tone_path), "--report-json", target]) == 1
    out, err = capsys.readouterr()
    assert err == f"kemra: error: {target}: " + (f"{message}; give the report another name\n" if "audio files" in message else f"{message}\n")
    assert out == "" and tone_path.read_bytes() == before


# --- `kemra process`: normalisation, tails, the report, pipes --------------------------------------

KEMRA = str(Path(sys.executable).with_name("kemra"))


@pytest.fixture
def music_file(tmp_path):
    """Eight seconds of the demo music, stored as float so that nothing is clipped or rounded."""
    path = tmp_path / "music.wav"
    soundfile.write(path, synthesise_music(8.0)[0], SR, subtype="FLOAT")
    return path


def _read(path):
    return soundfile.read(path, dtype="float32", always_2d=True)[0]


NORMALISATIONS = [
    (["--normalize-lufs", "-16"], lambda r: r.integrated_lufs == pytest.approx(-16.0, abs=0.1)),
    (["--normalize-lufs", "-30"], lambda r: r.integrated_lufs == pytest.approx(-30.0, abs=0.1)),
    (["--normalize-peak", "-1"], lambda r: r.true_peak_dbtp == pytest.approx(-1.0, abs=0.01)),
    # The capped gain would fall short of -9 LUFS: a true-peak limiter holds the peaks instead.
    (["--normalize-lufs", "-9", "--true-peak-limit", "-1"],
     lambda r: -1.2 < r.true_peak_dbtp <= -1.0 and r.integrated_lufs == pytest.approx(-9.0, abs=0.1)),
    (["--true-peak-limit", "-6"], lambda r: r.true_peak_dbtp == pytest.approx(-6.0, abs=0.01)),
]


@pytest.mark.parametrize(("options", "holds"), NORMALISATIONS, ids=lambda v: " ".join(v) if isinstance(v, list) else "")
def test_normalised_output_measures_at_its_target(music_file, tmp_path, capsys, options, holds):
    target = tmp_path / "out.wav"
    assert main(["process", str(music_file), str(target), "-e", "chorus", *options]) == 0
    assert holds(measure(_read(target), SR))
    if "--normalize-lufs" in options and "--true-peak-limit" in options:
        return  # limited, not merely scaled
    # The gain comes after the chain: the output is the plain output, scaled.
    plain = tmp_path / "plain.wav"
    assert main(["process", str(music_file), str(plain), "-e", "chorus"]) == 0
    ratio = _read(target)[::97] / np.where(_read(plain)[::97] == 0, np.nan, _read(plain)[::97])
    assert np.nanmax(ratio) == pytest.approx(np.nanmin(ratio), rel=1e-6)


def test_a_true_peak_limit_below_the_peak_only_lowers(music_file, tmp_path, capsys):
    limited, plain = tmp_path / "limited.wav", tmp_path / "plain.wav"
    assert main(["process", str(music_file), str(limited), "-e", "gain db=-12", "--true-peak-limit", "-1"]) == 0
    assert main(["process", str(music_file), str(plain), "-e", "gain db=-12"]) == 0
    assert np.array_equal(_read(limited), _read(plain))


@pytest.mark.parametrize(("signal", "options", "status", "message"), [
    (np.zeros((SR, 2)), ["--normalize-lufs", "-16"], 0,
     "kemra: warning: {src}: no block is loud enough to measure loudness (silence, or shorter than 0.4 s): "
     "--normalize-lufs left the level unchanged"),
    (np.zeros((SR, 2)), ["--normalize-peak", "-1"], 0,
     "kemra: warning: {src}: the output is digital silence: --normalize-peak left the level unchanged"),
    (tone((-60, 3)), ["--normalize-lufs", "-14"], 1,
     "kemra: error: {src}: reaching -14 LUFS needs +46.0 dB of gain, more than the 40 dB allowed "
     "(is the file nearly silent?); nothing written"),
], ids=["silence-lufs", "silence-peak", "too-much-gain"])
def test_normalising_what_cannot_be_normalised(tmp_path, capsys, signal, options, status, message):
    source, target = tmp_path / "in.wav", tmp_path / "out.wav"
    soundfile.write(source, signal.astype(np.float32), SR, subtype="FLOAT")
    assert main(["process", str(source), str(target), "-e", "gain db=0", *options]) == status
    assert capsys.readouterr().err.strip() == message.format(src=source)
    if status == 0:
        assert np.array_equal(_read(target), _read(source))
    else:
        assert not target.exists()


@pytest.mark.parametrize(("options", "message"), [
    (["--normalize-lufs", "loud"], "argument --normalize-lufs: 'loud' is not a number"),
    (["--normalize-lufs", "nan"], "argument --normalize-lufs: 'nan' is not a finite number"),
    (["--normalize-peak=-inf"], "argument --normalize-peak: '-inf' is not a finite number"),
    (["--true-peak-limit", "1e999"], "argument --true-peak-limit: '1e999' is not a finite number"),
    (["--tail", "-1"], "argument --tail: '-1' must be a finite, non-negative number of seconds"),
    (["--tail", "long"], "argument --tail: 'long' is neither a number of seconds nor 'auto'"),
    (["--normalize-lufs", "-16", "--normalize-peak", "-1"], "give --normalize-lufs or --normalize-peak, not both"),
    (["--type", "flac"], "--type is for OUT '-' (standard output); for a file, OUT's extension chooses the format"),
])
def test_bad_level_options_are_one_line(music_file, tmp_path, capsys, options, message):
    assert main(["process", str(music_file), str(tmp_path / "out.wav"), "-e", "gain", *options]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"kemra: error: {message}") and len(err.splitlines()) == 1
    assert not (tmp_path / "out.wav").exists()


def test_a_fixed_tail_adds_that_much_of_the_chain_ringing_out(music_file, tmp_path, capsys):
    echo = ["-e", "delay delay_ms=300 feedback=0.5 mix=0.5"]
    plain, tailed = tmp_path / "plain.wav", tmp_path / "tailed.wav"
    assert main(["process", str(music_file), str(plain), *echo]) == 0
    assert main(["process", str(music_file), str(tailed), *echo, "--tail", "1.25"]) == 0
    plain_audio, tailed_audio = _read(plain), _read(tailed)
    assert len(tailed_audio) == len(plain_audio) + round(1.25 * SR)
    assert np.array_equal(tailed_audio[:len(plain_audio)], plain_audio)
    # The echoes of the input's last 300 ms arrive in the tail; the input alone would end there.
    assert np.abs(tailed_audio[len(plain_audio):len(plain_audio) + SR // 4]).max() > 0.01


@pytest.mark.parametrize(("effect", "longer"), [("delay delay_ms=300 feedback=0.5 mix=0.5", True), ("gain db=-3", False)])
def test_an_automatic_tail_ends_where_the_output_falls_silent(music_file, tmp_path, capsys, effect, longer):
    target = tmp_path / "out.wav"
    assert main(["process", str(music_file), str(target), "-e", effect, "--tail", "auto"]) == 0
    audio = _read(target)
    frames = soundfile.info(music_file).frames
    assert (len(audio) > frames + SR) if longer else len(audio) == frames
    if longer:  # the tail stops at its last audible frame, and nothing audible was cut
        assert np.abs(audio[-1]).max() >= 10 ** (-90 / 20)
        assert len(audio) < frames + 60 * SR


def test_process_reports_input_and_output_levels(music_file, tmp_path, capsys):
    target, report = tmp_path / "out.wav", tmp_path / "report.json"
    assert main(["process", str(music_file), str(target), "-e", "chorus", "--normalize-lufs", "-18", "--tail", "0.5",
                 "--report", "--report-json", str(report)]) == 0
    out, err = capsys.readouterr()
    assert out == ""  # the report goes to standard error: standard output may be the audio
    lines = err.splitlines()
    assert lines[0] == TABLE_HEADER and lines[1].endswith(f"in:  {music_file}")
    gain = json.loads(report.read_text())["files"][0]["gain_db"]
    assert lines[2].endswith(f"out: {target} (gain {gain:+.2f} dB, tail 0.50 s)") and lines[2].split()[3] == "-18.0"
    entry = json.loads(report.read_text())["files"][0]
    assert entry["input"] == str(music_file) and entry["output"] == str(target) and entry["tail_s"] == 0.5
    assert entry["input_levels"] == pytest.approx(measure(_read(music_file), SR).as_dict(), rel=1e-9)
    assert entry["output_levels"] == pytest.approx(measure(_read(target), SR).as_dict(), rel=1e-9)


def test_folder_mode_reports_every_file(music_file, tmp_path, capsys):
    folder = tmp_path / "in"
    folder.mkdir()
    shutil.copy(music_file, folder / "a.wav")
    shutil.copy(music_file, folder / "b.wav")
    report = tmp_path / "report.json"
    assert main(["process", str(folder), str(tmp_path / "out"), "-e", "gain db=-6", "--report-json", str(report),
                 "--normalize-lufs", "-20", "-j", "2"]) == 0
    entries = json.loads(report.read_text())["files"]
    assert [Path(e["input"]).name for e in entries] == ["a.wav", "b.wav"]
    assert all(e["output_levels"]["integrated_lufs"] == pytest.approx(-20.0, abs=0.1) for e in entries)


def _kemra(*args, stdin=None, timeout=120):
    return subprocess.run([KEMRA, *args], input=stdin, capture_output=True, timeout=timeout)


def test_pipes_in_and_out(music_file, tmp_path):
    wav_bytes = music_file.read_bytes()
    expected = _kemra_core.process_pipeline(_read(music_file), SR, [{"type": "gain", "db": -6.0}])

    done = _kemra("process", "-", "-", "-e", "gain db=-6", "--report", stdin=wav_bytes)
    assert done.returncode == 0, done.stderr
    assert np.array_equal(soundfile.read(io.BytesIO(done.stdout), dtype="float32", always_2d=True)[0], expected)
    assert b"in:  -" in done.stderr and b"out: -" in done.stderr

    done = _kemra("process", "-", "-", "-e", "gain db=-6", "--type", "flac", stdin=wav_bytes)
    assert done.returncode == 0 and soundfile.info(io.BytesIO(done.stdout)).format == "FLAC"

    tail = _kemra("process", "-", str(tmp_path / "out.flac"), "-e", "gain db=-6", "--tail", "0.5", stdin=wav_bytes)
    assert tail.returncode == 0 and soundfile.info(tmp_path / "out.flac").frames == len(expected) + SR // 2

    analysed = _kemra("analyze", "-", stdin=done.stdout)
    loudness = f"{measure(expected, SR).integrated_lufs:.1f}"
    assert analysed.returncode == 0 and analysed.stdout.decode().splitlines()[1].split()[3] == loudness


@pytest.mark.parametrize(("args", "stdin", "message", "stdout"), [
    (["process", "-", "out.wav", "-e", "gain"], b"", "kemra: error: -: standard input is empty; pipe a WAV or FLAC stream into kemra", ""),
    (["process", "-", "out.wav", "-e", "gain"], b"not audio at all", "kemra: error: -: cannot read audio: Format not recognised", ""),
    (["analyze", "-"], b"", "kemra: error: -: standard input is empty", TABLE_HEADER + "\n"),
    (["process", "-", "-", "-e", "gain", "--report-json", "-"], b"", "kemra: error: --report-json - would mix the report", ""),
])
def test_bad_pipes_are_one_line(tmp_path, args, stdin, message, stdout):
    done = subprocess.run([KEMRA, *args], input=stdin, capture_output=True, timeout=60, cwd=tmp_path)
    assert done.returncode != 0 and done.stdout.decode() == stdout
    assert done.stderr.decode().startswith(message) and len(done.stderr.splitlines()) == 1, done.stderr
    assert not (tmp_path / "out.wav").exists()


def test_memory_stays_flat_with_normalisation_and_report(tmp_path):
    """Three minutes of stereo through a chain, normalised (two passes) and reported: the same
    bound as plain streaming (holding the file whole would take 69 MB per copy)."""
    source = tmp_path / "long.wav"
    with soundfile.SoundFile(source, "w", SR, 2, "PCM_24") as f:
        for seed in range(18):
            f.write((0.3 * np.random.default_rng(seed).uniform(-1, 1, (10 * SR, 2))).astype(np.float32))
    probe = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], check=True); "
             "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    done = subprocess.run([sys.executable, "-c", probe, KEMRA, "process", str(source), str(tmp_path / "out.wav"),
                           "-e", "highpass", "-e", "compressor", "-e", "delay", "--normalize-lufs", "-20",
                           "--report-json", str(tmp_path / "r.json"), "--tail", "auto"],
                          capture_output=True, text=True, timeout=300, check=True)
    peak_mb = int(done.stdout) / 1024
    assert peak_mb < 100, f"peak resident {peak_mb:.0f} MB"
    assert json.loads((tmp_path / "r.json").read_text())["files"][0]["output_levels"]["integrated_lufs"] == \
        pytest.approx(-20.0, abs=0.1)
