# SPDX-License-Identifier: BSD-3-Clause
"""The convolution effect: worked cases against NumPy, its keys, its refusals, and impulse
responses named as files in chain files and on the command line."""

import json

import numpy as np
import pytest
import soundfile

import _kemra_core
from conftest import SR, run
from kemra import Chain
from kemra.cli.main import main
from kemra.audio.rates import Resampler

EPS = float(np.finfo(np.float32).eps)


def _impulse_like(spec):
    """The spec with its response replaced by a unit impulse of the same length (the same
    partition size, so the same latency), for finding the lag of the output."""
    ir = np.atleast_1d(np.asarray(spec.get("impulse_response", 1.0), np.float32))
    probe = np.zeros(len(ir), np.float32)
    probe[0] = 1.0
    return {**spec, "impulse_response": probe, "mix": 1.0, "normalize": 0}


def lag_of(spec, sample_rate=SR):
    """Frames by which the output comes after the input (its partition, unless the chain makes
    up for it), from where a unit impulse through a unit response comes out."""
    predelay = round(spec.get("predelay_ms", 0.0) * sample_rate / 1000)
    x = np.zeros((1 << 17, 1), np.float32)
    x[0] = 1.0
    out = run(x, _impulse_like(spec), sample_rate)
    return int(np.argmax(np.abs(out[:, 0]))) - predelay  # elsewhere only the transforms' rounding


def convolve(x, spec, sample_rate=SR, **kwargs):
    """The effect's output aligned with its input: run over the input followed by `lag` frames of
    silence, the first `lag` dropped."""
    lag = lag_of(spec, sample_rate)
    padded = np.concatenate([x, np.zeros((lag, x.shape[1]), np.float32)])
    return run(padded, spec, sample_rate, **kwargs)[lag:]


def reference(x, ir):
    """Float64 direct convolution of the float32 values, channel by channel, cut to the input's length."""
    ir = ir.reshape(len(ir), -1)
    columns = [np.convolve(x[:, c].astype(np.float64), ir[:, c if ir.shape[1] > 1 else 0].astype(np.float64))
               for c in range(x.shape[1])]
    return np.stack(columns, axis=1)[: len(x)]


def decaying_noise(frames, channels=1, seed=3):
    rng = np.random.default_rng(seed)
    decay = np.exp(-5.0 * np.arange(frames) / frames)[:, None]
    return (rng.standard_normal((frames, channels)) * decay * 0.1).astype(np.float32)


@pytest.fixture(scope="module")
def music():
    rng = np.random.default_rng(11)
    t = np.arange(24000)[:, None] / SR
    return (0.3 * np.sin(2 * np.pi * np.array([[220.0, 331.0]]) * t)
            + 0.1 * rng.standard_normal((24000, 2))).astype(np.float32)


# The bound held below, per channel and relative to rms(x) * ||h||_2 (the output's RMS for a
# noise-like input): an RMS error of at most 8 eps and a largest error of at most 40 eps. Each
# output sample goes through one float32 forward transform, a product and a sum over partitions
# per bin, and one inverse transform; docs/fft.md measures a transform's RMS error at 0.7 to
# 1.25 eps of the signal it carries (N = 64 to 65,536), so about 4 eps for the three steps
# together, doubled for margin; the largest of tens of thousands of such errors stays within
# five times their RMS. Measured here: at most 3.5 eps RMS and 15.5 eps at worst (N = 512 to 65,536).
def assert_close_to_float64(out, x, ir):
    expected = reference(x, ir)
    ir2 = ir.reshape(len(ir), -1)
    scale = np.sqrt(np.mean(x.astype(np.float64) ** 2, axis=0)) * np.sqrt(np.sum(ir2.astype(np.float64) ** 2, axis=0))
    rms_error = np.sqrt(np.mean((out - expected) ** 2, axis=0))
    assert (rms_error <= 8 * EPS * scale).all(), rms_error / scale / EPS
    assert (np.abs(out - expected).max(axis=0) <= 40 * EPS * scale).all(), np.abs(out - expected).max(axis=0) / scale


@pytest.mark.parametrize("ir_frames", [1, 7, 64, 65, 1000, 20000])
def test_matches_a_float64_direct_convolution(music, ir_frames):
    """One partition, a partition's edge, several partitions, and many."""
    ir = decaying_noise(ir_frames)
    out = convolve(music, {"type": "convolution", "impulse_response": ir})
    assert_close_to_float64(out, music, ir)


