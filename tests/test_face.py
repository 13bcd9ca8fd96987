# SPDX-License-Identifier: BSD-3-Clause
"""The one-call face: `kemra.process` (the core's call with the chain checked first),
`kemra.Chain` without a channel count, and `kemra.load` / `kemra.save` of whole files."""

import os

import numpy as np
import pytest
import soundfile

import _kemra_core
import kemra
from kemra import ChainError
from kemra.audio import io
from kemra.audio.rates import resample_whole
from kemra.effects import Convolution, Delay, DynamicEq, Gain, Reverb

SR = 48000
CHAIN = [Reverb(decay_s=0.8, predelay_ms=2.0), {"type": "compressor", "ratio": 3}, DynamicEq(threshold_db=-40.0),
         Delay(delay_ms=3.0, feedback=0.5)]


@pytest.fixture(scope="module")
def audio():
    rng = np.random.default_rng(5)
    return (rng.uniform(-1.0, 1.0, (3000, 3)) * np.linspace(0.05, 0.8, 3000)[:, None]).astype(np.float32)


def _dicts(chain):
    return [spec.to_dict() if isinstance(spec, kemra.Effect) else spec for spec in chain]


@pytest.mark.parametrize(("block_size", "workers"), [(2048, 1), (64, 3)])
def test_process_gives_the_cores_bits_for_typed_and_dict_chains(audio, block_size, workers):
    expected = _kemra_core.process_pipeline(audio, SR, _dicts(CHAIN), block_size, workers)
    out = kemra.process(audio, SR, CHAIN, block_size=block_size, workers=workers)
    assert out.dtype == np.float32 and out.tobytes() == expected.tobytes()
    assert kemra.process(audio, SR, _dicts(CHAIN), block_size=block_size, workers=workers).tobytes() == \
        expected.tobytes()


def test_process_reads_an_impulse_response_file_at_the_chains_rate(tmp_path, audio):
    response = (np.exp(-np.arange(300) / 40.0) * 0.5).astype(np.float32)
    soundfile.write(tmp_path / "room.wav", response, 24000, subtype="FLOAT")
    at_rate = resample_whole(response[:, None], 24000, SR)[:, 0]
    expected = _kemra_core.process_pipeline(audio, SR, [{"type": "convolution", "impulse_response": at_rate,
                                                         "impulse_response_rate": SR}])
    out = kemra.process(audio, SR, [Convolution(impulse_response=tmp_path / "room.wav")])
    assert out.tobytes() == expected.tobytes()


def test_process_checks_the_chain_first(audio):
    with pytest.raises(ChainError) as refused:
        kemra.process(audio, SR, [Gain(db=-3.0), {"type": "gain", "db": "x"}])
    assert str(refused.value) == "specs[1]: gain: 'db' must be a number, got 'x'"
    with pytest.raises(ChainError, match=r"specs\[0\]: Unknown effect type: reverbb \(did you mean reverb"):
        kemra.process(audio, SR, [{"type": "reverbb"}])
    with pytest.raises(TypeError, match="a list of effects"):
        kemra.process(audio, SR, {"type": "gain"})
    # A key the type does not read, which process_pipeline would pass over, is refused with the
    # key meant.
    with pytest.raises(ChainError, match=r"^specs\[1\]: gain: unknown key 'dbb' \(did you mean 'db'\?"):
        kemra.process(audio, SR, [Reverb(), {"type": "gain", "dbb": -3.0}])


def _streamed(chain, x, lengths):
    pieces, start = [], 0
    for length in lengths:
        pieces.append(chain.process(x[start:start + length]))
        start += length
    pieces.append(chain.process(x[start:]))
    pieces.append(chain.flush())
    return np.concatenate(pieces)


def test_a_chain_without_channels_learns_them_from_the_first_chunk(audio):
    chain = kemra.Chain(CHAIN, SR, block_size=128, workers=2)
    assert chain.channels is None and chain.latency is None and chain.pending_frames == 0
    assert chain.flush().shape == (0, 0)
    for channels in (3, 1, 1):  # after reset, another count builds the chain again
        x = np.ascontiguousarray(audio[:, :channels])
        expected = _kemra_core.process_pipeline(x, SR, _dicts(CHAIN), 128, 2)
        assert _streamed(chain, x, [1, 700, 129]).tobytes() == expected.tobytes()
        assert chain.channels == channels and isinstance(chain.chain, kemra.Chain)
        chain.reset()
    # Chunks of another count within one stream are the built chain's to refuse.
    chain.process(audio[:10])
    with pytest.raises(Exception, match="channel"):
        chain.process(audio[:10, :2])


def test_a_chain_without_channels_is_checked_when_made():
    with pytest.raises(ChainError, match=r"specs\[1\]: gain: 'db' must be a number"):
        kemra.Chain([Reverb(), {"type": "gain", "db": "x"}], SR)
    with pytest.raises(ValueError, match="sample_rate"):
        kemra.Chain([Reverb()], 0)
    with pytest.raises(TypeError, match="block_size"):
        kemra.Chain([Reverb()], SR, block_size=-1)
    with pytest.raises(ChainError, match=r"unknown key 'dbb' \(did you mean 'db'\?"):
        kemra.Chain([{"type": "gain", "dbb": 1.0}], SR)


