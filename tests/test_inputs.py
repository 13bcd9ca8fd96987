# SPDX-License-Identifier: BSD-3-Clause
"""Inputs only FFmpeg's decoders read (the formats extra): AAC in .m4a, made by PyAV's own encoder."""

import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile

from kemra.audio.decoded import open_reader
from kemra.cli.main import main
from kemra.errors import AudioError
from kemra.levels.analysis import measure_file
from kemra.levels.meters import measure

av = pytest.importorskip("av", reason="PyAV is part of the test extra")

SR = 44100
KEMRA = str(Path(sys.executable).with_name("kemra"))


def _source(seconds=2.0):
    t = np.arange(round(seconds * SR)) / SR
    return np.stack([0.3 * np.sin(2 * np.pi * 440 * t), 0.2 * np.sin(2 * np.pi * 660 * t)], axis=1).astype(np.float32)


@pytest.fixture(scope="module")
def m4a(tmp_path_factory):
    """Two seconds of two tones (440 Hz left, 660 Hz right) in AAC, tagged, and the source."""
    path = tmp_path_factory.mktemp("m4a") / "tones.m4a"
    source = _source()
    with av.open(str(path), "w") as container:
        container.metadata["title"] = "Two tones"
        stream = container.add_stream("aac", rate=SR, layout="stereo")
        for start in range(0, len(source), 1024):
            frame = av.AudioFrame.from_ndarray(np.ascontiguousarray(source[start:start + 1024].T), format="fltp",
                                               layout="stereo")
            frame.sample_rate = SR
            for packet in stream.encode(frame):
                container.mux(packet)
        for packet in stream.encode(None):
            container.mux(packet)
    return path, source