@pytest.mark.parametrize("ir_frames", [1, 500, 96000])
def test_the_output_lines_up_with_the_input_though_the_effect_lags_a_partition(ir_frames):
    spec = {"type": "convolution", "impulse_response": np.ones(ir_frames, np.float32)}
    latency = Chain([spec], SR, 1).latency
    assert 64 <= latency <= 32768 and latency & (latency - 1) == 0  # a power of two: the partition
    assert lag_of(spec) == 0


def test_identity_and_delayed_impulse(music):
    out = convolve(music, {"type": "convolution"})
    assert np.abs(out - music).max() <= 8 * EPS * np.abs(music).max()
    assert np.array_equal(out, convolve(music, {"type": "convolution", "impulse_response": [1.0]}))
    ir = np.zeros(200, np.float32)
    ir[37] = 1.0
    out = convolve(music, {"type": "convolution", "impulse_response": ir})
    assert np.abs(out[:37]).max() <= 8 * EPS * np.abs(music).max()
    assert np.abs(out[37:] - music[:-37]).max() <= 8 * EPS * np.abs(music).max()


def test_a_known_short_filter():
    """A three-tap FIR on a ramp: y[n] = 0.5 x[n] + 0.25 x[n-1] - 0.125 x[n-2]."""
    x = np.arange(1, 11, dtype=np.float32)[:, None]
    out = convolve(x, {"type": "convolution", "impulse_response": np.array([0.5, 0.25, -0.125], np.float32)})
    expected = [0.5, 1.25, 1.875, 2.5, 3.125, 3.75, 4.375, 5.0, 5.625, 6.25]
    assert np.allclose(out[:, 0], expected, rtol=0, atol=16 * EPS * 10)


def test_a_mono_response_serves_every_channel_and_a_stereo_one_each_its_own(music):
    ir = decaying_noise(3000, 2)
    both = convolve(music, {"type": "convolution", "impulse_response": ir})
    mono = convolve(music, {"type": "convolution", "impulse_response": ir[:, 0]})
    for c in (0, 1):
        alone = convolve(np.ascontiguousarray(music[:, c:c + 1]),
                         {"type": "convolution", "impulse_response": np.ascontiguousarray(ir[:, c])})
        assert np.array_equal(both[:, c], alone[:, 0])  # channel c takes response channel c, and only it
        left = convolve(np.ascontiguousarray(music[:, c:c + 1]), {"type": "convolution", "impulse_response": ir[:, :1]})
        assert np.array_equal(mono[:, c], left[:, 0])  # (frames, 1) and (frames,) are the same response
    assert_close_to_float64(both, music, ir)


def test_predelay_is_silence_before_the_response(music):
    ir = decaying_noise(500)
    delayed = convolve(music, {"type": "convolution", "impulse_response": ir, "predelay_ms": 10.0})
    padded = np.concatenate([np.zeros(480, np.float32), ir[:, 0]])  # 10 ms at 48 kHz
    assert np.array_equal(delayed, convolve(music, {"type": "convolution", "impulse_response": padded}))
    assert_close_to_float64(delayed, music, padded)  # so about 0 for the first 480 frames
    # Rounded to whole samples.
    assert np.array_equal(convolve(music, {"type": "convolution", "impulse_response": ir, "predelay_ms": 10.01}),
                          delayed)


@pytest.mark.parametrize("mix", [0.0, 0.25, 0.5, 0.9])
def test_mix_blends_the_input_with_the_wet_signal(music, mix):
    ir = decaying_noise(900)
    spec = {"type": "convolution", "impulse_response": ir}
    wet = convolve(music, spec)
    out = convolve(music, {**spec, "mix": mix})
    m = np.float32(mix)
    assert np.array_equal(out, (np.float32(1) - m) * music + m * wet)
    if mix == 0:
        assert np.array_equal(out, music)


