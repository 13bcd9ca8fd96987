# SPDX-License-Identifier: BSD-3-Clause
"""A bounded, seeded fuzz of every Python-facing native call: each call is made again and again
with one or two of its arguments (or values nested in them) replaced by something hostile: a
wrong dtype, shape or stride, NaN, a huge size or count, a value whose conversion raises, or one
whose conversion frees the call's other arrays and empties its lists. A call may refuse with any
Python exception; a crash takes the test process down and fails the run.

A new native function joins by adding a row to CALLS: its name, a function that returns valid
arguments (fresh objects each time), and a function that makes the call from them."""

import random
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pytest

import _kemra_core
import _kemra_stream
from kemra.audio.rates import Resampler

SEED = 20261218
CASES = 400  # per call
RATE = 16000


def audio(frames=64, channels=2, seed=0):
    return (np.random.default_rng(seed).standard_normal((frames, channels)) * 0.1).astype(np.float32)


# --- hostile values


class _Frees:
    """Set for each case to the arrays, lists and dicts the call was given."""
    targets: list[Any] = []


def _free_everything():
    for target in _Frees.targets:
        if isinstance(target, np.ndarray):
            try:
                target.resize(0, refcheck=False)
            except ValueError:  # a view, or an array something else references
                target.__setstate__((1, (0,), target.dtype, False, b""))
        elif isinstance(target, (list, dict)):
            target.clear()


class Frees:
    """A number whose conversion (and an event whose is_set) frees the call's arrays first."""

    def __float__(self):
        _free_everything()
        return 1.0

    def __index__(self):
        _free_everything()
        return 1

    def is_set(self):
        _free_everything()
        return False


class Raises:
    """A value every conversion of which raises."""

    def __float__(self):
        raise ValueError("no float")

    def __index__(self):
        raise ValueError("no index")

    def __len__(self):
        raise ValueError("no len")

    def __iter__(self):
        raise ValueError("no iter")

    def __array__(self, *args, **kwargs):
        raise ValueError("no array")

    def is_set(self):
        raise ValueError("no is_set")


class FreeingDict(dict):
    """A spec whose reading frees the call's arrays."""

    def __getitem__(self, key):
        _free_everything()
        return super().__getitem__(key)


SMALL_NUMBERS = [0, -1, 1, 2, None, float("nan"), "2", 2.5]
NUMBERS = [*SMALL_NUMBERS, 3, 7, 2**31 - 1, 2**31, 2**32, 2**63 - 1, 2**63, 2**64, -2**63, 10**30, -0.0,
           float("inf"), float("-inf"), 1e38, True, b"x", [], {}, (), object(), "chain", "mask", "noise"]


def _read_only(x):
    x = x.copy()
    x.setflags(write=False)
    return x


def _arrays(rng):
    x = audio(64, 2, seed=rng.randrange(1000))
    return [
        np.zeros((0, 2), np.float32), np.zeros((64, 0), np.float32), np.zeros((0, 0), np.float32),
        x[:, 0].copy(), x.reshape(64, 2, 1), np.float32(0.5), np.array(0.5, np.float32),
        np.full((64, 2), np.nan, np.float32), np.full((64, 2), np.inf, np.float32),
        x.astype(np.float64), (x * 30000).astype(np.int16), (x * 2**30).astype(np.int32),
        np.zeros(64 * 2 * 3, np.uint8), x.astype(np.complex64), x > 0, x.astype(object),
        np.zeros((64, 4), np.float32)[:, ::2], np.asfortranarray(audio(64, 3)), x[::-1], x[::2],
        np.broadcast_to(np.float32(0), (2**40, 3)), np.broadcast_to(np.float32(0), (64, 2)),
        audio(20000, 2),  # long enough for the calls that release the interpreter lock
        audio(64, 1), audio(64, 3), np.zeros((64, 2), np.float32).view(np.int32),
        np.frombuffer(bytearray(64 * 2 * 4), np.float32).reshape(64, 2),
        _read_only(x),
    ]


