# SPDX-License-Identifier: BSD-3-Clause
"""Sample-rate conversion: kemra.Resampler and `kemra process --rate`."""

import io
import subprocess
import sys
from fractions import Fraction
from math import floor
from pathlib import Path

import numpy as np
import pytest
import soundfile
import soxr

import _kemra_core
import kemra
from kemra.cli.main import main
from kemra.errors import AudioError
from kemra.levels.meters import Meter
from kemra.audio.rates import BLOCK_FRAMES

KEMRA = str(Path(sys.executable).with_name("kemra"))
HIGHPASS = {"type": "highpass", "frequency_hz": 200}


def noise(frames, channels=2, seed=5):
    return np.random.default_rng(seed).uniform(-0.5, 0.5, (frames, channels)).astype(np.float32)


def expected_length(frames, from_rate, to_rate):
    return floor(Fraction(frames * to_rate, from_rate) + Fraction(1, 2))


def stream(resampler, x, cuts):
    """The whole output of `resampler` fed `x` cut at the lengths `cuts` yields in turn."""
    pieces, start = [], 0
    while start < len(x):
        size = next(cuts)
        pieces.append(resampler.process(x[start:start + size]))
        start += size
    pieces.append(resampler.flush())
    return np.concatenate(pieces)


def cuttings(frames):
    rng = np.random.default_rng(9)
    return {"1": lambda: iter(lambda: 1, None), "7": lambda: iter(lambda: 7, None),
            "1000": lambda: iter(lambda: 1000, None),
            "random": lambda: iter(lambda: int(rng.integers(1, 3 * BLOCK_FRAMES)), None),
            "whole": lambda: iter(lambda: frames, None)}


@pytest.mark.parametrize(("from_rate", "to_rate", "quality"), [
    (44100, 48000, "HQ"), (48000, 44100, "VHQ"), (96000, 7919, "HQ"), (8000, 48000, "QQ"), (48000, 48000, "HQ")])
def test_output_is_the_same_for_every_chunking_and_matches_one_shot(from_rate, to_rate, quality):
    frames = 2 * BLOCK_FRAMES + 1234  # whole blocks and a partial one
    x = noise(frames)
    resampler = kemra.Resampler(from_rate, to_rate, 2, quality)
    outputs = {}
    for name, cuts in cuttings(frames).items():
        resampler.reset()
        outputs[name] = stream(resampler, x, cuts())
    whole = outputs["whole"]
    assert whole.dtype == np.float32 and whole.shape == (expected_length(frames, from_rate, to_rate), 2)
    for name, out in outputs.items():
        assert np.array_equal(out, whole), name
    if from_rate == to_rate:
        assert np.array_equal(whole, x)
        return
    one_shot = soxr.resample(x, from_rate, to_rate, quality=quality)
    common = min(len(one_shot), len(whole))
    assert abs(len(one_shot) - len(whole)) <= 1 and np.array_equal(whole[:common], one_shot[:common])


@pytest.mark.parametrize(("frames", "from_rate", "to_rate"), [
    (0, 44100, 48000), (1, 44100, 48000), (915, 96000, 48000), (50000, 48000, 44100), (50001, 48000, 44100),
    (44100, 44100, 48000), (3, 48000, 8000), (12345, 7919, 96000)])
def test_length_after_flush_is_the_rounded_ratio(frames, from_rate, to_rate):
    resampler = kemra.Resampler(from_rate, to_rate, 1)
    out = stream(resampler, noise(frames, 1), iter(lambda: 1000, None))
    assert len(out) == expected_length(frames, from_rate, to_rate) == resampler.frames_out


def test_a_tone_keeps_its_frequency_and_level():
    t = np.arange(44100 * 2) / 44100
    tone = (0.5 * np.sin(2 * np.pi * 1000 * t)).astype(np.float32)[:, None]
    out = stream(kemra.Resampler(44100, 48000, 1), tone, iter(lambda: 4410, None))[:, 0]
    assert len(out) == 96000
    middle = out[24000:72000]  # one second, away from the edges: 1 Hz bins
    spectrum = np.abs(np.fft.rfft(middle.astype(np.float64)))
    assert np.argmax(spectrum) == 1000
    rms_db = 20 * np.log10(np.sqrt(np.mean(middle.astype(np.float64) ** 2)) / (0.5 / np.sqrt(2)))
    assert abs(rms_db) < 0.01


@pytest.mark.parametrize(("args", "message"), [
    ((0, 48000, 1), "from_rate must be a whole number of Hz above 0"),
    ((44100.0, 48000, 1), "from_rate must be a whole number"),
    ((44100, -1, 1), "to_rate must be a whole number"),
    ((2**48, 16000, 2), "from_rate must be a whole number of Hz above 0 and at most 2147483647"),
    ((16000, 2**31, 2), "to_rate must be a whole number"),
    ((44100, 48000, 0), "channels must be"),
    ((44100, 48000, 1, "best"), "quality must be one of QQ, LQ, MQ, HQ, VHQ"),
])
def test_resampler_refuses_bad_arguments(args, message):
    with pytest.raises(ValueError, match=message):
        kemra.Resampler(*args)