def test_normalize_scales_the_response_to_unit_energy_per_channel(music):
    ir = decaying_noise(700, 2) * np.float32(7.0)
    energy = np.sum(ir.astype(np.float64) ** 2) / 2
    gain = np.float32(1.0 / np.sqrt(energy))
    out = convolve(music, {"type": "convolution", "impulse_response": ir, "normalize": 1})
    assert np.array_equal(out, convolve(music, {"type": "convolution", "impulse_response": ir * gain}))
    # Already of unit energy: unchanged; silent: stays silent.
    unit = np.full(4, 0.5, np.float32)
    assert np.array_equal(convolve(music, {"type": "convolution", "impulse_response": unit, "normalize": 1}),
                          convolve(music, {"type": "convolution", "impulse_response": unit}))
    silent = convolve(music, {"type": "convolution", "impulse_response": np.zeros(300, np.float32), "normalize": 1})
    assert not silent.any()


@pytest.mark.parametrize(("value", "extra", "channels", "error", "message"), [
    (np.ones((10, 3), np.float32), {}, 2, ValueError,
     r"^convolution: the impulse response has 3 channels, the audio 2; give one channel \(for every channel\) or 2$"),
    (np.ones(10, np.float32), {"impulse_response_rate": 44100}, 1, ValueError,
     r"^convolution: impulse_response_rate is 44100 Hz, the chain runs at 48000 Hz; resample"),
    (np.ones((0, 1), np.float32), {}, 1, ValueError, r"^convolution: the impulse response is empty"),
    (np.array([0.5, np.nan], np.float32), {}, 1, ValueError,
     r"^convolution: the impulse response holds a non-finite sample \(NaN at frame 1, channel 0"),
    (np.array([[0.5, 1.0], [np.inf, 0]], np.float32), {}, 2, ValueError,
     r"infinity at frame 1, channel 0 of \(2, 2\)"),
    (np.ones((2, 2, 2), np.float32), {}, 1, ValueError, r"shape \(frames,\) or \(frames, channels\)"),
    ("hall.wav", {}, 1, RuntimeError, r"^Unable to cast Python instance of type <class 'str'>"),
    (None, {}, 1, RuntimeError, r"^Unable to cast Python instance of type <class 'NoneType'>"),
    (np.ones(4, np.complex64), {}, 1, RuntimeError, r"^Unable to cast"),
])
def test_refusals(value, extra, channels, error, message):
    with pytest.raises(error, match=message):
        run(np.zeros((8, channels), np.float32), {"type": "convolution", "impulse_response": value, **extra})


def test_a_response_used_again_is_transformed_as_it_is_now_and_as_it_is_set(music):
    """Chains built again from the same response share its transform: the same samples give the
    same bits, and other settings, or the same array changed in place, give what they ask for."""
    x = music[:, :1].copy()
    ir = decaying_noise(3000)[:, 0].copy()

    def out(**keys):
        return convolve(x, {"type": "convolution", "impulse_response": ir, **keys})

    first = out()
    assert_close_to_float64(first, x, ir)
    assert np.array_equal(out(), first)
    gain = np.float32(1.0 / np.sqrt(np.sum(ir.astype(np.float64) ** 2)))
    assert_close_to_float64(out(normalize=1), x, ir * gain)
    predelay = round(2.0 * SR / 1000)
    assert_close_to_float64(out(predelay_ms=2.0), x, np.concatenate([np.zeros(predelay, np.float32), ir]))
    ir *= np.float32(0.5)
    ir[10] = 0.3
    assert_close_to_float64(out(), x, ir)
    assert_close_to_float64(out(normalize=1), x, ir * np.float32(1.0 / np.sqrt(np.sum(ir.astype(np.float64) ** 2))))


def test_the_rate_may_be_the_chains_or_absent_and_any_numeric_array_is_taken():
    x = np.random.default_rng(0).standard_normal((3000, 1)).astype(np.float32)
    ir = decaying_noise(100)[:, 0]
    spec = {"type": "convolution", "impulse_response": ir}
    out = run(x, spec)
    assert np.array_equal(run(x, {**spec, "impulse_response_rate": SR}), out)
    assert np.array_equal(run(x, {**spec, "impulse_response": ir.astype(np.float64)}), out)
    assert np.array_equal(run(x, {**spec, "impulse_response": ir.tolist()}), out)