def hostile(rng, small):
    pool = SMALL_NUMBERS if small else NUMBERS
    kind = rng.randrange(8)
    if kind <= 1:
        return rng.choice(pool)
    if kind <= 3:
        return rng.choice(_arrays(rng))
    if kind == 4:
        return Raises()
    if kind == 5:
        return Frees()
    if kind == 6:
        return FreeingDict({"type": "gain", "db": 1.0})
    return rng.choice([[], [Frees()], [{"type": "gain", "db": Frees()}], ("mask", Frees(), 3, []),
                       ("chain", Raises()), ("noise", audio(), Frees()), [("mask", 0, 2)], {"type": Frees()}])


# --- the calls


@dataclass
class Call:
    name: str
    arguments: Callable[[], list[Any]]
    call: Callable[[list[Any]], Any]
    covers: tuple[str, ...] = ()
    # Leaves (paths of indices into the arguments) that count threads or channels: they get
    # only small numbers, since a valid huge one would start that many threads or set up that
    # many channels, which is slow rather than wrong.
    small: tuple[tuple[int, ...], ...] = field(default_factory=tuple)


def _specs():
    return [{"type": "gain", "db": -3.0}, {"type": "phaser", "rate_hz": 0.5},
            {"type": "convolution", "impulse_response": audio(32, 1, seed=3), "mix": 0.5}]


def _clips():
    return [(audio(), [("chain", _specs()), ("mask", 4, 40, np.linspace(1, 0, 8, dtype=np.float32)),
                       ("noise", audio(seed=1), 10.0)]),
            (audio(32, 1), [])]


def _pool(args):
    threads, clips, sample_rate, ticket = args
    pool = _kemra_stream.PlanPool(threads)
    try:
        submitted = pool.submit(clips, sample_rate)
        return pool.take(submitted if ticket is None else ticket)
    finally:
        pool.close()


def _chain(args):
    specs, sample_rate, channels, block_size, workers, stop, chunk, out = args
    chain = _kemra_stream.Chain(specs, sample_rate, channels, block_size=block_size, workers=workers, stop=stop)
    chain.process(chunk, out=out)
    chain.process(chunk)
    chain.flush()
    chain.reset()
    return chain.pending_frames, chain.latency


def _meter(args):
    sos, weights, chunk = args
    meter = _kemra_stream.MeterFilter(sos, weights)
    return meter.process(chunk), meter.tail_true_peak()


def _resampler(args):
    from_rate, to_rate, channels, chunk = args
    resampler = Resampler(from_rate, to_rate, channels)
    return resampler.process(chunk), resampler.flush()


