# SPDX-License-Identifier: BSD-3-Clause
"""kemra.Chain: a chain built once and fed chunks must give exactly one whole-buffer call's bits."""

import os
import pickle
import signal
import threading
import time
import warnings

import numpy as np
import pytest

import _kemra_core
import _kemra_stream
import _kemra_testing
from conftest import example_specs
from kemra import Chain, ChainError, check_chain
from kemra.chains.check import chain_problems
from kemra.chains.reference import EFFECTS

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
        (([{"type": "gain"}], 44100.0, 2), {}, TypeError, ""),
        (([{"type": "gain"}], SR, 2), {"block_size": -1}, TypeError, ""),
        ((({"type": "gain"},), SR, 2), {}, TypeError, ""),
    ],
)
def test_construction_errors_of_the_arguments_match_process_pipeline(args, kwargs, error, message):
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


# Checked chains: (specs, the ChainError's line). Chain and check_chain refuse each alike.
CHECKED = [
    ([{"type": "lowpass", "frequency": 1000}],
     "specs[0]: lowpass: unknown key 'frequency' (did you mean 'frequency_hz'? its keys: frequency_hz, q, gain_db, "
     "slope, stages)"),
    ([{"type": "gain"}, {"type": "compressor", "treshold_db": -30, "ratio": 3}],
     "specs[1]: compressor: unknown key 'treshold_db' (did you mean 'threshold_db'? its keys: threshold_db, ratio, "
     "attack_ms, release_ms, makeup_db)"),
    ([{"type": "invert", "db": 3}], "specs[0]: invert: unknown key 'db' (its keys: none)"),
    ([{"type": "gain", 7: 1}], "specs[0]: gain: unknown key '7' (its keys: db)"),
    ([{"type": "gain", "db": "-6"}], "specs[0]: gain: 'db' must be a number, got '-6'"),
    ([{"type": "gain", "db": None}], "specs[0]: gain: 'db' must be a number, got null"),
    ([{"type": "gain"}, {"type": "phaser", "rate_hz": 1, "stages": 4.0}],
     "specs[1]: phaser: 'stages' must be an integer, got 4.0"),
    ([{"type": "lowpass", "stages": 3_000_000_000}],
     "specs[0]: lowpass: 'stages' must be an integer (a whole number of 32 bits), got 3000000000"),
    ([{"type": "convolution", "impulse_response": None}],
     "specs[0]: convolution: 'impulse_response' must be an array of samples (in Python) or a sound file's name, "
     "got null"),
    ([{"type": "convolution", "impulse_response": np.ones(4, np.float32), "impulse_response_rate": 4.5}],
     "specs[0]: convolution: 'impulse_response_rate' must be an integer, got 4.5"),
    ([{"type": "compresor"}], "specs[0]: Unknown effect type: compresor (did you mean compressor?)"),
    ([{"type": 5}], 'specs[0]: "type" names the effect and must be a string, not a int'),
    ([{"type": "gain"}, {"db": 1}], "specs[1]: Effect spec is missing the 'type' field."),
    ([{"type": "gain"}, 5], 'specs[1]: an effect is a dict with a "type", not a int'),
]


@pytest.mark.parametrize(("specs", "line"), CHECKED)
def test_a_checked_chain_names_the_entry_the_effect_and_the_key(specs, line):
    x = _signal(300, 2)
    for check in (lambda: Chain(specs, SR, 2), lambda: check_chain(specs)):
        with pytest.raises(ChainError) as refused:
            check()
        assert str(refused.value) == line and isinstance(refused.value, RuntimeError)
    if "unknown key" in line:
        # process_pipeline keeps passing over a key its type does not read.
        known = [{k: v for k, v in spec.items() if k in ("type", *EFFECTS[spec["type"]].keys)} for spec in specs]
        assert np.array_equal(_kemra_core.process_pipeline(x, SR, specs), _kemra_core.process_pipeline(x, SR, known))
        return
    # The core's own function keeps its own words.
    with pytest.raises((RuntimeError, TypeError, ValueError)) as core:
        _kemra_core.process_pipeline(x, SR, specs)
    assert not isinstance(core.value, ChainError) and not str(core.value).startswith("specs[")


