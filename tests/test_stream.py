# SPDX-License-Identifier: BSD-3-Clause
"""kemra.Chain: a chain built once and fed chunks must give exactly one whole-buffer call's bits."""

import numpy as np
import pytest

import _kemra_core
from kemra import Chain
from kemra.reference import EFFECTS

SR = 44100
TYPES = list(EFFECTS)


def _signal(frames, channels, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(frames)[:, None] / SR
    tone = 0.4 * np.sin(2 * np.pi * (300 + 200 * np.arange(channels)) * t)
    ramp = np.linspace(0.05, 1.5, frames)[:, None]  # a rising level makes the dynamic EQ act
    return ((tone + 0.2 * rng.standard_normal((frames, channels))) * ramp).astype(np.float32)


def _chunk_lengths(kind, frames, block_size, seed):
    if kind == "random":
        rng = np.random.default_rng(seed)
        lengths = []
        while sum(lengths) < frames:
            lengths.append(int(rng.integers(0, 3 * block_size + 2)))
        return lengths
    size = {"one": 1, "prime": 97, "block": block_size, "block-1": max(block_size - 1, 1),
            "block+1": block_size + 1}[kind]
    return [size] * (frames // size + 1)


def _streamed(chain, x, lengths):
    outs, start = [], 0
    for n in lengths:
        outs.append(chain.process(x[start:start + n]))
        start += n
    outs.append(chain.flush())
    return np.concatenate(outs)


def _random_chain(name, rng):
    """The type under test between two others, with its keys moved off their defaults."""
    spec = {"type": name}
    for p in EFFECTS[name].params:
        if p.integer:
            spec[p.key] = int(rng.integers(1, 4))
        elif p.minimum is not None and p.maximum is not None:
            spec[p.key] = float(rng.uniform(p.minimum, p.maximum))
        else:
            spec[p.key] = float(p.default) * float(rng.uniform(0.5, 1.5))
    others = rng.choice(TYPES, size=2)
    return [{"type": str(others[0])}, spec, {"type": str(others[1])}]


CHUNKINGS = ["one", "prime", "block", "block-1", "block+1", "random"]


@pytest.mark.parametrize("name", TYPES)
def test_every_chunking_matches_one_call(name):
    rng = np.random.default_rng(TYPES.index(name))
    specs = _random_chain(name, rng)
    for block_size, workers, channels in [(64, 1, 2), (37, 2, 3)]:
        x = _signal(600, channels, seed=TYPES.index(name))
        whole = _kemra_core.process_pipeline(x, SR, specs, block_size=block_size, workers=workers)
        for kind in CHUNKINGS:
            chain = Chain(specs, SR, channels, block_size=block_size, workers=workers)
            got = _streamed(chain, x, _chunk_lengths(kind, len(x), block_size, seed=7))
            assert np.array_equal(got, whole, equal_nan=True), (kind, block_size, workers, channels)


@pytest.mark.parametrize("kind", CHUNKINGS)
def test_all_types_chained_stream_exactly(kind):
    specs = [{"type": name} for name in TYPES]
    x = _signal(5000, 2, seed=3)
    whole = _kemra_core.process_pipeline(x, SR, specs, block_size=256, workers=2)
    lengths = _chunk_lengths(kind, len(x), 256, seed=11)
    if kind == "one":
        lengths = [1] * 300 + [len(x)]  # every frame a call for a while, then the rest at once
    got = _streamed(Chain(specs, SR, 2, block_size=256, workers=2), x, lengths)
    assert np.array_equal(got, whole)


def test_output_lags_only_for_block_deciding_chains():
    x = _signal(100, 2)
    plain = Chain([{"type": "lowpass"}, {"type": "delay"}], SR, 2, block_size=64)
    assert len(plain.process(x)) == 100 and plain.pending_frames == 0
    assert plain.flush().shape == (0, 2)

    deciding = Chain([{"type": "dynamic_eq"}], SR, 2, block_size=64)
    assert len(deciding.process(x[:50])) == 0 and deciding.pending_frames == 50
    assert len(deciding.process(x[50:])) == 64 and deciding.pending_frames == 36
    assert deciding.flush().shape == (36, 2)


def test_reset_starts_a_fresh_stream_and_ignores_later_edits_of_the_specs():
    specs = [{"type": "delay", "delay_ms": 1}, {"type": "dynamic_eq"}]
    x = _signal(700, 1)
    chain = Chain(specs, SR, 1, block_size=100)
    first = _streamed(chain, x, [333, 367])
    specs[0]["delay_ms"] = 50
    with pytest.raises(RuntimeError, match="flushed; call reset"):
        chain.process(x[:10])
    chain.reset()
    assert np.array_equal(_streamed(chain, x, [700]), first)


def test_chunks_are_converted_like_process_pipeline_and_never_written():
    x = (_signal(64, 2) * 100).astype(np.float64)
    before = x.copy()
    chain = Chain([{"type": "gain", "db": -6}], SR, 2)
    out = chain.process(x[::1].tolist())  # any array-like converts to float32
    assert out.dtype == np.float32 and out.flags.c_contiguous
    assert np.array_equal(out, _kemra_core.process_pipeline(x, SR, [{"type": "gain", "db": -6}]))
    chain.process(x)
    assert np.array_equal(x, before)
    assert chain.process(np.zeros((0, 2))).shape == (0, 2)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        (([{"type": "gain"}], 0, 2), {}, RuntimeError, "sample_rate must be positive."),
        (([{"type": "gain"}], SR, 0), {}, RuntimeError, "Audio buffers must have at least one channel."),
        (([{"type": "gian"}], SR, 2), {}, RuntimeError, "Unknown effect type: gian"),
        (([{"db": 1}], SR, 2), {}, RuntimeError, "Effect spec is missing the 'type' field."),
        (([{"type": "gain", "db": None}], SR, 2), {}, RuntimeError, "Unable to cast Python instance"),
        (([{"type": "gain"}], 44100.0, 2), {}, TypeError, ""),
        (([{"type": "gain"}], SR, 2), {"block_size": -1}, TypeError, ""),
        ((({"type": "gain"},), SR, 2), {}, TypeError, ""),
    ],
)
def test_construction_errors_match_process_pipeline(args, kwargs, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(".", r"\.") or None):
        Chain(*args, **kwargs)


