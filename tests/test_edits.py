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
    (["--trim", "2:1"], 1, "before it starts"),
    (["--trim-silence", "--silence-threshold", "3"], 2, "out of range"),
    (["--shorten-pauses", "-5"], 2, "not a time"),
])
def test_bad_edits_are_one_line(source, tmp_path, capsys, options, status, words):
    out = tmp_path / "out.wav"
    assert main(["process", str(source[0]), str(out), *options]) == status
    err = capsys.readouterr().err
    assert words in err and err.count("\n") == 1
    assert not out.exists()


@pytest.mark.parametrize("bad", [dict(speed=0), dict(trim="1:2", duration=1), dict(curve="exp", fade_in=1),
                                 dict(trim="100f:99f"), dict(trim_silence=True, silence_threshold=float("nan")),
                                 dict(shorten_pauses="1.5ff"), dict(trim_silence=True, silence_margin=-1)])
def test_edit_refuses_bad_arguments(bad):
    with pytest.raises(ValueError):
        kemra.edit(np.zeros((10, 2), np.float32), RATE, **bad)


# --- silence: trimmed at the ends, pauses shortened ------------------------------------------------

A, B, C, D = 70000, 80000, 84000, 100000  # the first tone, a pause, the second tone, then silence
CLICK, HUM = 30000, (10000, 12000)


@pytest.fixture(scope="module")
def speech(tmp_path_factory):
    """Noise at -66 dBFS, a -34 dBFS hum, a 5-frame click, a tone on the right channel only, a
    4000-frame pause, a tone on the left, silence to the end (several chunks long)."""
    x = np.random.default_rng(5).uniform(-0.0005, 0.0005, (FRAMES, 2)).astype(np.float32)
    i = np.arange(FRAMES)
    x[HUM[0]:HUM[1], 0] = 0.02 * np.cos(2 * np.pi * 200 * i[:HUM[1] - HUM[0]] / RATE)
    x[CLICK:CLICK + 5, 0] = 0.9
    x[A:B, 1] = 0.5 * np.cos(2 * np.pi * 440 * i[:B - A] / RATE)
    x[C:D, 0] = 0.5 * np.cos(2 * np.pi * 330 * i[:D - C] / RATE)
    loud = np.abs(x).max(axis=1) >= np.float32(10 ** (-30 / 20))
    assert loud[A] and loud[B - 1] and loud[C] and loud[D - 1] and not loud[B] and not loud[D]
    assert not loud[A:B].all()  # zero crossings: short quiet gaps inside the tones
    path = tmp_path_factory.mktemp("silence") / "speech.wav"
    soundfile.write(path, x, RATE, subtype="FLOAT")
    return path, x


def cat(*parts):
    return np.concatenate(parts)


