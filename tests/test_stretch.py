# SPDX-License-Identifier: BSD-3-Clause
"""Pitch and tempo changes: `kemra.Stretcher` / `kemra.stretch` (python-stretch on a fixed segment
schedule) and `kemra process --pitch/--tempo`, which change the input before the chain."""

import sys
from math import floor

import numpy as np
import pytest
import soundfile

import _kemra_core
import kemra
from kemra.audio.stretch import MISSING
from kemra.cli.main import main
from kemra.errors import AudioError

python_stretch = pytest.importorskip("python_stretch")

RATE = 8000
SEGMENT, CONTEXT = 4000, 800  # small segments, so that short signals cross several joins


def signal(frames, channels=2, seed=3):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / RATE
    tone = 0.4 * np.sin(2 * np.pi * 440 * t)
    return (tone[:, None] + 0.1 * rng.standard_normal((frames, channels))).astype(np.float32)


def sine(frequency, seconds, rate=RATE, channels=1):
    t = np.arange(round(seconds * rate)) / rate
    return (0.5 * np.sin(2 * np.pi * frequency * t))[:, None].repeat(channels, axis=1).astype(np.float32)


def streamed(x, cuts, **settings):
    stretcher = kemra.Stretcher(RATE, x.shape[1], segment_frames=SEGMENT, context_frames=CONTEXT, **settings)
    out, start = [], 0
    for cut in cuts:
        out.append(stretcher.process(x[start:start + cut]))
        start += cut
    out.append(stretcher.process(x[start:]))
    out.append(stretcher.flush())
    return np.concatenate(out)


def peak_hz(x, rate=RATE):
    spectrum = np.abs(np.fft.rfft(x[:, 0] * np.hanning(len(x)), 8 * len(x)))
    return np.argmax(spectrum) * rate / (8 * len(x))


def envelope(x, frames=200):
    whole = len(x) // frames * frames
    return np.sqrt((x[:whole, 0].reshape(-1, frames) ** 2).mean(axis=1))


