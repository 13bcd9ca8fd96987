# SPDX-License-Identifier: BSD-3-Clause
"""Encoder settings of `kemra process`: each option reaches the encoder, in every run mode."""

import io
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile

import _kemra_core
from kemra.cli.main import main
from kemra.audio.encodings import Encoding
from kemra.runs.files import process_file

KEMRA = str(Path(sys.executable).with_name("kemra"))
SECONDS = 3
GAIN = ["-e", "gain db=-1"]


def write_music(path, sample_rate=48000, channels=2):
    """A tone with a little noise: enough content that every encoder spends its bitrate."""
    t = np.arange(SECONDS * sample_rate) / sample_rate
    rng = np.random.default_rng(1)
    mono = 0.3 * np.sin(2 * np.pi * 440 * t) + 0.05 * rng.standard_normal(t.size)
    data = np.stack([np.roll(mono, 7 * c) for c in range(channels)], axis=1).astype(np.float32)
    soundfile.write(path, data, sample_rate, subtype="PCM_16")
    return path


@pytest.fixture
def music(tmp_path):
    return write_music(tmp_path / "in.wav")


def kbps(path, seconds=SECONDS):
    return Path(path).stat().st_size * 8 / seconds / 1000


def run(args, capsys):
    status = main(["process", *map(str, args)])
    return status, capsys.readouterr().err


def test_flac_level_changes_the_size_and_never_the_samples(music, tmp_path, capsys):
    sizes, samples = {}, {}
    for level in ("0", "5", "8", None):
        out = tmp_path / f"level{level}.flac"
        status, err = run([music, out, *GAIN, *(["--compression-level", level] if level else [])], capsys)
        assert status == 0, err
        sizes[level] = out.stat().st_size
        samples[level] = soundfile.read(out, dtype="int16")[0]
    assert sizes["0"] > sizes["8"] * 1.02, sizes
    assert sizes[None] == sizes["5"]  # libsndfile's default is level 5: the level is passed through exactly
    for level in ("0", "8", None):
        assert np.array_equal(samples[level], samples["5"])


@pytest.mark.parametrize(("sample_rate", "rates"), [
    (48000, (64, 128, 256)),
    (22050, (56, 96, 144)),  # another MPEG version, another bitrate range
])
def test_mp3_bitrate_sets_the_constant_bitrate(tmp_path, capsys, sample_rate, rates):
    source = write_music(tmp_path / "in.wav", sample_rate)
    for rate in rates:
        out = tmp_path / f"{rate}.mp3"
        status, err = run([source, out, *GAIN, "--bitrate", rate], capsys)
        assert status == 0, err
        assert kbps(out) == pytest.approx(rate, rel=0.04), (rate, out.stat().st_size)


@pytest.mark.parametrize("rate", [
    320,  # beyond this MPEG version's range
    48,  # frames too small for the header that gives the exact length
    100,  # not a bitrate of MPEG frames
])
def test_mp3_bitrate_the_sample_rate_cannot_have_is_one_line(tmp_path, capsys, rate):
    source = write_music(tmp_path / "in.wav", 22050)
    status, err = run([source, tmp_path / "out.mp3", *GAIN, "--bitrate", rate], capsys)
    assert status == 1
    assert err.strip().splitlines()[-1] == (f"kemra: error: {tmp_path / 'out.mp3'}: --bitrate {rate} is not available "
                                            "for MP3 at 22050 Hz with 2 channels (use one of: 56, 64, 80, 96, 112, "
                                            "128, 144, 160)")
    assert not (tmp_path / "out.mp3").exists()


@pytest.mark.parametrize("channels", [1, 2])
def test_opus_bitrate_is_the_whole_streams(tmp_path, capsys, channels):
    source = write_music(tmp_path / "in.wav", 48000, channels)
    for rate in (24, 96):
        out = tmp_path / f"{rate}.opus"
        status, err = run([source, out, *GAIN, "--bitrate", rate], capsys)
        assert status == 0, err
        assert kbps(out) == pytest.approx(rate, rel=0.15), (rate, out.stat().st_size)


@pytest.mark.parametrize("ext", ["ogg", "mp3"])
def test_quality_scale_runs_from_small_to_best(music, tmp_path, capsys, ext):
    sizes = []
    for quality in ("0", "5", "10"):
        out = tmp_path / f"q{quality}.{ext}"
        status, err = run([music, out, *GAIN, "--quality", quality], capsys)
        assert status == 0, err
        sizes.append(out.stat().st_size)
    assert sizes[0] < sizes[1] < sizes[2], sizes
    if ext == "mp3":  # the encoder marks its first frame "Xing" for variable bitrate, "Info" for constant
        constant = tmp_path / "cbr.mp3"
        assert run([music, constant, *GAIN, "--bitrate", "128"], capsys)[0] == 0
        assert b"Xing" in (tmp_path / "q5.mp3").read_bytes()[:400]
        assert b"Info" in constant.read_bytes()[:400]