def _listing(folder):
    return sorted(os.listdir(folder))


@pytest.mark.parametrize(("name", "subtype", "step"), [
    ("a.wav", None, 0.0), ("a.flac", None, 2.0**-23), ("a.wav", "PCM_16", 2.0**-15), ("a.ogg", None, None),
])
def test_save_then_load_gives_the_samples_back(tmp_path, audio, name, subtype, step):
    path = tmp_path / name
    kemra.save(path, audio, SR, subtype=subtype)
    back, rate = kemra.load(path)
    assert rate == SR and back.dtype == np.float32 and back.shape == audio.shape
    with soundfile.SoundFile(path) as f:
        assert f.subtype == (subtype or {"wav": "FLOAT", "flac": "PCM_24", "ogg": "VORBIS"}[name[2:]])
    if step is None:  # a lossy codec: the level survives
        assert abs(20 * np.log10(np.std(back) / np.std(audio))) < 2.0
    else:  # within a step of the sample format (exact for float)
        assert np.max(np.abs(back - audio)) <= step
    assert _listing(tmp_path) == [name]


def test_save_takes_mono_and_clips_integer_formats_and_load_converts_rates(tmp_path):
    mono = np.array([0.5, -2.0, np.nan, np.inf, 0.25], dtype=np.float32)
    kemra.save(tmp_path / "m.wav", mono, 8000, subtype="PCM_24", tags={"title": "five"})
    back, rate = kemra.load(tmp_path / "m.wav")
    assert rate == 8000 and back.shape == (5, 1)
    assert np.allclose(back[:, 0], [0.5, -1.0, 0.0, 1.0, 0.25], atol=1e-6)
    assert soundfile.SoundFile(tmp_path / "m.wav").title == "five"
    rng = np.random.default_rng(2)
    x = (rng.uniform(-0.5, 0.5, (4410, 2))).astype(np.float32)
    kemra.save(tmp_path / "x.wav", x, 44100)
    converted, rate = kemra.load(tmp_path / "x.wav", sample_rate=SR)
    assert rate == SR and converted.tobytes() == resample_whole(x, 44100, SR).tobytes()
    same, rate = kemra.load(tmp_path / "x.wav", sample_rate=44100)
    assert rate == 44100 and same.tobytes() == x.tobytes()
    for wrong in (0, 44100.0, True):
        with pytest.raises(ValueError, match="sample_rate"):
            kemra.load(tmp_path / "x.wav", sample_rate=wrong)
    with pytest.raises(kemra.AudioError, match="missing.wav"):
        kemra.load(tmp_path / "missing.wav")


class _Broken(Exception):
    pass


_WRITE = io.AudioWriter.write


def _half_then_fail(self, data):
    _WRITE(self, data[: len(data) // 2])  # half the frames reach the temporary file
    raise _Broken("the disk went away")


def _short_file(self):
    raise kemra.AudioError(f"{self.target}: cannot write: the finished file holds 1 of the frames written")


def _interrupted(self, data):
    _WRITE(self, data[:10])
    raise KeyboardInterrupt


@pytest.mark.parametrize(("where", "replacement", "raised"), [
    ("write", _half_then_fail, _Broken), ("_verify", _short_file, kemra.AudioError),
    ("write", _interrupted, KeyboardInterrupt),
])
def test_a_failed_save_leaves_the_target_as_it_was_and_no_partial_file(tmp_path, audio, monkeypatch, where,
                                                                       replacement, raised):
    target = tmp_path / "out.flac"
    kemra.save(target, audio[:100], SR)
    before = target.read_bytes()
    monkeypatch.setattr(io.AudioWriter, where, replacement)
    with pytest.raises(raised):
        kemra.save(target, audio, SR)
    with pytest.raises(raised):
        kemra.save(tmp_path / "new.wav", audio, SR)
    assert target.read_bytes() == before and _listing(tmp_path) == ["out.flac"]
    monkeypatch.undo()
    with pytest.raises(kemra.AudioError, match="unsupported output format"):
        kemra.save(tmp_path / "new.xyz", audio, SR)
    with pytest.raises(kemra.AudioError, match="only supports sample rates"):
        kemra.save(tmp_path / "new.opus", audio, 44100)
    assert _listing(tmp_path) == ["out.flac"]


@pytest.mark.parametrize("bad", [np.zeros((2, 3, 4), np.float32), np.zeros((10, 0), np.float32),
                                 np.array(["a", "b"]), np.zeros((4, 2), np.uint8)])
def test_save_refuses_what_is_not_audio(tmp_path, bad):
    with pytest.raises(ValueError, match="audio must be"):
        kemra.save(tmp_path / "x.wav", bad, SR)
    assert _listing(tmp_path) == []
