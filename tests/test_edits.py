# SPDX-License-Identifier: BSD-3-Clause
"""Edits of the input before the chain: `kemra process --trim/--duration/--pad/--fade-*/--reverse/--speed`
and `kemra.edit`, checked frame by frame against the arithmetic they promise."""

import math

import numpy as np
import pytest
import soundfile

import kemra
from kemra.audio.edits import Span, parse_span
from kemra.audio.io import CHUNK_FRAMES
from kemra.audio.rates import resample_whole
from kemra.cli.main import main

RATE = 8000
FRAMES = 2 * CHUNK_FRAMES + 777  # several chunks and a partial one: edits must cross chunk edges


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    x = np.random.default_rng(3).uniform(-0.5, 0.5, (FRAMES, 2)).astype(np.float32)
    path = tmp_path_factory.mktemp("edits") / "in.wav"
    soundfile.write(path, x, RATE, subtype="FLOAT")
    return path, x


def run(source, tmp_path, *options):
    out = tmp_path / "out.wav"
    assert main(["process", str(source[0]), str(out), *options]) == 0
    data, rate = soundfile.read(out, dtype="float32", always_2d=True)
    assert rate == RATE
    return data


@pytest.mark.parametrize(("text", "span"), [
    ("1.5", Span(1.5)), ("4800f", Span(4800, frames=True)), (".25", Span(0.25)), ("2s", Span(2.0)),
    ("0", Span(0.0)), (3, Span(3.0))])
def test_times_are_seconds_or_frames(text, span):
    assert parse_span(text) == span


@pytest.mark.parametrize("text", ["-1", "1.5ff", "abc", "4800.5f", "", float("nan"), True])
def test_bad_times_are_refused(text):
    with pytest.raises(ValueError):
        parse_span(text)


def frames(text):
    return parse_span(text).at(RATE)


@pytest.mark.parametrize(("options", "expected"), [
    (["--trim", "1.25"], lambda x: x[10000:]),
    (["--trim", "65530f:65545f"], lambda x: x[65530:65545]),  # across a chunk's edge
    (["--trim", "2:9"], lambda x: x[16000:72000]),
    (["--trim", "0.5", "--duration", "70000f"], lambda x: x[4000:74000]),
    (["--duration", "3"], lambda x: x[:24000]),
    (["--trim", "16:99"], lambda x: x[128000:]),  # an END past the end: up to the end
    (["--pad", "0.5"], lambda x: np.concatenate([np.zeros((4000, 2), np.float32), x])),
    (["--pad", "3f:70000f", "--trim", "100f:200f"],
     lambda x: np.concatenate([np.zeros((3, 2), np.float32), x[100:200], np.zeros((70000, 2), np.float32)])),
    (["--reverse"], lambda x: x[::-1]),
    (["--reverse", "--trim", "5f:70000f"], lambda x: x[5:70000][::-1]),
])
def test_trim_pad_and_reverse_are_frame_exact(source, tmp_path, options, expected):
    got = run(source, tmp_path, *options)
    want = expected(source[1])
    assert got.shape == want.shape
    assert np.array_equal(got, want)


def curve(x, name):
    x = x.astype(np.float32)
    if name == "linear":
        return x
    if name == "sine":
        return np.sin(x * np.float32(math.pi / 2))
    return (np.float32(1000.0) ** x - np.float32(1.0)) / np.float32(999.0)


@pytest.mark.parametrize("name", ["linear", "sine", "log"])
@pytest.mark.parametrize(("trim", "fade_in", "fade_out"), [
    (None, "70000f", "1.5"),  # fades longer than a chunk
    ("1000f:1100f", "30f", "150f"),  # a fade-out longer than the trimmed audio
])
def test_fades_follow_the_formula_to_the_frame(source, tmp_path, name, trim, fade_in, fade_out):
    options = ["--fade-in", fade_in, "--fade-out", fade_out, "--fade-curve", name]
    x = source[1]
    if trim is not None:
        options += ["--trim", trim]
        start, end = (frames(t) for t in trim.split(":"))
        x = x[start:end]
    got = run(source, tmp_path, *options)
    n_in, n_out = frames(fade_in), frames(fade_out)
    want = x.copy()
    gains_in = curve(np.arange(n_in) / n_in, name)[:len(x)]
    want[:len(gains_in)] *= gains_in[:, None]
    back = np.arange(len(x))[::-1][-n_out:]  # frames counted back from the last
    want[-len(back):] *= curve(back / n_out, name)[:, None]
    assert np.array_equal(got, want)
    assert not got[-1].any() and not got[0].any()  # silent at both ends