@pytest.mark.parametrize(("out", "options", "message"), [
    ("out.wav", ["--bitrate", "128"], "--bitrate is for MP3, Opus and AAC (.m4a) outputs, not .wav"),
    ("out.flac", ["--quality", "5"], "--quality is for Vorbis and MP3 outputs, not .flac"),
    ("out.opus", ["--quality", "5"], "--quality is for Vorbis and MP3 outputs, not .opus (give Opus a --bitrate)"),
    ("out.mp3", ["--compression-level", "3"], "--compression-level is for FLAC outputs, not .mp3"),
    ("out.mp3", ["--bitrate", "128", "--quality", "5"], "give --bitrate or --quality, not both"),
    ("out.mp3", ["--bitrate", "400"], "--bitrate 400 is out of range for .mp3 (8 to 320 kbps)"),
    ("out.flac", ["--compression-level", "9"], "argument --compression-level: 9 is out of range (0 to 8)"),
    ("out.ogg", ["--quality", "10.5"], "argument --quality: 10.5 is out of range (0 to 10)"),
    ("out.ogg", ["--quality", "nan"], "argument --quality: nan is out of range (0 to 10)"),
    ("out.mp3", ["--bitrate", "0"], "argument --bitrate: 0 is below 1 kbps"),
])
def test_settings_a_format_has_no_use_for_are_refused_in_one_line(music, tmp_path, capsys, out, options, message):
    status = main(["process", str(music), str(tmp_path / out), "-e", "gain", *options])
    err = capsys.readouterr().err
    assert status == 2
    assert err.strip().splitlines() == [f"kemra: error: {message}" + (" (see 'kemra process --help')"
                                                                      if message.startswith("argument") else "")]
    assert not (tmp_path / out).exists()


def test_a_folder_run_refuses_before_any_file_and_applies_the_setting_to_every_file(music, tmp_path, capsys):
    source = tmp_path / "in"
    source.mkdir()
    for name in ("a.wav", "b.wav"):
        (source / name).write_bytes(music.read_bytes())
    status, err = run([source, tmp_path / "refused", "--format", "wav", *GAIN, "--bitrate", "64"], capsys)
    assert status == 2 and err.strip().splitlines() == ["kemra: error: --bitrate is for MP3, Opus and AAC (.m4a) outputs, not .wav"]
    assert not (tmp_path / "refused").exists()
    status, err = run([source, tmp_path / "out", "--format", "mp3", *GAIN, "--bitrate", "64", "-j", "2"], capsys)
    assert status == 0, err
    assert [kbps(tmp_path / "out" / n) == pytest.approx(64, rel=0.04) for n in ("a.mp3", "b.mp3")] == [True, True]


def test_standard_output_is_encoded_with_the_setting(music):
    done = subprocess.run([KEMRA, "process", str(music), "-", "--type", "mp3", *GAIN, "--bitrate", "96"],
                          capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert len(done.stdout) * 8 / SECONDS / 1000 == pytest.approx(96, rel=0.04)
    done = subprocess.run([KEMRA, "process", "-", "-", "--type", "wav", *GAIN, "--bitrate", "96"],
                          input=music.read_bytes(), capture_output=True, timeout=120)
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.decode().strip().splitlines()[-1] == "kemra: error: --bitrate is for MP3, Opus and AAC (.m4a) outputs, not .wav"


def test_the_python_api_refuses_before_reading(tmp_path):
    with pytest.raises(Exception, match=r"out\.wav: --quality is for Vorbis and MP3 outputs, not \.wav"):
        process_file(tmp_path / "missing.wav", tmp_path / "out.wav", [], encoding=Encoding(quality=5))
    write_channels(tmp_path / "mono.wav", 1)
    with pytest.raises(Exception, match=r"mono\.wav: --channels 0 from 1 channels"):
        process_file(tmp_path / "mono.wav", tmp_path / "out.wav", [], encoding=Encoding(channels=0))
    assert not (tmp_path / "out.wav").exists()


# Channel conversion, before the chain.

PAN = [{"type": "pan", "position": 0.5}]
K = np.float32(0.70710677)


def write_channels(path, channels, frames=4800, seed=3):
    data = np.random.default_rng(seed).uniform(-0.4, 0.4, (frames, channels)).astype(np.float32)
    soundfile.write(path, data, 48000, subtype="FLOAT")
    return data


def read(path):
    return soundfile.read(path, dtype="float32", always_2d=True)[0]


def downmix_51(x):
    """The BS.775 downmix as documented: float32, left to right."""
    return np.stack([x[:, 0] + K * x[:, 2] + K * x[:, 4], x[:, 1] + K * x[:, 2] + K * x[:, 5]], axis=1)


@pytest.mark.parametrize(("source", "channels", "expected"), [
    (1, 2, lambda x: np.repeat(x, 2, axis=1)),
    (1, 6, lambda x: np.repeat(x, 6, axis=1)),
    (2, 1, lambda x: ((x[:, 0] + x[:, 1]) * np.float32(0.5))[:, None]),
    (6, 2, downmix_51),
    (2, 2, lambda x: x),
])
def test_conversion_happens_before_the_chain(tmp_path, capsys, source, channels, expected):
    x = write_channels(tmp_path / "in.wav", source)
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "pan position=0.5", "--channels", channels],
                      capsys)
    assert status == 0, err
    converted = expected(x)
    got = read(tmp_path / "out.wav")
    assert got.shape == (len(x), channels)
    # the chain ran on the converted signal: pan acts when there are two channels, else passes it on
    assert np.array_equal(got, _kemra_core.process_pipeline(np.ascontiguousarray(converted, np.float32), 48000, PAN))
    if channels >= 2:
        assert not np.array_equal(got[:, 0], converted[:, 0])