CALLS = [
    Call("process_pipeline", lambda: [audio(), RATE, _specs(), 16, 2],
         lambda a: _kemra_core.process_pipeline(*a), covers=("_kemra_core.process_pipeline",), small=((4,),)),
    Call("run_plans", lambda: [_clips(), RATE], lambda a: _kemra_stream.run_plans(*a),
         covers=("run_plans",)),
    Call("PlanPool", lambda: [2, _clips(), RATE, None], _pool, covers=("PlanPool",), small=((0,),)),
    Call("Chain", lambda: [_specs(), RATE, 2, 16, 2, None, audio(), np.zeros((200, 2), np.float32)], _chain,
         covers=("Chain", "Stopped"), small=((2,), (4,))),
    Call("check_specs", lambda: [_specs()], lambda a: _kemra_stream.check_specs(*a), covers=("check_specs",)),
    Call("add_at_snr", lambda: [audio(), audio(seed=1), 10.0], lambda a: _kemra_stream.add_at_snr(*a),
         covers=("add_at_snr",)),
    Call("pcg64_seeded", lambda: [3, 4], lambda a: _kemra_stream.pcg64_seeded(*a), covers=("pcg64_seeded",)),
    Call("pcm_to_float", lambda: [(audio() * 30000).astype(np.int16), np.zeros((64, 2), np.float32)],
         lambda a: _kemra_stream.pcm_to_float(*a), covers=("pcm_to_float",)),
    Call("float_to_pcm", lambda: [audio(), np.zeros((64, 2), np.int32), 24],
         lambda a: _kemra_stream.float_to_pcm(*a), covers=("float_to_pcm",)),
    Call("wav_bytes_to_float", lambda: [np.zeros(64 * 2 * 3, np.uint8), np.zeros((64, 2), np.float32), 3],
         lambda a: _kemra_stream.wav_bytes_to_float(*a), covers=("wav_bytes_to_float",)),
    Call("float_to_wav_bytes", lambda: [audio(), np.zeros(64 * 2 * 3, np.uint8), 3],
         lambda a: _kemra_stream.float_to_wav_bytes(*a), covers=("float_to_wav_bytes",)),
    Call("dither_to_grid", lambda: [audio(), 16, "shaped", 3, 5, np.zeros(2, np.float32)],
         lambda a: _kemra_stream.dither_to_grid(*a), covers=("dither_to_grid",)),
    Call("MeterFilter", lambda: [[[1.0, -2.0, 1.0, 1.0, -1.99, 0.99], [1.5, -2.7, 1.2, 1.0, -1.7, 0.73]],
                                 [1.0, 1.0], audio()], _meter, covers=("MeterFilter",)),
    Call("Resampler", lambda: [44100, RATE, 2, audio()], _resampler, covers=(), small=((2,),)),
]


# --- replacing values inside the arguments


def _paths(value, path=()):
    """Every value inside `value` (itself included), as paths of indices or keys."""
    yield path
    if isinstance(value, (list, tuple)) and not isinstance(value, str):
        for i, item in enumerate(value):
            yield from _paths(item, (*path, i))
    elif isinstance(value, dict):
        for key, item in value.items():
            yield from _paths(item, (*path, key))


def _replaced(value, path, new):
    if not path:
        return new
    head, rest = path[0], path[1:]
    if isinstance(value, tuple):
        return tuple(_replaced(item, rest, new) if i == head else item for i, item in enumerate(value))
    value[head] = _replaced(value[head], rest, new)
    return value


def _reachable(value, found):
    if isinstance(value, (np.ndarray, list, dict)):
        found.append(value)
    if isinstance(value, (list, tuple)):
        for item in value:
            _reachable(item, found)
    elif isinstance(value, dict):
        for item in value.values():
            _reachable(item, found)
    return found


def _case(row, rng):
    arguments = row.arguments()
    for _ in range(rng.choice([1, 1, 2])):
        paths = [p for p in _paths(arguments) if p]
        path = rng.choice(paths)
        small = any(path[:len(s)] == s for s in row.small)
        arguments = _replaced(arguments, path, hostile(rng, small))
    return arguments


@pytest.mark.parametrize("row", CALLS, ids=lambda row: row.name)
def test_hostile_arguments_raise_python_exceptions_and_never_crash(row):
    rng = random.Random(f"{SEED}:{row.name}")
    refused = 0
    for _ in range(CASES):
        arguments = _case(row, rng)
        _Frees.targets = _reachable(arguments, [])
        try:
            row.call(arguments)
        except SystemError as error:  # an exception set wrongly by native code
            pytest.fail(f"{row.name}: {error!r}")
        except Exception:
            refused += 1
        finally:
            _Frees.targets = []
    # The fuzz reaches past the argument checks: some hostile cases are refused, and the values
    # that change nothing the call reads (or that it copies first) let it run.
    assert 0 < refused < CASES


def test_every_native_function_has_a_row():
    stream = {name for name in dir(_kemra_stream) if not name.startswith("_")}
    core = {f"_kemra_core.{name}" for name in dir(_kemra_core) if not name.startswith("_")}
    covered = {name for row in CALLS for name in row.covers}
    assert stream | core == covered
