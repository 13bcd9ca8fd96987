# SPDX-License-Identifier: BSD-3-Clause
"""The pipeline driver, spec reading and dispatch, and the walk over channels and threads."""

import subprocess
import sys
import threading
import types

import numpy as np
import pytest

import _kemra_core
from conftest import run

CAST_ERROR = "Unable to cast Python instance of type "
DIMS = "Audio buffers must have exactly 2 dimensions: (frames, channels)."
RATE = "sample_rate must be positive."
CHANNELS = "Audio buffers must have at least one channel."
MISSING_TYPE = "Effect spec is missing the 'type' field."


# --- buffer validation ------------------------------------------------------------------------

@pytest.mark.parametrize(
    "shape, sample_rate, message",
    [
        ((8,), 0, DIMS),  # dimensions are checked before the sample rate
        ((2, 2, 2), 48000, DIMS),
        ((), 48000, DIMS),
        ((4, 2), 0, RATE),
        ((4, 2), -44100, RATE),
        ((4, 0), 0, RATE),  # the sample rate is checked before the channel count
        ((4, 0), 48000, CHANNELS),
        ((0, 0), 48000, CHANNELS),
    ],
)
def test_validation_messages_and_order(shape, sample_rate, message):
    with pytest.raises(RuntimeError) as info:
        _kemra_core.process_pipeline(np.zeros(shape, np.float32), sample_rate, [{"type": "nope"}])
    assert str(info.value) == message


def test_empty_chain_returns_a_new_equal_array():
    x = np.random.default_rng(0).standard_normal((100, 3)).astype(np.float32)
    before = x.copy()
    out = run(x, [])
    assert out is not x
    assert not np.shares_memory(out, x)
    assert out.flags.c_contiguous and out.flags.writeable and out.dtype == np.float32
    assert np.array_equal(out, before) and np.array_equal(x, before)


def test_zero_frames_still_builds_the_chain():
    x = np.zeros((0, 2), np.float32)
    assert run(x, [{"type": "gain", "db": 3}]).shape == (0, 2)
    with pytest.raises(RuntimeError, match="Unknown effect type: bogus"):
        run(x, [{"type": "gain"}, {"type": "bogus"}])


def test_a_bad_spec_anywhere_fails_the_whole_call_untouched():
    x = np.full((16, 2), 0.5, np.float32)
    before = x.copy()
    specs = [{"type": "gain", "db": 6}, {"type": "clip"}, {"type": "gain", "db": None},
             {"type": "distortion"}, {"type": "gain"}]
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        run(x, specs)
    assert np.array_equal(x, before)


def test_stateless_effects_split_over_calls_match_one_call():
    x = np.random.default_rng(1).uniform(-2, 2, (1000, 2)).astype(np.float32)
    chain = [{"type": "distortion", "drive": 3}, {"type": "clip", "threshold": 0.7}]
    whole = run(x, chain)
    halves = np.concatenate([run(x[:400], chain), run(x[400:], chain)])
    assert np.array_equal(whole, halves)


# --- spec reading and dispatch ----------------------------------------------------------------

@pytest.mark.parametrize(
    "spec, exception, message",
    [
        ({}, RuntimeError, MISSING_TYPE),
        ({"Type": "gain"}, RuntimeError, MISSING_TYPE),
        ({"type": "Gain"}, RuntimeError, "Unknown effect type: Gain"),
        ({"type": "upward_compressor"}, RuntimeError, "Unknown effect type: upward_compressor"),
        ({"type": "gain\x00"}, RuntimeError, "Unknown effect type: gain"),
        ({"type": "ga\u00efn"}, RuntimeError, "Unknown effect type: ga\u00efn"),
        ({"type": 5}, RuntimeError, CAST_ERROR + "<class 'int'>"),
        ({"type": None}, RuntimeError, CAST_ERROR + "<class 'NoneType'>"),
        ({"type": "\ud800"}, RuntimeError, CAST_ERROR + "<class 'str'>"),
        ({"type": "gain", "db": None}, RuntimeError, CAST_ERROR + "<class 'NoneType'>"),
        ({"type": "gain", "db": "6"}, RuntimeError, CAST_ERROR + "<class 'str'>"),
        ({"type": "gain", "db": [6]}, RuntimeError, CAST_ERROR + "<class 'list'>"),
        ({"type": "gain", "db": 1 + 2j}, RuntimeError, CAST_ERROR + "<class 'complex'>"),
        (5, TypeError, None),
        ("gain", ValueError, None),
        ([("type",)], ValueError, None),
    ],
)
def test_spec_errors(spec, exception, message):
    with pytest.raises(exception) as info:
        run(np.zeros((4, 1), np.float32), [spec])
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize(
    "spec",
    [
        {"type": "gain", "db": 20},
        {"type": b"gain", "db": 20.0},
        {"type": bytearray(b"gain"), "db": np.float64(20)},
        [("type", "gain"), ("db", 20)],
        types.MappingProxyType({"type": "gain", "db": 20, "unused_key": "ignored"}),
        {"type": "gain", "db": np.int16(20), "DB": "ignored"},
    ],
    ids=["dict", "bytes", "bytearray", "pairs", "mapping", "numpy-scalar"],
)
def test_accepted_spec_forms(spec):
    x = np.full((3, 2), 0.25, np.float32)
    assert np.array_equal(run(x, [spec]), x * np.float32(10.0))