def test_the_check_reports_every_problem_with_its_reason_and_the_keys_range():
    problems = chain_problems([{"type": "gain", "db": "x", "dbb": 1}, {"type": "phaser", "stages": 2.0},
                               {"type": "nope"}])
    assert [(p.entry, p.type, p.key, p.reason, p.value_type) for p in problems] == [
        (0, "gain", "db", "not a number", "str"), (0, "gain", "dbb", "unknown key", "int"),
        (1, "phaser", "stages", "not an integer", "float"), (2, "nope", None, "unknown type", None)]
    stages = next(p for p in EFFECTS["phaser"].params if p.key == "stages")
    assert problems[2].range == stages.range_text() != "" and problems[3].range == ""


def test_the_check_refuses_nothing_the_core_takes():
    # NumPy scalars, a bool, a dict subclass and a list of pairs all convert in the core.
    class Spec(dict):
        pass

    specs = [{"type": "phaser", "stages": np.int64(3), "rate_hz": np.float32(0.5), "mix": True},
             Spec(type="gain", db=np.float64(-3)), [("type", "delay"), ("delay_ms", 2)]]
    x = _signal(500, 2)
    chain = Chain(specs, SR, 2, block_size=64)  # any warning fails the test (pytest's filterwarnings)
    assert check_chain(specs) == specs
    assert np.array_equal(_streamed(chain, x, [123, 377]), _kemra_core.process_pipeline(x, SR, specs, block_size=64))
    assert isinstance(chain, _kemra_stream.Chain)


def test_a_checked_chain_cannot_be_pickled_as_the_native_one_cannot():
    for chain in (Chain([{"type": "gain"}], SR, 2), _kemra_stream.Chain([{"type": "gain"}], SR, 2)):
        with pytest.raises(TypeError, match="pickle"):
            pickle.dumps(chain)


# Every type the core registers, whether or not the reference table lists it yet.
REGISTERED = [name for name, _ in _kemra_testing.effect_table()]
# Each under the settings of the reference table's examples, whose state (short echoes that come
# back inside the test, cascades whose memory spans blocks) the test below can see.
RESET_CASES = [pytest.param(spec, id=f"{name}-{i}") for name in REGISTERED for i, spec in enumerate(example_specs(name))]


@pytest.mark.parametrize(("block_size", "workers"), [(2048, 1), (64, 2), (7, 3)])
@pytest.mark.parametrize("spec", RESET_CASES)
def test_reset_gives_the_bits_of_a_fresh_chain(spec, block_size, workers):
    # Random audio through part of a stream (ending inside a block, so that a chain on the block
    # grid holds frames back), then reset: the stream that follows must be bit for bit a fresh
    # chain's, with the same chunks.
    name = spec["type"]
    spec = [spec]
    rng = np.random.default_rng(len(name) * 1000 + block_size)
    before = (rng.uniform(-1.0, 1.0, (1500, 3)) * np.linspace(0.02, 1.5, 1500)[:, None]).astype(np.float32)
    after = (rng.uniform(-1.0, 1.0, (1200, 3)) * np.linspace(1.5, 0.02, 1200)[:, None]).astype(np.float32)
    lengths = _chunk_lengths("random", len(after), block_size, seed=block_size)

    used = Chain(spec, SR, 3, block_size=block_size, workers=workers)
    for start in range(0, len(before), 499):
        used.process(before[start:start + 499])
    used.reset()
    assert used.pending_frames == 0
    got = _streamed(used, after, lengths)
    fresh = _streamed(Chain(spec, SR, 3, block_size=block_size, workers=workers), after, lengths)
    assert got.view(np.uint32).tobytes() == fresh.view(np.uint32).tobytes()
    # Once more after a flush: the second reset starts from the state the first left behind.
    used.reset()
    assert np.array_equal(_streamed(used, after, [len(after)]).view(np.uint32), fresh.view(np.uint32))


def test_out_of_the_chunks_own_length_comes_back_itself():
    chain = Chain([{"type": "gain", "db": -6}], SR, 2)
    x = _signal(64, 2)
    exact, roomy = np.empty((64, 2), np.float32), np.empty((100, 2), np.float32)
    assert chain.process(x, out=exact) is exact  # nothing made per call: an audio callback's case
    view = chain.process(x, out=roomy)
    assert view.base is roomy and view.shape == (64, 2)
    assert np.array_equal(view, exact)


# The team of worker threads a chain keeps: calls from the main thread (where the caller only
# watches for signals while the team works) and from other threads (where it takes a share)
# must share it, and a forked child, which has none of its threads, must start its own.
CHANNEL_STEPS = [{"type": "compressor", "threshold_db": -30}, {"type": "chorus"}, {"type": "highpass"}]