@pytest.mark.parametrize(("options", "expected"), [
    # The hum (above -50 dBFS) is the first sound; the default margin is 0.1 s = 800 frames.
    (["--trim-silence"], lambda x: x[HUM[0] - 800:D + 800]),
    (["--trim-silence", "--silence-threshold", "-30"], lambda x: x[A - 800:D + 800]),
    (["--trim-silence", "--silence-threshold", "-30", "--silence-margin", "0"], lambda x: x[A:D]),
    (["--trim-silence", "--silence-threshold", "-30", "--silence-margin", "7f"], lambda x: x[A - 7:D + 7]),
    # The 5-frame click is sound only when the shortest sound is 5 frames or less.
    (["--trim-silence", "--silence-threshold", "-30", "--silence-margin", "0", "--silence-min", "5f"],
     lambda x: x[CLICK:D]),
    (["--trim-silence", "--silence-threshold", "-30", "--silence-margin", "0", "--silence-min", "6f"],
     lambda x: x[A:D]),
    (["--trim-silence", "--silence-threshold", "-70"], lambda x: x),  # the noise floor is sound
    (["--trim-silence", "--silence-threshold", "-0.1"], lambda x: x[:0]),  # nothing is sound
    # The pause of 4000 frames cut to 800 (100 ms), 801 frames, or left as it is.
    (["--shorten-pauses", "100", "--silence-threshold", "-30"], lambda x: cat(x[:B + 400], x[C - 400:])),
    (["--shorten-pauses", "801f", "--silence-threshold", "-30"], lambda x: cat(x[:B + 400], x[C - 401:])),
    (["--shorten-pauses", "0", "--silence-threshold", "-30"], lambda x: cat(x[:B], x[C:])),
    (["--shorten-pauses", "500", "--silence-threshold", "-30"], lambda x: x),
    # At -50 dBFS the pause from the hum to the first tone is cut too (the click is too short).
    (["--shorten-pauses", "100"], lambda x: cat(x[:HUM[1] + 400], x[A - 400:B + 400], x[C - 400:])),
    (["--shorten-pauses", "100", "--trim-silence", "--silence-threshold", "-30", "--silence-margin", "10f"],
     lambda x: cat(x[A - 10:B + 400], x[C - 400:D + 10])),
    # After trim and reverse, before pad.
    (["--trim-silence", "--silence-threshold", "-30", "--silence-margin", "0", "--reverse", "--pad", "3f"],
     lambda x: cat(np.zeros((3, 2), np.float32), x[A:D][::-1])),
    (["--trim-silence", "--silence-threshold", "-30", "--silence-margin", "0", "--trim", f"{B}f"],
     lambda x: x[C:D]),
])
def test_silence_is_trimmed_and_pauses_shortened_to_the_frame(speech, tmp_path, options, expected):
    got = run(speech, tmp_path, *options)
    want = expected(speech[1])
    assert got.shape == want.shape
    assert np.array_equal(got, want)


@pytest.mark.parametrize(("chunk", "spool"), [(333, 1 << 18), (4096, 1000), (CHUNK_FRAMES, 1)])
@pytest.mark.parametrize("floor", [False, True])
def test_silence_edits_are_the_same_for_any_chunking(speech, monkeypatch, chunk, spool, floor):
    if floor:  # the noise floor crosses the threshold every few frames: gaps and bursts of all lengths
        options = dict(trim_silence=True, shorten_pauses="7f", silence_threshold=-67, silence_min="6f",
                       silence_margin="2f")
        want = kemra.edit(speech[1], RATE, **options)
        assert 0 < len(want) < FRAMES - 10000
    else:
        options = dict(trim_silence=True, shorten_pauses=50, silence_margin="900f")
        want = kemra.edit(speech[1], RATE, **options)
        assert len(want) == (D + 900) - (HUM[0] - 900) - (A - HUM[1] - 400) - (C - B - 400)
    monkeypatch.setattr("kemra.audio.edits.CHUNK_FRAMES", chunk)
    monkeypatch.setattr("kemra.audio.silence.SPOOL_FRAMES", spool)
    assert np.array_equal(kemra.edit(speech[1], RATE, **options), want)


def test_silence_edits_in_python_give_what_the_command_line_writes(speech, tmp_path):
    got = run(speech, tmp_path, "--trim-silence", "--shorten-pauses", "120", "--silence-threshold", "-40",
              "--silence-min", "0.02", "--silence-margin", "300f", "--fade-in", "100f")
    want = kemra.edit(speech[1], RATE, trim_silence=True, shorten_pauses=120, silence_threshold=-40,
                      silence_min=0.02, silence_margin="300f", fade_in="100f")
    assert len(got) < FRAMES and np.array_equal(got, want)


# --- join and mix ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    folder = tmp_path_factory.mktemp("parts")
    rng = np.random.default_rng(11)
    arrays = [rng.uniform(-0.4, 0.4, (n, 2)).astype(np.float32) for n in (CHUNK_FRAMES + 5, 3000, 70001)]
    paths = []
    for index, x in enumerate(arrays):
        paths.append(folder / f"p{index}.wav")
        soundfile.write(paths[-1], x, RATE, subtype="FLOAT")
    return [str(p) for p in paths], arrays


def read(path):
    data, rate = soundfile.read(path, dtype="float32", always_2d=True)
    assert rate == RATE
    return data