def test_streamed_in_any_chunks_it_gives_one_calls_bits(music):
    """Several partitions, chunks that end anywhere in them, two workers."""
    spec = [{"type": "convolution", "impulse_response": decaying_noise(5000, 2), "mix": 0.7}]
    whole = _kemra_core.process_pipeline(music, SR, spec, block_size=333, workers=2)
    chain = Chain(spec, SR, 2, block_size=97, workers=2)
    # Nothing comes out until a partition's worth is in; the rest comes with flush().
    assert len(chain.process(music[:chain.latency - 1])) == 0
    assert chain.pending_frames == chain.latency - 1
    chain.reset()
    rng = np.random.default_rng(4)
    outs, start = [], 0
    while start < len(music):
        n = int(rng.integers(0, 5000))
        outs.append(chain.process(music[start:start + n]))
        start += n
    outs.append(chain.flush())
    assert np.array_equal(np.concatenate(outs), whole)


def test_chain_resamples_an_array_at_another_rate(music):
    ir = decaying_noise(1200, 2)
    converter = Resampler(24000, SR, 2)
    at_chain_rate = np.concatenate([converter.process(ir), converter.flush()])
    assert len(at_chain_rate) == 2400
    expected = _kemra_core.process_pipeline(music, SR, [{"type": "convolution", "impulse_response": at_chain_rate}])
    chain = Chain([{"type": "convolution", "impulse_response": ir, "impulse_response_rate": 24000}], SR, 2)
    assert np.array_equal(np.concatenate([chain.process(music), chain.flush()]), expected)


def test_memory_is_accounted_and_absurd_predelays_refused():
    with pytest.raises(MemoryError, match="^convolution: 'predelay_ms'"):
        run(np.zeros((4, 1), np.float32), {"type": "convolution", "predelay_ms": 1e30})
    with pytest.raises(MemoryError, match="^convolution: 'predelay_ms'"):
        run(np.zeros((4, 1), np.float32), {"type": "convolution", "predelay_ms": float("inf")})


# --- files: chain files, the command line, the tail ---------------------------------------------


@pytest.fixture
def files(tmp_path):
    """A stereo input at 48 kHz and a mono response at 44.1 kHz in a folder of its own."""
    rng = np.random.default_rng(8)
    x = (0.2 * rng.standard_normal((9600, 2))).astype(np.float32)
    x[4800:] = 0.0  # half silence, for the response to ring into
    soundfile.write(tmp_path / "in.wav", x, SR, subtype="FLOAT")
    (tmp_path / "rooms").mkdir()
    ir = decaying_noise(2205, 1, seed=9)
    soundfile.write(tmp_path / "rooms" / "hall.wav", ir, 44100, subtype="FLOAT")
    converter = Resampler(44100, SR, 1)
    at_48k = np.concatenate([converter.process(ir), converter.flush()])
    expected = Chain([{"type": "convolution", "impulse_response": at_48k}], SR, 2)
    return tmp_path, x, np.concatenate([expected.process(x), expected.flush()])


def test_a_file_named_in_a_chain_file_is_found_beside_it(files, monkeypatch, capsys):
    folder, _, expected = files
    (folder / "rooms" / "chain.json").write_text(json.dumps([{"type": "convolution", "impulse_response": "hall.wav"}]))
    monkeypatch.chdir(folder / "..")  # anywhere but the chain file's folder
    assert main(["process", str(folder / "in.wav"), str(folder / "out.wav"), "-c",
                 str(folder / "rooms" / "chain.json")]) == 0, capsys.readouterr().err
    out, rate = soundfile.read(folder / "out.wav", dtype="float32", always_2d=True)
    assert rate == SR and np.array_equal(out, expected)


def test_a_file_named_on_the_command_line_is_relative_to_the_working_directory(files, monkeypatch, capsys):
    folder, _, expected = files
    monkeypatch.chdir(folder)
    assert main(["process", "in.wav", "out.wav", "-e", "convolution impulse_response=rooms/hall.wav"]) == 0, \
        capsys.readouterr().err
    assert np.array_equal(soundfile.read(folder / "out.wav", dtype="float32", always_2d=True)[0], expected)
    # A missing file is one line naming the entry, the key and the file.
    assert main(["process", "in.wav", "out2.wav", "-e", "convolution impulse_response=nowhere.wav"]) != 0
    line = capsys.readouterr().err.strip().splitlines()[-1]
    assert "convolution" in line and "'impulse_response'" in line and "nowhere.wav" in line, line
    assert not (folder / "out2.wav").exists()