@pytest.mark.parametrize(("from_rate", "to_rate"), [(48000, 44100), (7919, 96000)])
def test_the_block_fed_to_the_library_changes_no_bit(from_rate, to_rate):
    x = noise(3 * BLOCK_FRAMES + 77)
    default = resampled(x, from_rate, to_rate)
    for block in (1000, 4 * BLOCK_FRAMES):
        other = kemra.Resampler(from_rate, to_rate, 2, block_frames=block)
        assert np.array_equal(np.concatenate([other.process(x), other.flush()]), default), block
    with pytest.raises(ValueError, match="block_frames must be a whole number above 0"):
        kemra.Resampler(from_rate, to_rate, 2, block_frames=0)


def test_resampler_refuses_the_wrong_shape():
    with pytest.raises(ValueError, match=r"float32 array of shape \(frames, 2\)"):
        kemra.Resampler(44100, 48000, 2).process(np.zeros((10, 1), np.float32))


def run(args, capsys):
    status = main(["process", *map(str, args)])
    return status, capsys.readouterr().err


def read(path):
    with soundfile.SoundFile(path) as f:
        return f.samplerate, f.read(dtype="float32", always_2d=True)


def resampled(x, from_rate, to_rate, quality="HQ"):
    resampler = kemra.Resampler(from_rate, to_rate, x.shape[1], quality)
    return np.concatenate([resampler.process(x), resampler.flush()])


@pytest.mark.parametrize("quality", [None, "vhq", "QQ"])
def test_the_chain_runs_at_the_new_rate_on_the_converted_input(tmp_path, capsys, quality):
    x = noise(30000)
    soundfile.write(tmp_path / "in.wav", x, 44100, subtype="FLOAT")
    extra = [] if quality is None else ["--rate-quality", quality]
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "highpass frequency_hz=200",
                       "--rate", 48000, *extra], capsys)
    assert status == 0, err
    rate, got = read(tmp_path / "out.wav")
    expected = _kemra_core.process_pipeline(resampled(x, 44100, 48000, (quality or "HQ").upper()), 48000, [HIGHPASS])
    assert rate == 48000 and np.array_equal(got, expected)


def test_normalising_measures_the_output_at_the_new_rate(tmp_path, capsys):
    t = np.arange(44100 * 4) / 44100
    x = (0.1 * np.sin(2 * np.pi * 440 * t))[:, None].repeat(2, axis=1).astype(np.float32)
    soundfile.write(tmp_path / "in.wav", x, 44100, subtype="FLOAT")
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "gain", "--rate", 32000,
                       "--normalize-lufs", -20], capsys)
    assert status == 0, err
    rate, got = read(tmp_path / "out.wav")
    assert rate == 32000 and len(got) == expected_length(len(x), 44100, 32000)
    meter = Meter(rate, 2)
    meter.add(got)
    assert meter.levels().integrated_lufs == pytest.approx(-20, abs=0.01)