def test_chunk_errors():
    chain = Chain([{"type": "gain"}], SR, 2)
    with pytest.raises(ValueError, match="The chunk has 3 channels; the chain was built for 2."):
        chain.process(np.zeros((4, 3), np.float32))
    with pytest.raises(RuntimeError, match=r"exactly 2 dimensions"):
        chain.process(np.zeros(4, np.float32))
    assert (chain.sample_rate, chain.channels, chain.block_size, chain.workers) == (SR, 2, 2048, 1)
    assert Chain([], SR, 1, block_size=0, workers=0).block_size == 2048


def test_out_buffer_is_reused_and_gives_the_same_bits():
    x = _signal(1000, 2)
    specs = [{"type": "dynamic_eq"}, {"type": "chorus"}]
    whole = _kemra_core.process_pipeline(x, SR, specs, block_size=64)
    chain = Chain(specs, SR, 2, block_size=64)
    buffer = np.full((300, 2), np.nan, np.float32)
    outs = []
    for start in range(0, 1000, 237):
        out = chain.process(x[start:start + 237], out=buffer)
        assert np.shares_memory(out, buffer) and out.base is not None
        assert out.shape == (len(out), 2) and len(out) % 64 == 0  # whole blocks, written from row 0
        outs.append(out.copy())
    outs.append(chain.flush())
    assert np.array_equal(np.concatenate(outs), whole)


def _read_only(frames):
    array = np.zeros((frames, 2), np.float32)
    array.flags.writeable = False
    return array


@pytest.mark.parametrize(
    "make_out, error, message",
    [
        (lambda: np.zeros((16, 2)), TypeError, "out must hold float32, not float64"),
        (lambda: [[0.0, 0.0]] * 16, TypeError, "out must be a numpy.ndarray, not list"),
        (lambda: np.zeros((16, 3), np.float32), ValueError, r"out must have shape \(frames, 2\)"),
        (lambda: np.zeros(32, np.float32), ValueError, r"out must have shape \(frames, 2\)"),
        (lambda: np.zeros((32, 2), np.float32)[::2], ValueError, "writable C-contiguous"),
        (lambda: _read_only(16), ValueError, "writable C-contiguous"),
        (lambda: np.zeros((9, 2), np.float32), ValueError, r"out has room for 9 frames; this call gives 10"),
    ],
)
def test_out_errors_leave_the_stream_usable(make_out, error, message):
    chain = Chain([{"type": "delay", "delay_ms": 0.1}], SR, 2)
    x = _signal(10, 2)
    with pytest.raises(error, match=message):
        chain.process(x, out=make_out())
    # nothing was taken from the stream: it goes on as if the call had not been made
    assert np.array_equal(np.concatenate([chain.process(x), chain.flush()]),
                          _kemra_core.process_pipeline(x, SR, [{"type": "delay", "delay_ms": 0.1}]))


def test_out_may_not_overlap_the_chunk_but_may_have_spare_rows():
    chain = Chain([{"type": "gain", "db": -6}], SR, 2)
    buffer = _signal(20, 2)
    with pytest.raises(ValueError, match="out must not share memory with the chunk"):
        chain.process(buffer[:10], out=buffer[5:])
    got = chain.process(buffer[:10], out=buffer[10:])
    assert np.array_equal(got, _kemra_core.process_pipeline(_signal(20, 2)[:10], SR, [{"type": "gain", "db": -6}]))
    assert chain.process(np.zeros((0, 2), np.float32), out=buffer[10:]).shape == (0, 2)