def _matches(decoded, source):
    """The decoded audio is the source within the codec's tolerance: the encoder's delay (at most
    a few thousand frames) aside, each channel correlates with its source and keeps its level."""
    assert abs(len(decoded) - len(source)) <= 4096, (len(decoded), len(source))
    for channel in range(2):
        got, want = decoded[:, channel], source[:, channel]
        best = max(np.corrcoef(got[lag:lag + SR], want[:SR])[0, 1] for lag in range(0, 3072, 64))
        assert best > 0.95, (channel, best)
        rms = lambda x: np.sqrt(np.mean(np.square(x[SR // 2:SR + SR // 2], dtype=np.float64)))  # noqa: E731
        assert abs(20 * np.log10(rms(got) / rms(want))) < 1.0


def test_reader_streams_the_decoded_audio_in_chunks(m4a):
    path, source = m4a
    with open_reader(path) as reader:
        assert (reader.sample_rate, reader.channels) == (SR, 2)
        assert reader.tags().get("title") == "Two tones"
        chunks = []
        while len(chunk := reader.read(1000)):
            assert chunk.dtype == np.float32 and chunk.shape[1] == 2 and len(chunk) <= 1000
            chunks.append(chunk.copy())
        assert reader.frames == reader.frames_read == sum(map(len, chunks))
    decoded = np.concatenate(chunks)
    _matches(decoded, source)
    # Chunked measuring sees what the reader gives.
    assert measure_file(path).integrated_lufs == pytest.approx(measure(decoded, SR).integrated_lufs, abs=1e-6)


def test_decoded_samples_are_ffmpegs_own_conversion_to_interleaved_float(m4a):
    """The reader copies float frames out of their planes itself: the bits must be those FFmpeg's
    converter gives (interleaved float32 at the stream's rate and layout), frame for frame."""
    path, _ = m4a
    with av.open(str(path)) as container:
        stream = container.streams.audio[0]
        converter = av.AudioResampler(format="flt", layout=stream.codec_context.layout.name, rate=SR)
        frames = [f for packet in container.demux(stream) for d in packet.decode() for f in converter.resample(d)]
        frames += converter.resample(None)
    expected = np.concatenate([f.to_ndarray().reshape(-1, 2) for f in frames])
    with open_reader(path) as reader:
        decoded = np.concatenate([reader.read(777) for _ in range(len(expected) // 777 + 2)])
    assert decoded.dtype == np.float32 and np.array_equal(decoded, expected)


class _Decoding:
    """Stands in for a stream's decoder: each packet (a list of frames) decodes to its frames."""

    def __init__(self, packets):
        self.codec_context = self
        self.packets = iter(packets)

    def decode(self, packet):
        return [] if packet is None else packet


def test_frames_keep_their_order_when_the_decoder_changes_format_mid_stream(m4a):
    """Float frames are held plane by plane and the rest go through the converter: whatever mix
    the decoder gives, reads cut anywhere give every frame once, in order, with its own values."""
    rng = np.random.default_rng(3)

    def planar(n):
        samples = rng.uniform(-1, 1, (2, n)).astype(np.float32)
        frame = av.AudioFrame.from_ndarray(samples, format="fltp", layout="stereo")
        frame.sample_rate = SR
        return frame, samples.T

    def integers(n):
        samples = rng.integers(-32768, 32768, (1, 2 * n), dtype=np.int16)
        frame = av.AudioFrame.from_ndarray(samples, format="s16", layout="stereo")
        frame.sample_rate = SR
        return frame, (samples.reshape(n, 2) / np.float32(32768)).astype(np.float32)

    made = [planar(300), planar(500), planar(7), integers(400), integers(200), integers(50)]
    packets = [[made[0][0], made[1][0]], [made[2][0]], [made[3][0]], [made[4][0], made[5][0]]]
    expected = np.concatenate([values for _, values in made])
    with open_reader(m4a[0]) as reader:
        reader._stream = _Decoding(packets)
        reader._packets = reader._stream.packets
        chunks = []
        while len(chunk := reader.read(333)):
            chunks.append(chunk.copy())
        assert reader.frames == reader.frames_read == len(expected)
    assert [len(c) for c in chunks[:-1]] == [333] * (len(chunks) - 1)
    assert np.array_equal(np.concatenate(chunks), expected)


def test_process_writes_the_decoded_input(m4a, tmp_path, capsys):
    path, source = m4a
    out = tmp_path / "out.wav"
    assert main(["process", str(path), str(out), "-e", "gain db=0"]) == 0, capsys.readouterr().err
    written, rate = soundfile.read(out, dtype="float32", always_2d=True)
    assert rate == SR and written.shape[1] == 2
    _matches(written, source)
    assert soundfile.info(out).subtype == "FLOAT"  # a lossy source is written as float in WAV
    assert soundfile.SoundFile(out).title == "Two tones"


@pytest.mark.parametrize("content", [b"", b"\x00\x00\x00\x20ftypM4A \x00\x00\x02\x00garbage" * 4, b"not audio"],
                         ids=["empty", "truncated", "garbage"])
def test_a_damaged_file_is_one_clean_line(tmp_path, m4a, content):
    path = tmp_path / "bad.m4a"
    path.write_bytes(content or m4a[0].read_bytes()[:600])
    done = subprocess.run([KEMRA, "process", str(path), str(tmp_path / "out.wav"), "-e", "gain"],
                          capture_output=True, timeout=60)
    err = done.stderr.decode()
    assert done.returncode == 1 and err.startswith(f"kemra: error: {path}: cannot read audio") and \
        len(err.splitlines()) == 1, err
    assert not (tmp_path / "out.wav").exists()


def test_without_the_extra_the_error_names_it(m4a, monkeypatch):
    monkeypatch.setitem(sys.modules, "av", None)  # as if PyAV were not installed
    with pytest.raises(AudioError, match=r"install the formats extra: pip install 'kemra-core\[formats\]'"):
        open_reader(m4a[0])


def _with_box_size_byte(data, box, index, value):
    """`data` with byte `index` of the size of the first `box` box set to `value`."""
    at = data.find(box) - 4 + index
    assert at > 0
    return data[:at] + bytes([value]) + data[at + 1:]


@pytest.mark.parametrize(("box", "index", "value"), [
    (b"minf", 3, 0x00), (b"minf", 0, 0x7f), (b"hdlr", 3, 0x00), (b"hdlr", 2, 0x10), (b"smhd", 3, 0xff),
    (b"smhd", 0, 0x7f), (b"stsd", 3, 0x01),
])
def test_a_damaged_box_size_is_read_or_refused_in_one_line(tmp_path, m4a, capsys, box, index, value):
    path = tmp_path / "damaged.m4a"
    path.write_bytes(_with_box_size_byte(m4a[0].read_bytes(), box, index, value))
    for command in (["process", str(path), str(tmp_path / "out.wav"), "-e", "gain"], ["analyze", str(path)]):
        status = main(command)
        err = capsys.readouterr().err
        assert "Traceback" not in err
        if status:
            assert status == 1 and err.splitlines() == [f"kemra: error: {path}: cannot read audio: "
                                                        f"{err.split(': cannot read audio: ', 1)[1].strip()}"], err
            assert len(err.splitlines()[0]) < 200


def test_standard_input_in_a_container_stdout_cannot_carry_asks_for_the_output_type(m4a, tmp_path):
    with open(m4a[0], "rb") as stdin:
        done = subprocess.run([KEMRA, "process", "-", "-", "-e", "gain"], stdin=stdin, capture_output=True,
                              timeout=60)
    [line] = done.stderr.decode().splitlines()
    assert done.returncode == 2 and not done.stdout
    assert line.startswith("kemra: error: ") and "MP4" in line and "--type wav|flac" in line, line
    with open(m4a[0], "rb") as stdin:
        done = subprocess.run([KEMRA, "process", "-", "-", "-e", "gain", "--type", "flac"], stdin=stdin,
                              capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    (tmp_path / "out.flac").write_bytes(done.stdout)
    _matches(soundfile.read(tmp_path / "out.flac", dtype="float32", always_2d=True)[0], m4a[1])
