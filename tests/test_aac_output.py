# SPDX-License-Identifier: BSD-3-Clause
"""AAC in .m4a written through FFmpeg's encoder (the formats extra), through the same safe write
path as every output; and folder runs that take every input FFmpeg's decoders read."""

import sys

import numpy as np
import pytest
import soundfile

import kemra.audio.encoded
from kemra.cli.main import main

av = pytest.importorskip("av", reason="PyAV is part of the test extra")

SR = 44100


def _tones(path, seconds=3.0, channels=2, rate=SR):
    t = np.arange(round(seconds * rate)) / rate
    data = np.stack([0.3 * np.sin(2 * np.pi * (440 + 220 * c) * t) for c in range(channels)], axis=1)
    with soundfile.SoundFile(path, "w", rate, channels, "PCM_16") as f:
        f.title = "Tones"
        f.write(data.astype(np.float32))
    return soundfile.read(path, dtype="float32", always_2d=True)[0]


def _decoded(path):
    with av.open(str(path)) as container:
        stream = container.streams.audio[0]
        frames = [f.to_ndarray() for f in container.decode(stream)]
        return (np.concatenate(frames, axis=1).T, stream.codec_context.name, container.format.name,
                dict(container.metadata))


def _leftovers(folder):
    return sorted(p.name for p in folder.rglob("*") if p.name.endswith(".part"))


@pytest.mark.parametrize(("options", "kbps"), [([], 128), (["--bitrate", "64"], 64), (["--bitrate", "192"], 192)])
def test_m4a_output_is_aac_at_the_bitrate_asked_with_every_frame(tmp_path, options, kbps):
    source = _tones(tmp_path / "in.wav")
    assert main(["process", str(tmp_path / "in.wav"), str(tmp_path / "out.m4a"), *options]) == 0
    decoded, codec, container, tags = _decoded(tmp_path / "out.m4a")
    assert codec == "aac" and "mp4" in container and tags.get("major_brand", "").strip() == "M4A"
    assert decoded.shape == source.shape  # the encoder's priming and padding are trimmed off again
    for c in range(2):  # in time with the source: the edit list holds the encoder's delay
        assert np.corrcoef(decoded[SR // 2:-SR // 2, c], source[SR // 2:-SR // 2, c])[0, 1] > 0.99
    seconds = len(source) / SR
    assert abs((tmp_path / "out.m4a").stat().st_size * 8 / seconds / 1000 / kbps - 1) < 0.15
    assert tags.get("title") == "Tones"
    assert _leftovers(tmp_path) == []


@pytest.mark.parametrize(("make", "options", "words"), [
    (lambda p: _tones(p, 0.2, channels=7), [], ["AAC holds 1 to 6 or 8 channels, not 7"]),
    (lambda p: _tones(p, 0.2, rate=4000), [], ["AAC cannot hold 2 channels at 4000 Hz"]),
    (_tones, ["--bitrate", "600"], ["--bitrate 600 is out of range for .m4a (8 to 512 kbps)"]),
    (_tones, ["--quality", "5"], ["--quality is for Vorbis and MP3 outputs, not .m4a"]),
    (_tones, ["--subtype", "PCM_16"], [".m4a is always written as AAC"]),
], ids=["seven-channels", "low-rate", "bitrate", "quality", "subtype"])
def test_what_aac_cannot_hold_is_one_line_and_no_file(tmp_path, capsys, make, options, words):
    make(tmp_path / "in.wav")
    assert main(["process", str(tmp_path / "in.wav"), str(tmp_path / "out.m4a"), *options]) != 0
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1 and all(w in err for w in words), err
    assert not (tmp_path / "out.m4a").exists() and _leftovers(tmp_path) == []


def test_without_pyav_the_line_names_the_extra(tmp_path, capsys, monkeypatch):
    _tones(tmp_path / "in.wav", 0.2)
    monkeypatch.setitem(sys.modules, "av", None)
    assert main(["process", str(tmp_path / "in.wav"), str(tmp_path / "out.m4a")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "pip install 'kemra-core[formats]'" in err, err
    assert not (tmp_path / "out.m4a").exists()


def test_an_m4a_that_does_not_read_back_whole_leaves_the_target_as_it_was(tmp_path, capsys, monkeypatch):
    _tones(tmp_path / "in.wav", 0.5)
    (tmp_path / "out.m4a").write_bytes(b"earlier")
    monkeypatch.setattr(kemra.audio.encoded, "decoded_frames", lambda path: 1000)
    assert main(["process", str(tmp_path / "in.wav"), str(tmp_path / "out.m4a")]) == 1
    assert "the finished file holds 1000 of the 22050 frames written" in capsys.readouterr().err
    assert (tmp_path / "out.m4a").read_bytes() == b"earlier" and _leftovers(tmp_path) == []


@pytest.fixture
def mixed(tmp_path):
    """A folder of a WAV and an AAC input (.m4a), made by kemra itself."""
    folder = tmp_path / "in"
    folder.mkdir()
    _tones(folder / "a.wav")
    assert main(["process", str(folder / "a.wav"), str(tmp_path / "b.m4a")]) == 0
    (tmp_path / "b.m4a").rename(folder / "b.m4a")
    return folder


@pytest.mark.parametrize(("options", "written"), [
    (["--format", "flac"], {"a.flac": "FLAC", "b.flac": "FLAC"}),
    ([], {"a.wav": "WAV", "b.m4a": "aac"}),
])
def test_folder_runs_take_the_inputs_ffmpeg_reads(tmp_path, mixed, capsys, options, written):
    assert main(["process", str(mixed), str(tmp_path / "out"), "--rate", "48000", *options]) == 0
    assert "2 of 2 files processed" in capsys.readouterr().err
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(written)
    for name, kind in written.items():
        path = tmp_path / "out" / name
        if kind == "aac":
            decoded, codec, _, _ = _decoded(path)
            assert codec == "aac" and len(decoded) == round(3.0 * 48000)
        else:
            info = soundfile.info(str(path))
            assert (info.format, info.samplerate) == (kind, 48000)


def test_a_folder_of_containers_kemra_does_not_write_asks_for_a_format(tmp_path, mixed, capsys):
    (mixed / "b.m4a").rename(mixed / "b.mp4")
    assert main(["process", str(mixed), str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err
    assert ".mp4" in err and "--format" in err and not (tmp_path / "out").exists()