def test_dict_subclass_is_used_as_it_is():
    class Spec(dict):
        def keys(self):  # dict() would call this; the driver must not
            raise AssertionError("converted")

    x = np.full((2, 1), 0.25, np.float32)
    assert np.array_equal(run(x, [Spec(type="gain", db=20)]), x * np.float32(10.0))


@pytest.mark.parametrize("value, factor", [(6, 10 ** (6 / 20)), (True, 10 ** (1 / 20)), (1e300, np.inf)])
def test_numeric_parameter_conversions(value, factor):
    out = run(np.ones((1, 1), np.float32), {"type": "gain", "db": value})
    assert out[0, 0] == pytest.approx(factor, rel=1e-6)


def test_python_errors_from_dict_conversion_propagate_unchanged():
    class Broken:
        def keys(self):
            raise KeyError("from keys()")

    with pytest.raises(KeyError, match="from keys"):
        run(np.zeros((1, 1), np.float32), [Broken()])


def test_list_mutated_while_reading_specs_is_never_read_past_its_end():
    specs = []

    class Shrinking:
        def __float__(self):
            specs.clear()
            return 0.0

    specs.extend([{"type": "gain", "db": Shrinking()}, {"type": "gain"}, {"type": "gain"}])
    with pytest.raises(RuntimeError, match="shortened"):
        run(np.zeros((2, 1), np.float32), specs)

    grown = []

    class Growing:
        def __float__(self):
            grown.append({"type": "bogus"})  # beyond the length taken at the start: not read
            return 20.0

    grown.append({"type": "gain", "db": Growing()})
    out = run(np.ones((2, 1), np.float32), grown)
    assert np.array_equal(out, np.full((2, 1), 10.0, np.float32))


def test_replaced_elements_stay_alive_while_read():
    specs = [None]

    class Replacing:
        def __float__(self):
            specs[0] = None  # drops the list's reference to the spec being read
            return 20.0

    specs[0] = {"type": "gain", "db": Replacing()}
    out = run(np.ones((1, 1), np.float32), specs)
    assert out[0, 0] == np.float32(10.0)


# --- runner and threads -------------------------------------------------------------------------

def test_python_threads_calling_at_once_match_serial_calls():
    rng = np.random.default_rng(5)
    inputs = [rng.uniform(-1, 1, (20000, 1 + i % 4)).astype(np.float32) for i in range(8)]
    chain = [{"type": "gain", "db": 4}, {"type": "distortion", "drive": 2.5}, {"type": "clip", "threshold": 0.6}]
    serial = [run(x, chain, workers=3) for x in inputs]
    results = [None] * len(inputs)

    def work(i):
        for _ in range(5):
            results[i] = run(inputs[i], chain, workers=3, block_size=333)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, serial):
        assert np.array_equal(got, want)


def test_interpreter_lock_is_released_while_effects_run():
    x = np.ones((4_000_000, 1), np.float32)
    chain = [{"type": "distortion"}] * 8
    done = threading.Event()

    def work():
        run(x, chain)
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    ticks = 0
    while not done.is_set():
        ticks += 1
        threading.Event().wait(0.001)
    worker.join()
    # With the lock held for the whole run this loop could hardly tick at all.
    assert ticks > 50


_THREAD_FAILURE = r"""
import resource, sys
import numpy as np
import _kemra_core
x = np.ones((64, 4), np.float32)
# No threaded call before this point: glibc would reuse the cached stacks of earlier threads.
usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
# Leave room for {room} MiB more: thread stacks are 8 MiB, so some or all workers cannot start.
resource.setrlimit(resource.RLIMIT_AS, (usage + {room} * 2**20, resource.RLIM_INFINITY))
before = x.copy()
try:
    _kemra_core.process_pipeline(x, 48000, [{"type": "gain", "db": 20}], workers=4)
except RuntimeError as error:
    assert np.array_equal(x, before)
    print("raised:", error)
    sys.exit(0)
print("no error")
"""


@pytest.mark.parametrize("room", [1, 12], ids=["first-worker", "later-worker"])
def test_thread_start_failure_is_a_runtime_error(room):
    result = subprocess.run([sys.executable, "-c", _THREAD_FAILURE.replace("{room}", str(room))],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("raised: thread constructor failed"), result.stdout


def test_zero_block_size_and_workers_take_their_defaults():
    # The dynamic EQ decides its gain once per block, so its output shows the block size used.
    ramp = np.linspace(0.0, 1.0, 10000)[:, None]
    x = (ramp * np.random.default_rng(9).uniform(-1, 1, (10000, 3))).astype(np.float32)
    spec = [{"type": "dynamic_eq", "threshold_db": -30}]
    default = run(x, spec, block_size=2048, workers=1)
    assert not np.array_equal(default, run(x, spec, block_size=2047))
    assert np.array_equal(run(x, spec, block_size=0, workers=0), default)