def test_folder_and_pipe_runs_convert_every_file(tmp_path, capsys):
    source = tmp_path / "in"
    source.mkdir()
    inputs = {"a.wav": (noise(9000, 2, 1), 44100), "b.flac": (noise(20000, 1, 2), 96000),
              "c.wav": (noise(5000, 1, 3), 22050)}
    for name, (data, rate) in inputs.items():
        soundfile.write(source / name, data, rate, subtype="FLOAT" if name.endswith("wav") else "PCM_24")
    status, err = run([source, tmp_path / "out", "-e", "gain db=-3", "--rate", 22050], capsys)
    assert status == 0, err
    gain = [{"type": "gain", "db": -3}]
    for name, (data, rate) in inputs.items():
        got_rate, got = read(tmp_path / "out" / name)
        stored = read(source / name)[1]  # 24-bit FLAC holds the noise rounded
        expected = stored if rate == 22050 else resampled(stored, rate, 22050)
        assert got_rate == 22050, name
        if name.endswith("wav"):
            assert np.array_equal(got, _kemra_core.process_pipeline(expected, 22050, gain)), name
        else:
            assert len(got) == expected_length(len(data), rate, 22050), name

    done = subprocess.run([KEMRA, "process", "-", "-", "-e", "gain db=-3", "--rate", "16000"],
                          input=(source / "a.wav").read_bytes(), capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    piped, rate = soundfile.read(io.BytesIO(done.stdout), dtype="float32", always_2d=True)
    expected = _kemra_core.process_pipeline(resampled(inputs["a.wav"][0], 44100, 16000), 16000, gain)
    assert rate == 16000 and np.array_equal(piped, expected)


@pytest.mark.parametrize(("extra", "rate", "note"), [
    ([], 48000, "Opus has no 44100 Hz; the output is converted to 48000 Hz"),
    (["--rate", "22050"], 48000, "Opus has no 22050 Hz; the output is converted to 48000 Hz"),
    (["--rate", "48000"], 48000, None),
])
def test_opus_from_a_rate_it_lacks_is_converted_to_48_khz(tmp_path, capsys, extra, rate, note):
    t = np.arange(44100 * 2) / 44100
    soundfile.write(tmp_path / "in.wav", (0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32), 44100)
    status, err = run([tmp_path / "in.wav", tmp_path / "out.opus", "-e", "gain", *extra], capsys)
    assert status == 0, err
    notes = [line for line in err.splitlines() if "Opus has no" in line]
    assert notes == ([] if note is None else [f"kemra: warning: {tmp_path / 'in.wav'}: {note}"])
    got_rate, got = read(tmp_path / "out.opus")
    assert got_rate == rate and abs(len(got) - 2 * rate) <= rate // 100


@pytest.mark.parametrize(("value", "message"), [
    ("0", "argument --rate: 0 is out of range (1 to 16777216 Hz)"),
    ("-8000", "argument --rate: -8000 is out of range (1 to 16777216 Hz)"),
    ("44.1", "argument --rate: '44.1' is not a whole number"),
    ("48k", "argument --rate: '48k' is not a whole number"),
])
def test_a_bad_rate_is_one_line(tmp_path, capsys, value, message):
    soundfile.write(tmp_path / "in.wav", noise(100), 44100)
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "gain", f"--rate={value}"], capsys)
    assert status == 2 and err.strip().splitlines() == [f"kemra: error: {message} (see 'kemra process --help')"]
    assert not (tmp_path / "out.wav").exists()


class _FailingReader:
    """A reader whose input breaks after a few reads, as a damaged file does mid-way."""

    sample_rate, channels, frames, claimed_frames = 44100, 2, 10 * BLOCK_FRAMES, None

    def __init__(self, fail_at: int = 4) -> None:
        self.reads = 0
        self.fail_at = fail_at
        self.closed = False

    def read(self, frames, out=None, scratch=None):
        self.reads += 1
        if self.reads == self.fail_at:
            raise AudioError("in.wav: cannot read audio at 0:00.56: damaged")
        return np.full((frames, 2), 0.25, dtype=np.float32)

    def close(self) -> None:
        self.closed = True


class _FailingResampler(kemra.Resampler):
    def pieces(self, chunk):
        raise MemoryError("no room for the converter")


@pytest.mark.parametrize("where", ["reading", "converting"])
def test_an_error_while_reading_or_converting_reaches_the_reader_of_the_output(where):
    from kemra.audio.rates import resampled as converted

    reader, _ = converted(_FailingReader(), 48000, "HQ", None, "in.wav")
    if where == "converting":
        reader._converters[-1].resampler.__class__ = _FailingResampler
    with pytest.raises(AudioError if where == "reading" else MemoryError, match="damaged|no room"):
        while len(reader.read(4096)):
            pass
    reader.close()
    assert reader._reader.closed and not reader._reading.is_alive()
    assert not any(c.thread.is_alive() for c in reader._converters)


def test_closing_early_ends_the_converting_thread():
    import threading

    from kemra.audio.rates import resampled as converted

    before = threading.active_count()
    reader, _ = converted(_FailingReader(fail_at=0), 48000, "HQ", None, "in.wav")
    assert len(reader.read(100)) == 100
    assert threading.active_count() == before + len(reader._converters) + 1  # and the reading thread
    reader.close()
    assert threading.active_count() == before and reader._reader.closed


@pytest.mark.parametrize(("channels", "threads"), [(5, 3), (2, 2), (3, 1)])
def test_channels_converted_in_groups_give_the_bits_of_one_converter(monkeypatch, channels, threads):
    from kemra.audio.rates import _Resampled, resampled as converted

    class Reader:
        # More than two of the reader's reads for every channel count here, and a partial one.
        sample_rate, frames, claimed_frames = 44100, 2 * _Resampled.READ_FRAMES + 999, None

        def __init__(self) -> None:
            self.channels, self.at = channels, 0
            self.data = noise(self.frames, channels)

        def read(self, frames, out=None, scratch=None):
            chunk = self.data[self.at:self.at + frames].copy()
            self.at += len(chunk)
            return chunk

        def close(self) -> None:
            pass

    monkeypatch.setattr(_Resampled, "THREADS", threads)
    source = Reader()
    reader, _ = converted(source, 48000, "HQ", None, "in.wav")
    assert len(reader._converters) == threads
    pieces = []
    while len(piece := reader.read(7777)):
        pieces.append(piece)
    reader.close()
    assert np.array_equal(np.concatenate(pieces), resampled(source.data, 44100, 48000))