@pytest.mark.parametrize(("semitones", "tempo"), [(0.0, 1.0), (3.5, 1.0), (0.0, 1.3), (-5.0, 0.7), (12.0, 2.0)])
def test_every_chunking_gives_the_same_bits(semitones, tempo):
    x = signal(5 * SEGMENT + 321)
    frames = len(x)
    cuttings = [
        [],  # the whole input in one call
        [1] * 50 + [frames // 3],  # single frames, then a long chunk
        [SEGMENT + CONTEXT - 1, 1, 1],  # around the first segment's ready point
        list(np.random.default_rng(7).integers(1, 3000, 20)),
    ]
    first = streamed(x, [], semitones=semitones, tempo=tempo)
    for cuts in cuttings[1:]:
        assert np.array_equal(streamed(x, cuts, semitones=semitones, tempo=tempo), first)
    stretcher = kemra.Stretcher(RATE, 2, semitones=semitones, tempo=tempo)  # the default schedule
    whole = kemra.stretch(x, RATE, semitones=semitones, tempo=tempo)
    pieces = [stretcher.process(x[i:i + 777]) for i in range(0, frames, 777)]
    assert np.array_equal(np.concatenate([*pieces, stretcher.flush()]), whole)


@pytest.mark.parametrize("tempo", [0.25, 0.7, 1.0, 1.5, 4.0])
@pytest.mark.parametrize("frames", [0, 1, 3, SEGMENT - 1, SEGMENT, SEGMENT + 1, SEGMENT + CONTEXT // 2,
                                    SEGMENT + CONTEXT // 2 + 1, SEGMENT + CONTEXT, 3 * SEGMENT + 17])
def test_the_length_is_frames_over_tempo_rounded_half_up(frames, tempo):
    out = streamed(signal(frames), [1000] * 20, tempo=tempo)
    assert out.shape == (floor(frames / tempo + 0.5), 2) and out.dtype == np.float32
    assert np.isfinite(out).all()


def test_an_input_of_one_segment_is_one_call_of_the_library():
    x = signal(SEGMENT)
    library = python_stretch.Signalsmith.Stretch(0)
    library.preset(2, float(RATE))
    library.setTransposeSemitones(2.0)
    library.timeFactor = 1.25
    expected = library.process(np.ascontiguousarray(x.T)).T
    assert np.array_equal(streamed(x, [123], semitones=2.0, tempo=1.25), expected[:floor(SEGMENT / 1.25 + 0.5)])


@pytest.mark.parametrize("semitones", [-7.0, 3.0, 12.0])
def test_a_sines_pitch_moves_by_the_semitones_and_its_length_stays(semitones):
    x = sine(440, 2.0, rate=16000)
    out = kemra.stretch(x, 16000, semitones=semitones)
    assert len(out) == len(x)
    assert peak_hz(out[4000:-4000], 16000) == pytest.approx(440 * 2 ** (semitones / 12), rel=0.01)


@pytest.mark.parametrize("tempo", [0.6, 1.5])
def test_tempo_changes_the_length_and_keeps_the_pitch(tempo):
    x = sine(440, 2.0, rate=16000)
    out = kemra.stretch(x, 16000, tempo=tempo)
    assert len(out) == floor(len(x) / tempo + 0.5)
    assert peak_hz(out[2000:-2000], 16000) == pytest.approx(440, rel=0.005)


@pytest.mark.parametrize(("semitones", "tempo"), [(0.0, 1.0), (2.0, 1.0), (0.0, 1.3), (-3.0, 0.8)])
def test_a_steady_tone_stays_steady_across_the_joins(semitones, tempo):
    # Two calls of the library start their phases afresh: faded into each other unaligned, a tone
    # can all but cancel at the join.
    out = streamed(sine(440, 12 * SEGMENT / RATE, channels=2), [], semitones=semitones, tempo=tempo)
    level = envelope(out)[10:-10]
    assert level.min() > 0.9 * np.median(level)


def test_the_stream_follows_a_fixed_schedule_of_segments():
    stretcher = kemra.Stretcher(RATE, 1, segment_frames=SEGMENT, context_frames=CONTEXT)
    assert stretcher.latency_frames == SEGMENT + CONTEXT
    assert len(stretcher.process(signal(SEGMENT + CONTEXT - 1, 1))) == 0
    ready = stretcher.process(signal(1, 1))  # the first segment, up to the middle of its join
    assert len(ready) == SEGMENT - CONTEXT // 2
    assert kemra.Stretcher(48000, 2).latency_frames == 20 * 48000 + 12000


@pytest.mark.parametrize(("settings", "message"), [
    ({"semitones": 25}, "semitones must be a number from -24 to 24"),
    ({"tempo": 0}, "tempo must be a number from 0.25 to 4"),
    ({"tempo": float("nan")}, "tempo must be a number"),
    ({"segment_frames": 100, "context_frames": 60}, "context_frames must be at most half of segment_frames"),
])
def test_bad_settings_are_refused(settings, message):
    with pytest.raises(ValueError, match=message):
        kemra.Stretcher(RATE, 2, **settings)


def test_the_wrong_shape_is_refused():
    with pytest.raises(ValueError, match=r"float32 array of shape \(frames, 2\)"):
        kemra.Stretcher(RATE, 2).process(np.zeros((10, 1), np.float32))


def run(args, capsys):
    status = main(["process", *map(str, args)])
    return status, capsys.readouterr().err


def read(path):
    with soundfile.SoundFile(path) as f:
        return f.samplerate, f.read(dtype="float32", always_2d=True)


HIGHPASS = {"type": "highpass", "frequency_hz": 200}


def test_process_changes_pitch_and_tempo_before_the_chain(tmp_path, capsys):
    x = signal(3 * RATE)
    soundfile.write(tmp_path / "in.wav", x, RATE, subtype="FLOAT")
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "highpass frequency_hz=200",
                       "--pitch", 2.5, "--tempo", 1.25], capsys)
    assert status == 0, err
    rate, got = read(tmp_path / "out.wav")
    expected = _kemra_core.process_pipeline(kemra.stretch(x, RATE, semitones=2.5, tempo=1.25), RATE, [HIGHPASS])
    assert rate == RATE and len(got) == floor(len(x) / 1.25 + 0.5) and np.array_equal(got, expected)


def test_process_lands_the_loudness_of_the_stretched_output(tmp_path, capsys):
    x = sine(440, 3.0, channels=2) * np.float32(0.2)
    soundfile.write(tmp_path / "in.wav", x, RATE, subtype="FLOAT")
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "gain", "--tempo", 0.8,
                       "--normalize-lufs", -20], capsys)
    assert status == 0, err
    rate, got = read(tmp_path / "out.wav")
    assert len(got) == floor(len(x) / 0.8 + 0.5)
    meter = kemra.Meter(rate, 2)
    meter.add(got)
    assert meter.levels().integrated_lufs == pytest.approx(-20, abs=0.01)


@pytest.mark.parametrize(("option", "message"), [
    (["--pitch", "25"], "argument --pitch: 25 is out of range (-24 to 24)"),
    (["--tempo", "0"], "argument --tempo: 0 is out of range (0.25 to 4)"),
    (["--tempo", "fast"], "argument --tempo: 'fast' is not a number"),
])
def test_a_bad_pitch_or_tempo_is_one_line(tmp_path, capsys, option, message):
    soundfile.write(tmp_path / "in.wav", signal(100), RATE)
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "gain", *option], capsys)
    assert status == 2 and err.strip().splitlines() == [f"kemra: error: {message} (see 'kemra process --help')"]


def test_without_python_stretch_one_line_names_the_extra(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "python_stretch", None)  # as if it were not installed
    with pytest.raises(AudioError, match="python-stretch package: pip install 'kemra-core\\[augment\\]'"):
        kemra.Stretcher(RATE, 2, semitones=1)
    soundfile.write(tmp_path / "in.wav", signal(100), RATE)
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "gain", "--pitch", 1], capsys)
    assert status == 2 and err.strip().splitlines() == [f"kemra: error: {MISSING}"]
    assert not (tmp_path / "out.wav").exists()
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "gain"], capsys)  # not needed: runs
    assert status == 0, err