@pytest.mark.parametrize("response_rate", [SR, 44100])
@pytest.mark.parametrize("extra", [[], ["--tail", "auto"]], ids=["replayed", "rerun"])
def test_a_run_reads_its_response_once_and_transforms_it_once(files, monkeypatch, capsys, response_rate, extra):
    """A normalising run checks its chain, then runs it (with an automatic tail, once per pass
    instead of replaying the first pass's output): the response file is read once and
    transformed once for all of that, and the check builds nothing."""
    import _kemra_stream
    import _kemra_testing

    folder, _, _ = files
    rng = np.random.default_rng(30)
    soundfile.write(folder / "in.wav", (0.2 * rng.standard_normal((SR, 2))).astype(np.float32), SR, subtype="FLOAT")
    # Samples of its own, which no earlier chain of this process can have had transformed.
    ir = decaying_noise(3000, 1, seed=response_rate + len(extra))
    soundfile.write(folder / "room.wav", ir, response_rate, subtype="FLOAT")
    reads, built = [], []
    real_read, real_init, real_pipeline = soundfile.read, _kemra_stream.Chain.__init__, _kemra_core.process_pipeline

    def counted_read(file, *args, **kwargs):
        if str(file).endswith("room.wav"):
            reads.append(file)
        return real_read(file, *args, **kwargs)

    def counted_init(self, specs, *args, **kwargs):
        built.extend(spec for spec in specs if spec.get("type") == "convolution")
        real_init(self, specs, *args, **kwargs)

    def counted_pipeline(x, sample_rate, specs, *args, **kwargs):
        built.extend(spec for spec in specs if spec.get("type") == "convolution")
        return real_pipeline(x, sample_rate, specs, *args, **kwargs)

    monkeypatch.setattr(soundfile, "read", counted_read)
    monkeypatch.setattr(_kemra_stream.Chain, "__init__", counted_init)
    monkeypatch.setattr(_kemra_core, "process_pipeline", counted_pipeline)
    monkeypatch.chdir(folder)
    transforms = _kemra_testing.transform_cache_counts()[1]  # a miss is a transform
    assert main(["process", "in.wav", "out.wav", "-e", "convolution impulse_response=room.wav",
                 "--normalize-lufs", "-16", *extra]) == 0, capsys.readouterr().err
    assert len(reads) == 1
    assert len(built) == (2 if extra else 1)  # one build per pass that runs the chain, none to check it
    assert all(spec["impulse_response"] is built[0]["impulse_response"] for spec in built)
    assert _kemra_testing.transform_cache_counts()[1] - transforms == 1


def test_tail_auto_rings_the_response_out(tmp_path, capsys):
    """An impulse at the input's last frame: the tail holds the whole response, then stops."""
    x = np.zeros((4800, 1), np.float32)
    x[-1] = 0.5
    soundfile.write(tmp_path / "in.wav", x, SR, subtype="FLOAT")
    ir = decaying_noise(24000, seed=2) * np.float32(20.0)  # 0.5 s, from about 0 dBFS down by 43 dB
    soundfile.write(tmp_path / "ir.wav", ir, SR, subtype="FLOAT")
    assert main(["process", str(tmp_path / "in.wav"), str(tmp_path / "out.wav"), "--tail", "auto",
                 "-e", f"convolution impulse_response={tmp_path / 'ir.wav'}"]) == 0, capsys.readouterr().err
    out = soundfile.read(tmp_path / "out.wav", dtype="float32", always_2d=True)[0][:, 0]
    # Where the impulse comes out: at its own frame when the chain's latency is made up for,
    # else one partition later.
    start = int(np.flatnonzero(np.abs(out) > 1e-4)[0])  # elsewhere only the transforms' rounding
    assert start - (len(x) - 1) in (0, lag_of({"type": "convolution", "impulse_response": ir}))
    wet = out[start:start + len(ir)]
    assert np.abs(wet - 0.5 * ir[:len(wet), 0]).max() <= 1e-6
    # The response's last frame above -90 dBFS is in the file, and at most 100 ms after it.
    last = start + int(np.flatnonzero(np.abs(0.5 * ir[:, 0]) >= 10 ** (-90 / 20))[-1])
    assert last < len(out) <= last + 1 + SR // 10
