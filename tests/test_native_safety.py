# SPDX-License-Identifier: BSD-3-Clause
"""What the native calls do when the Python code they run changes their arguments, when the
interpreter exits around them, when their threads cannot start, and when a plan pool is closed
from several threads or inherited by a forked child. The cases that would crash or hang the test
process run in a child interpreter, whose crash or hang fails the test."""

import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _kemra_core
import _kemra_stream

RATE = 16000
BIG = 1 << 20  # samples: an array this long is unmapped, not kept, when it is shrunk


def run_child(code, timeout=120, limit_address_space=None):
    """Runs `code` in a fresh interpreter; a crash shows as a non-zero return code, a hang as a
    timeout (either fails the test that asked)."""
    preexec = None
    if limit_address_space is not None:
        def preexec():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (limit_address_space, limit_address_space))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, preexec_fn=preexec)


class Converts:
    """A number whose conversion first runs `action`: Python code run in the middle of a call."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __float__(self):
        self.action()
        return float(self.value)

    def __index__(self):
        self.action()
        return int(self.value)


def noise(frames, channels=1, seed=0):
    return (np.random.default_rng(seed).standard_normal((frames, channels)) * 0.1).astype(np.float32)


# --- arguments changed by Python code the call runs


@pytest.mark.parametrize("through", ["run_plans", "submit"])
def test_a_plan_whose_steps_are_cleared_while_they_are_read_runs_the_steps_it_was_given(through):
    audio = noise(400)

    def plan(rate):  # new tuples each time: nothing but the list holds them
        return [("chain", [{"type": "phaser", "rate_hz": rate}]),
                *[("mask", 0, 10 + i, np.zeros(0, np.float32)) for i in range(50)]]

    expected = _kemra_stream.run_plans([(audio, plan(1.0))], RATE)[0]
    steps = []
    steps.extend(plan(Converts(1.0, steps.clear)))
    if through == "run_plans":
        out = _kemra_stream.run_plans([(audio, steps)], RATE)[0]
    else:
        pool = _kemra_stream.PlanPool(1)
        try:
            out = pool.take(pool.submit([(audio, steps)], RATE))[0]
        finally:
            pool.close()
    assert np.array_equal(out, expected)
    assert not np.any(out[:59])  # the masks ran


def shrink(array):
    return lambda: array.resize(0, refcheck=False)


def _cases():
    """(name, call(hostile)): a call whose reading of its arguments runs Python code when `hostile`
    is true, which frees an array the call was given; without, the same call with nothing freed."""
    def pipeline_input(hostile):
        x = noise(BIG // 2, 2)
        rate = Converts(1.0, shrink(x)) if hostile else 1.0
        return _kemra_core.process_pipeline(x, RATE, [{"type": "phaser", "rate_hz": rate}], 0, 1)

    def pipeline_response(hostile):
        response = noise(BIG, 1, seed=1)
        mix = Converts(1.0, shrink(response)) if hostile else 1.0
        return _kemra_core.process_pipeline(noise(4000), RATE, [
            {"type": "convolution", "impulse_response": response, "mix": mix}], 0, 1)

    def plan_audio(hostile):
        audio = noise(BIG // 2, 2)
        rate = Converts(1.0, shrink(audio)) if hostile else 1.0
        return _kemra_stream.run_plans([(audio, [("chain", [{"type": "phaser", "rate_hz": rate}])])], RATE)[0]

    def plan_noise(hostile):
        audio, hiss = noise(BIG // 2, 2), noise(BIG // 2, 2, seed=2)
        snr = Converts(10.0, shrink(hiss)) if hostile else 10.0
        return _kemra_stream.run_plans([(audio, [("noise", hiss, snr)])], RATE)[0]

    def plan_levels(hostile):
        levels = np.linspace(1, 0, BIG // 4, dtype=np.float32)
        rate = Converts(1.0, shrink(levels)) if hostile else 1.0
        steps = [("mask", 0, BIG // 2, levels), ("chain", [{"type": "phaser", "rate_hz": rate}])]
        return _kemra_stream.run_plans([(noise(BIG // 2), steps)], RATE)[0]

    def pool_audio(hostile):
        audio = noise(BIG // 2, 2)
        rate = Converts(1.0, shrink(audio)) if hostile else 1.0
        pool = _kemra_stream.PlanPool(1)
        try:
            return pool.take(pool.submit([(audio, [("chain", [{"type": "phaser", "rate_hz": rate}])])], RATE))[0]
        finally:
            pool.close()

    return [pipeline_input, pipeline_response, plan_audio, plan_noise, plan_levels, pool_audio]


@pytest.mark.parametrize("call", _cases(), ids=lambda call: call.__name__)
def test_an_array_freed_by_python_code_the_call_runs_is_read_as_it_was_given(call):
    assert np.array_equal(call(True), call(False))


def test_a_stream_reads_its_chunk_after_asking_its_stop_object_and_fills_out_after_the_walk():
    chunk = noise(BIG // 2, 2)
    asked = []

    class FreesTheChunk:
        def is_set(self):
            asked.append(1)
            chunk.resize(0, refcheck=False)
            return False

    stream = _kemra_stream.Chain([{"type": "gain", "db": -3.0}], RATE, 2, stop=FreesTheChunk())
    assert stream.process(chunk).shape == (0, 2) and asked

    out = np.zeros((BIG // 2, 2), np.float32)

    class FreesOutDuringTheWalk:
        def is_set(self):
            asked.append(2)
            if asked.count(2) > 1:
                out.resize(0, refcheck=False)
            return False

    stream = _kemra_stream.Chain([{"type": "phaser", "stages": 64}], RATE, 2, stop=FreesOutDuringTheWalk())
    with pytest.raises(ValueError, match="out has room for 0 frames"):
        stream.process(noise(BIG // 2, 2), out=out)
    assert asked.count(2) > 1


def test_an_impulse_response_changed_after_it_is_read_convolves_as_it_was_read():
    response, x = noise(64, seed=3), noise(1000)
    expected = _kemra_core.process_pipeline(x, RATE, [{"type": "convolution", "impulse_response": response.copy()}],
                                            0, 1)
    changing = response.copy()
    spec = {"type": "convolution", "impulse_response": changing,
            "mix": Converts(1.0, lambda: changing.__setitem__(slice(None), 0.5))}
    assert np.array_equal(_kemra_core.process_pipeline(x, RATE, [spec], 0, 1), expected)


def test_the_transform_kept_for_a_response_is_its_own_while_another_thread_rewrites_it():
    x = noise(3000, seed=1)
    for round in range(30):  # new samples each round: a transform kept before cannot be found instead
        first, second = noise(6000, seed=2 * round + 10), noise(6000, seed=2 * round + 11)
        shared = first.copy()
        running = True

        def rewrite():
            while running:
                np.copyto(shared, second)
                np.copyto(shared, first)

        writer = threading.Thread(target=rewrite)
        writer.start()
        try:
            for _ in range(4):
                _kemra_core.process_pipeline(x[:64], RATE, [{"type": "convolution", "impulse_response": shared}], 0, 1)
        finally:
            running = False
            writer.join()
        for response in (first, second):
            out = _kemra_core.process_pipeline(x, RATE, [{"type": "convolution", "impulse_response": response}], 0, 1)
            reference = np.convolve(x[:, 0].astype(np.float64), response[:, 0].astype(np.float64))[:len(x)]
            assert np.max(np.abs(out[:, 0] - reference)) < 1e-4 * np.max(np.abs(reference))


# --- the interpreter exiting around a call


@pytest.mark.parametrize("call", [
    "kemra.Chain([{'type': 'phaser', 'stages': 64}] * 8, 48000, 2, stop=threading.Event()).process("
    "np.ones((48000 * 60, 2), np.float32))",
    "Compose([Step('lowpass', stages=64), Step('highpass', stages=64)]).map("
    "np.ones((400, 48000), np.float32), 48000, workers=2)",
], ids=["chain_watching_a_stop_event", "threaded_map"])
def test_a_daemon_thread_inside_a_call_lets_the_interpreter_exit_cleanly(call):
    result = run_child(f"""
        import threading, time
        import numpy as np
        import kemra
        from kemra.augment import Compose, Step
        started = threading.Event()
        def work():
            started.set()
            {call}
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        time.sleep(0.3)
    """)
    assert result.returncode == 0, result.stderr
    assert "terminate" not in result.stderr


# --- threads that cannot start


def test_threads_that_cannot_start_raise_runtime_error():
    result = run_child("""
        import numpy as np
        import pytest
        import _kemra_stream
        from kemra.augment import Compose, Step
        with pytest.raises(RuntimeError, match="thread constructor failed"):
            _kemra_stream.PlanPool(1000)
        with pytest.raises(RuntimeError, match="thread constructor failed"):
            Compose([Step("gain", db=-3)]).map(np.zeros((4000, 160), np.float32), 16000, workers=1000)
        pool = _kemra_stream.PlanPool(2)  # what failed left room for what fits
        print(pool.take(pool.submit([(np.ones((4, 1), np.float32), [])], 16000))[0].sum())
        pool.close()
    """, limit_address_space=2 << 30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["4.0"]


# --- closing a plan pool, and a pool in a forked child

_LONG_PLAN = "[(np.ones((48000 * 30, 2), np.float32), [('chain', [{'type': 'phaser', 'stages': 64}] * 4)])]"


@pytest.mark.parametrize("code", [
    # A batch queued behind a long one, the pool closed before it starts: taking either raises.
    f"""
    pool = _kemra_stream.PlanPool(1)
    running = pool.submit({_LONG_PLAN}, 48000)
    queued = pool.submit([(np.ones((10, 1), np.float32), [])], 48000)
    pool.close()
    for ticket in (queued, running):
        with pytest.raises(RuntimeError):
            pool.take(ticket)
    with pytest.raises(RuntimeError, match="closed"):
        pool.submit([], 48000)
    """,
    # Two threads closing one pool at once, again and again.
    """
    for _ in range(60):
        pool = _kemra_stream.PlanPool(2)
        pool.submit([(np.ones((4800, 1), np.float32), [('chain', [{'type': 'phaser'}])])], 48000)
        both = threading.Barrier(2)
        closers = [threading.Thread(target=lambda: (both.wait(), pool.close())) for _ in range(2)]
        for closer in closers:
            closer.start()
        for closer in closers:
            closer.join()
        del pool
    """,
    # A forked child cannot use the pool it inherited, and lets go of it without waiting.
    f"""
    pool = _kemra_stream.PlanPool(2)
    done = pool.submit([(np.ones((10, 1), np.float32), [])], 48000)
    pending = pool.submit({_LONG_PLAN}, 48000)
    child = os.fork()
    if child == 0:
        try:
            for ticket in (done, pending):
                with pytest.raises(RuntimeError, match="another process"):
                    pool.take(ticket)
            with pytest.raises(RuntimeError, match="another process"):
                pool.submit([], 48000)
            pool.close()
            del pool
        except BaseException as error:
            print(repr(error), flush=True)
            os._exit(1)
        os._exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]) == 0
    assert pool.take(done)[0].shape == (10, 1)
    pool.close()
    """,
], ids=["queued_batch_after_close", "two_threads_closing", "forked_child"])
def test_a_plan_pool_never_leaves_a_caller_waiting(code):
    result = run_child("import os, threading\nimport numpy as np\nimport pytest\nimport _kemra_stream\n"
                       + textwrap.dedent(code) + "\nprint('finished')\n")
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split()[-1] == "finished"
