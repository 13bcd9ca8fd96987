# SPDX-License-Identifier: BSD-3-Clause
"""Encoder settings of `kemra process`: each option reaches the encoder, in every run mode."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile

from kemra.cli import main
from kemra.delivery import Encoding
from kemra.files import process_file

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
    if ext == "mp3":  # variable bitrate: not one of the constant bitrates' sizes
        constant = tmp_path / "cbr.mp3"
        assert run([music, constant, *GAIN, "--bitrate", "128"], capsys)[0] == 0
        assert sizes[1] != constant.stat().st_size


@pytest.mark.parametrize(("out", "options", "message"), [
    ("out.wav", ["--bitrate", "128"], "--bitrate is for MP3 and Opus outputs, not .wav"),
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
    assert status == 2 and err.strip().splitlines() == ["kemra: error: --bitrate is for MP3 and Opus outputs, not .wav"]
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
    assert done.stderr.decode().strip().splitlines()[-1] == "kemra: error: --bitrate is for MP3 and Opus outputs, not .wav"


def test_the_python_api_refuses_before_reading(tmp_path):
    with pytest.raises(Exception, match=r"out\.wav: --quality is for Vorbis and MP3 outputs, not \.wav"):
        process_file(tmp_path / "missing.wav", tmp_path / "out.wav", [], encoding=Encoding(quality=5))