def test_a_chain_used_from_several_threads_in_turn_gives_one_calls_bits():
    x = _signal(48000, 4)
    whole = _kemra_core.process_pipeline(x, SR, CHANNEL_STEPS, workers=3)
    chain = Chain(CHANNEL_STEPS, SR, 4, workers=3)
    outs = []
    for i, start in enumerate(range(0, len(x), 6000)):
        piece = x[start:start + 6000]
        if i % 2:
            box = []
            worker = threading.Thread(target=lambda: box.append(chain.process(piece)))
            worker.start()
            worker.join()
            outs.append(box[0])
        else:
            outs.append(chain.process(piece))
    assert np.concatenate(outs).view(np.uint32).tobytes() == whole.view(np.uint32).tobytes()


def test_a_forked_child_goes_on_with_the_chain_and_its_own_threads(tmp_path):
    x = _signal(40000, 4)
    whole = _kemra_core.process_pipeline(x, SR, CHANNEL_STEPS, workers=2)
    chain = Chain(CHANNEL_STEPS, SR, 4, workers=2)
    first = chain.process(x[:20000])  # the team's threads start here, in the parent
    written = tmp_path / "child.f32"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking a process that has threads
        pid = os.fork()
    if pid == 0:  # the child: no pytest from here on, only the file and _exit
        try:
            written.write_bytes(chain.process(x[20000:]).tobytes())
        finally:
            os._exit(0)
    deadline = time.monotonic() + 60
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung in its call")
        time.sleep(0.01)
    child = np.frombuffer(written.read_bytes(), np.float32).reshape(-1, 4)
    assert np.concatenate([first, child]).view(np.uint32).tobytes() == whole.view(np.uint32).tobytes()
    # and the parent's chain goes on with the parent's threads
    assert chain.process(x[20000:]).view(np.uint32).tobytes() == whole[20000:].view(np.uint32).tobytes()


# Two effects with latency (a response of 3,000 frames is cut into partitions) around a tremolo
# and a dynamic EQ, which hands on whole blocks only: both kinds of holding back at once.
_LATENT = [
    {"type": "convolution", "impulse_response": np.linspace(1.0, 0.0, 3000, dtype=np.float32), "normalize": 1},
    {"type": "tremolo"},
    {"type": "dynamic_eq"},
    {"type": "convolution", "impulse_response": np.array([0.0, 0.5, 0.25], dtype=np.float32), "mix": 0.5},
]


@pytest.mark.parametrize("lengths", [[1] * 40 + [9960], [333] * 30 + [10], [10000], [5, 0, 3, 9992], [100]])
def test_a_chain_with_latency_lines_its_output_up_with_its_input(lengths):
    x = _signal(sum(lengths), 2)
    expected = _kemra_core.process_pipeline(x, SR, _LATENT, block_size=64)
    for workers in (1, 2):
        chain = Chain(_LATENT, SR, 2, block_size=64, workers=workers)
        assert chain.latency > 0
        outs, start = [], 0
        for n in lengths:
            room = np.empty((n + chain.pending_frames, 2), dtype=np.float32)
            got = chain.process(x[start:start + n], out=room)
            assert got is room or got.base is room
            outs.append(got.copy())
            start += n
        assert chain.pending_frames == len(x) - sum(map(len, outs))
        outs.append(chain.flush())
        assert np.array_equal(np.concatenate(outs), expected)
        chain.reset()  # and again from the start, in one call
        assert np.array_equal(np.concatenate([chain.process(x), chain.flush()]), expected)


def test_process_pipeline_with_latency_gives_every_split_the_same_aligned_frames():
    x = _signal(5000, 3)
    first = _kemra_core.process_pipeline(x, SR, _LATENT)
    assert first.shape == x.shape and first.flags.c_contiguous
    for block_size, workers in [(1, 1), (7, 2), (4096, 3)]:
        got = _kemra_core.process_pipeline(x, SR, _LATENT[:2] + _LATENT[3:], block_size=block_size, workers=workers)
        assert np.array_equal(got, _kemra_core.process_pipeline(x, SR, _LATENT[:2] + _LATENT[3:]))
    # The identity response, whatever its partition, gives the input back at its own frames (up
    # to the transforms' rounding).
    np.testing.assert_allclose(_kemra_core.process_pipeline(x, SR, [{"type": "convolution"}]), x, rtol=0, atol=2e-6)