def test_fade_ends_bracket_the_trim_and_pad_stays_silent(source, tmp_path):
    got = run(source, tmp_path, "--trim", "100f:300f", "--fade-out", "50f", "--pad", "10f:10f")
    x = source[1]
    assert np.array_equal(got[:10], np.zeros((10, 2))) and np.array_equal(got[-10:], np.zeros((10, 2)))
    assert np.array_equal(got[10:160], x[100:250])  # untouched before the fade
    assert not got[209].any() and got[208].any()


@pytest.mark.parametrize("factor", [2.0, 0.5, 1.1])
def test_speed_resamples_tempo_and_pitch_together(source, tmp_path, factor):
    got = run(source, tmp_path, "--speed", str(factor))
    assert len(got) == math.floor(FRAMES / factor + 0.5)
    # As if recorded at FACTOR times the rate, converted back to the rate.
    from fractions import Fraction

    ratio = Fraction(factor).limit_denominator(1000)
    assert np.array_equal(got, resample_whole(source[1], ratio.numerator, ratio.denominator))


def test_speed_doubles_a_tones_pitch():
    t = np.arange(RATE) / RATE
    tone = np.sin(2 * np.pi * 440 * t).astype(np.float32)
    fast = kemra.edit(tone, RATE, speed=2)
    assert len(fast) == RATE // 2
    spectrum = np.abs(np.fft.rfft(fast * np.hanning(len(fast))))
    assert abs(np.argmax(spectrum) * RATE / len(fast) - 880) < 4


def test_edit_in_python_gives_what_the_command_line_writes(source, tmp_path):
    options = dict(trim="0.25:9", fade_in="0.1", fade_out="4000f", curve="log", pad="1f:2f", reverse=True)
    got = run(source, tmp_path, "--trim", "0.25:9", "--fade-in", "0.1", "--fade-out", "4000f",
              "--fade-curve", "log", "--pad", "1f:2f", "--reverse")
    x = source[1].copy()
    assert np.array_equal(kemra.edit(x, RATE, **options), got)
    assert np.array_equal(x, source[1])  # the caller's array is left alone
    mono = kemra.edit(x[:, 0], RATE, **options)
    assert mono.ndim == 1 and np.array_equal(mono, got[:, 0])


def test_edits_come_before_the_chain(source, tmp_path):
    chain = [{"type": "highpass", "frequency_hz": 300}]
    got = run(source, tmp_path, "--trim", "1:3", "--fade-in", "0.5", "-e", "highpass frequency_hz=300")
    edited = kemra.edit(source[1], RATE, trim="1:3", fade_in=0.5)
    assert np.array_equal(got, kemra.process(edited, RATE, chain))


@pytest.mark.parametrize(("options", "status", "words"), [
    (["--trim", "1:2", "--duration", "1"], 2, "not both"),
    (["--trim", "x"], 2, "not a time"),
    (["--speed", "20"], 2, "out of range"),
    (["--fade-curve", "cubic", "--fade-in", "1"], 2, "invalid choice"),
    (["--trim", "99"], 1, "past the end"),
])
def test_bad_edits_are_one_line(source, tmp_path, capsys, options, status, words):
    out = tmp_path / "out.wav"
    assert main(["process", str(source[0]), str(out), *options]) == status
    err = capsys.readouterr().err
    assert words in err and err.count("\n") == 1
    assert not out.exists()


@pytest.mark.parametrize("bad", [dict(speed=0), dict(trim="1:2", duration=1), dict(curve="exp", fade_in=1)])
def test_edit_refuses_bad_arguments(bad):
    with pytest.raises(ValueError):
        kemra.edit(np.zeros((10, 2), np.float32), RATE, **bad)