@pytest.mark.parametrize("curve_name", ["sine", "linear"])
def test_join_is_end_to_end_and_crossfades_to_the_formula(parts, tmp_path, curve_name):
    paths, arrays = parts
    out = tmp_path / "joined.wav"
    assert main(["join", *paths, str(out)]) == 0
    assert np.array_equal(read(out), np.concatenate(arrays))
    assert kemra.join_files(paths, tmp_path / "again.wav").frames == sum(map(len, arrays))
    assert main(["join", *paths, str(out), "--crossfade", "1000f", "--curve", curve_name]) == 0
    t = 1000
    i = np.arange(t)
    fade_in, fade_out = curve(i / t, curve_name)[:, None], curve((t - 1 - i) / t, curve_name)[:, None]
    a, b, c = arrays
    want = np.concatenate([a[:-t], a[-t:] * fade_out + b[:t] * fade_in, b[t:-t],
                           b[-t:] * fade_out + c[:t] * fade_in, c[t:]])
    got = read(out)
    assert len(got) == sum(map(len, arrays)) - 2 * t
    assert np.array_equal(got, want)


def test_mix_sums_each_input_at_its_gain_and_pads_the_shorter(parts, tmp_path):
    paths, arrays = parts
    out = tmp_path / "mixed.wav"
    assert main(["mix", paths[0], f"{paths[1]}@-6", f"{paths[2]}@+2.5", str(out)]) == 0
    want = np.zeros((max(map(len, arrays)), 2), np.float32)
    for x, db in zip(arrays, (0.0, -6.0, 2.5)):
        want[:len(x)] += x * np.float32(10 ** (db / 20))
    assert np.array_equal(read(out), want)
    assert main(["mix", *paths, str(out), "--gains", "0,-6,2.5"]) == 0
    assert np.array_equal(read(out), want)
    again = tmp_path / "again.wav"
    result = kemra.mix_files(paths, again, gains_db=[None, -6, 2.5])
    assert result.frames == len(want) and np.array_equal(read(again), want)


def test_join_converts_rates_and_channels_when_asked(parts, tmp_path):
    paths, arrays = parts
    mono = tmp_path / "mono16k.wav"
    soundfile.write(mono, arrays[1][:, 0], 2 * RATE, subtype="FLOAT")
    out = tmp_path / "out.wav"
    assert main(["join", paths[0], str(mono), str(out)]) == 1
    assert not out.exists()
    assert main(["join", paths[0], str(mono), str(out), "--rate", str(RATE), "--channels", "2"]) == 0
    got = read(out)
    assert len(got) == len(arrays[0]) + len(arrays[1]) // 2 and np.array_equal(got[:len(arrays[0])], arrays[0])
    assert np.array_equal(got[len(arrays[0]):, 0], got[len(arrays[0]):, 1])


@pytest.mark.parametrize(("command", "status", "words"), [
    (["join", "{0}", "{0}"], 2, "two or more inputs"),
    (["join", "{0}", "{1}", "{0}"], 1, "is the input file"),
    (["join", "{0}", "{1}", "{out}", "--crossfade", "4000f"], 1, "shorter"),
    (["mix", "{0}", "{1}@-6", "{out}", "--gains", "0,-6"], 2, "not both"),
    (["mix", "{0}", "{1}", "{out}", "--gains", "0"], 2, "1 values for 2 inputs"),
    (["mix", "{0}", "nothing.wav", "{out}"], 1, "no such file"),
])
def test_join_and_mix_refuse_in_one_line_and_write_nothing(parts, tmp_path, capsys, command, status, words):
    paths, arrays = parts
    before = [read(p) for p in paths[:2]]
    out = tmp_path / "out.wav"
    argv = [word.format(*paths, out=out) for word in command]
    assert main(argv) == status
    err = capsys.readouterr().err
    assert words in err and err.count("\n") == 1
    assert not out.exists()
    assert all(np.array_equal(read(p), x) for p, x in zip(paths[:2], before))