def test_downmix_drops_the_lfe_and_is_not_scaled(tmp_path, capsys):
    ones = np.zeros((480, 6), dtype=np.float32)
    ones[:, [0, 2, 4]] = 1.0  # full-scale left, centre and left surround
    ones[:, 3] = 1.0  # LFE
    soundfile.write(tmp_path / "in.wav", ones, 48000, subtype="FLOAT")
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "gain", "--channels", "2"], capsys)
    assert status == 0, err
    got = read(tmp_path / "out.wav")
    assert np.all(got[:, 0] == np.float32(1) + K + K)  # 2.414: above full scale, as the coefficients give it
    assert np.all(got[:, 1] == K)  # the centre alone; no LFE
    x = write_channels(tmp_path / "noise.wav", 6).astype(np.float64)
    assert run([tmp_path / "noise.wav", tmp_path / "noise2.wav", "-e", "gain", "--channels", "2"], capsys)[0] == 0
    exact = np.stack([x[:, 0] + (x[:, 2] + x[:, 4]) / np.sqrt(2), x[:, 1] + (x[:, 2] + x[:, 5]) / np.sqrt(2)], axis=1)
    np.testing.assert_allclose(read(tmp_path / "noise2.wav"), exact, rtol=0, atol=2e-7)


@pytest.mark.parametrize(("source", "channels"), [(4, 2), (2, 3), (6, 1), (3, 1)])
def test_other_conversions_are_one_line(tmp_path, capsys, source, channels):
    write_channels(tmp_path / "in.wav", source)
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "gain", "--channels", channels], capsys)
    assert status == 1
    assert err.strip().splitlines() == [f"kemra: error: {tmp_path / 'in.wav'}: --channels {channels} from {source} "
                                        "channels: kemra converts mono to any count, stereo to mono and 5.1 to stereo"]
    assert not (tmp_path / "out.wav").exists()


@pytest.mark.parametrize(("source", "options", "warned"), [
    (1, [], "pan, auto_pan act"),
    (2, ["--channels", "1"], "pan, auto_pan act"),
    (1, ["--channels", "2"], None),
    (2, [], None),
])
def test_stereo_effects_on_a_mono_signal_warn_once(tmp_path, capsys, source, options, warned):
    write_channels(tmp_path / "in.wav", source, frames=48000)
    status, err = run([tmp_path / "in.wav", tmp_path / "out.wav", "-e", "pan", "-e", "auto_pan", "-e", "pan",
                       "--normalize-peak", "-3", *options], capsys)  # two passes, still one line
    assert status == 0, err
    lines = [line for line in err.splitlines() if "channels 0 and 1" in line]
    if warned is None:
        assert lines == []
    else:
        assert lines == [f"kemra: warning: {tmp_path / 'in.wav'}: {warned} on channels 0 and 1 and leave a mono "
                         "signal unchanged; --channels 2 makes the signal stereo before the chain"]


def test_channels_in_folder_and_pipe_runs(tmp_path, capsys):
    source = tmp_path / "in"
    source.mkdir()
    x = write_channels(source / "a.wav", 2)
    write_channels(source / "b.wav", 6)
    status, err = run([source, tmp_path / "out", "-e", "gain", "--channels", "1"], capsys)
    assert status == 1 and "b.wav: --channels 1 from 6 channels" in err
    assert np.array_equal(read(tmp_path / "out" / "a.wav")[:, 0], (x[:, 0] + x[:, 1]) * np.float32(0.5))
    done = subprocess.run([KEMRA, "process", "-", "-", "-e", "gain", "--channels", "3"],
                          input=(tmp_path / "out" / "a.wav").read_bytes(), capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    piped = soundfile.read(io.BytesIO(done.stdout), dtype="float32", always_2d=True)[0]
    assert piped.shape == (len(x), 3) and np.array_equal(piped, np.repeat(read(tmp_path / "out" / "a.wav"), 3, axis=1))
