# SPDX-License-Identifier: BSD-3-Clause
"""Ctrl-C stops any call promptly; state is counted honestly against the memory the process may use."""

import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _kemra_core
from kemra import Chain
from _kemra_stream import Stopped

SR = 48000


def run_child(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


INTERRUPT = """
    import os, signal, threading, time
    # A job started in the background inherits SIGINT ignored, and Python then installs no handler.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np, _kemra_core
    from kemra import Chain
    from kemra.chains.reference import EFFECTS
    CASE = {case!r}
    if CASE in ("lowpass", "phaser"):  # millions of stages: long even for a few frames
        x, specs = np.zeros((16, 1), np.float32), [{{"type": CASE, "stages": 2**26}}]
    else:
        x = np.random.default_rng(0).uniform(-0.5, 0.5, (48000 * 60 * 6, 2)).astype(np.float32)
        specs = [{{"type": name}} for name in EFFECTS]
    before = x.copy()
    tasks = len(os.listdir("/proc/self/task"))  # OS threads, the library's own pools included
    sent = []
    def interrupt():
        time.sleep(0.5)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        if {stream}:
            chain = Chain(specs, 48000, x.shape[1], workers={workers})
            chain.process(x)
        else:
            _kemra_core.process_pipeline(x, 48000, specs, workers={workers}, block_size=997)
        print("FINISHED")
    except KeyboardInterrupt:
        print("LATENCY", time.perf_counter() - sent[0])
        print("UNTOUCHED", np.array_equal(x, before))
        if {stream}:
            try:
                chain.process(x[:4])
            except RuntimeError as error:
                print("AFTER", error)
            chain.reset()
            print("RESET", chain.process(x[:5000]).shape[0] + chain.flush().shape[0])
            del chain  # a chain keeps its worker threads until it goes
        time.sleep(0.1)  # the signal thread's exit
        print("THREADS", len(os.listdir("/proc/self/task")) - tasks)
"""


@pytest.mark.parametrize("case", ["lowpass", "phaser", "all types"])
@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("stream", [False, True], ids=["process_pipeline", "Chain"])
def test_sigint_raises_keyboard_interrupt_promptly(case, workers, stream):
    result = run_child(INTERRUPT.format(case=case, workers=workers, stream=stream))
    assert result.returncode == 0, result.stderr
    assert "FINISHED" not in result.stdout.split(), "the call ran to its end: SIGINT did not interrupt it"
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
    assert {"LATENCY", "UNTOUCHED", "THREADS"} <= lines.keys(), f"unexpected output: {result.stdout!r} {result.stderr!r}"
    assert float(lines["LATENCY"]) < 2.0  # aims at well under 0.2 s; generous for a loaded machine
    assert lines["UNTOUCHED"] == "True"
    assert lines["THREADS"] == "0"  # every worker joined
    if stream:
        assert "interrupted part-way through a chunk; call reset()" in lines["AFTER"]
        assert lines["RESET"] == ("5000" if case == "all types" else "16")


LONG_CHAIN = """
    import signal, sys, threading, time
    from kemra import Chain
    from _kemra_stream import Stopped
    signal.signal(signal.SIGINT, signal.default_int_handler)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())  # as the command line's handler does
    specs = [{{"type": "gain"}}] * 3 * 10**6  # about a second to build, the stop comes after 0.3 s
    if {how!r} == "event":
        threading.Timer(0.3, stop.set).start()
    print("BUILDING", flush=True)
    try:
        Chain(specs, 48000, 2, stop=stop)
        print("BUILT")
    except (Stopped, KeyboardInterrupt) as exc:
        print(type(exc).__name__)
"""


@pytest.mark.parametrize(("how", "expected"), [("event", "Stopped"), (signal.SIGTERM, "Stopped"),
                                               (signal.SIGINT, "KeyboardInterrupt")], ids=["event", "SIGTERM", "SIGINT"])
def test_building_a_long_chain_stops(how, expected):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(LONG_CHAIN.format(how=str(how)))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "BUILDING\n"
        if how != "event":
            time.sleep(0.3)
            child.send_signal(how)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert out.split() == [expected], (out, err)


def test_a_second_thread_is_told_the_chain_is_busy_and_the_running_call_goes_on():
    x = np.random.default_rng(5).uniform(-0.5, 0.5, (4096, 2)).astype(np.float32)
    specs = [{"type": "lowpass", "stages": 30000}]  # a call of about half a second
    running = threading.Event()

    class Watch:  # a call looks at its stop event from its start on: then the chain is in use
        def is_set(self):
            running.set()
            return False

    chain = Chain(specs, SR, 2, stop=Watch())
    outputs = []
    first = threading.Thread(target=lambda: outputs.append(chain.process(x[:3000])))
    first.start()
    assert running.wait(30)
    for call in (lambda: chain.process(x[3000:]), chain.flush, chain.reset):
        with pytest.raises(RuntimeError) as refused:
            call()
        assert str(refused.value) == "The chain is in use by another thread; a chain takes one call at a time."
    first.join()
    outputs += [chain.process(x[3000:]), chain.flush()]  # the stream goes on where it was
    assert np.array_equal(np.concatenate(outputs), _kemra_core.process_pipeline(x, SR, specs))


def test_a_call_made_while_the_event_is_set_stops_before_touching_the_stream():
    x = np.random.default_rng(6).uniform(-0.5, 0.5, (3000, 2)).astype(np.float32)
    specs = [{"type": "dynamic_eq"}, {"type": "chorus"}]  # holds frames back, and has memory
    stop = threading.Event()
    chain = Chain(specs, SR, 2, block_size=512, stop=stop)
    outputs = [chain.process(x[:1000])]
    stop.set()
    for call in (lambda: chain.process(x[1000:]), chain.flush):
        with pytest.raises(Stopped):
            call()
    stop.clear()
    outputs += [chain.process(x[1000:]), chain.flush()]
    assert np.array_equal(np.concatenate(outputs), _kemra_core.process_pipeline(x, SR, specs, block_size=512))


def test_a_handler_that_does_not_raise_lets_the_call_finish():
    result = run_child("""
        import os, signal, threading, time
        import numpy as np, _kemra_core
        signal.signal(signal.SIGINT, lambda *a: print("HANDLED"))
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        x = np.zeros((16, 1), np.float32)
        out = _kemra_core.process_pipeline(x, 48000, [{"type": "lowpass", "stages": 2**24}])
        print("DONE", out.shape)
    """)
    assert result.stdout.split() == ["HANDLED", "DONE", "(16,", "1)"], result.stderr


@pytest.mark.parametrize("stream", [False, True], ids=["process_pipeline", "Chain"])
def test_a_call_from_the_main_thread_works_on_it_and_starts_no_thread(stream):
    # The main thread does the work itself (its own processor time covers the call) and looks for
    # signals between steps: no thread appears while the call runs.
    result = run_child(f"""
        import os, threading, time
        import numpy as np, _kemra_core
        from kemra import Chain
        x, specs = np.zeros((16, 2), np.float32), [{{"type": "lowpass", "stages": 2**22}}]
        chain = Chain(specs, 48000, 2)
        counts, running = [], True
        def sample():
            while running:
                counts.append(len(os.listdir("/proc/self/task")))
                time.sleep(0.002)
        sampler = threading.Thread(target=sample)
        sampler.start()
        time.sleep(0.05)
        before = max(counts)
        everyone, mine = time.process_time(), time.thread_time()
        chain.process(x) if {stream} else _kemra_core.process_pipeline(x, 48000, specs)
        everyone, mine = time.process_time() - everyone, time.thread_time() - mine
        running = False
        sampler.join()
        print("ALL", everyone, "MAIN", mine, "BEFORE", before, "DURING", max(counts))
    """)
    words = result.stdout.split()
    assert words[0::2] == ["ALL", "MAIN", "BEFORE", "DURING"], (result.stdout, result.stderr)
    everyone, mine, before, during = float(words[1]), float(words[3]), int(words[5]), int(words[7])
    assert everyone > 0.05, "the call was too short to show anything"
    # Of the processor time the process spent meanwhile, the sampler takes a sliver.
    assert mine > 0.8 * everyone, f"the main thread did {mine:.3f} s of the {everyone:.3f} s spent"
    assert during == before, f"{during - before} thread(s) appeared during the call"


@pytest.mark.parametrize(
    "spec, pattern",
    [
        ({"type": "delay", "delay_ms": 1e12},
         r"delay: 'delay_ms' 1e\+12 needs 523\.9 TiB of delay lines; [\d.]+ [KMGT]iB available"),
        ({"type": "chorus", "depth_ms": -1e12}, r"chorus: 'depth_ms' -1e\+12 needs [\d.]+ TiB of delay lines"),
        ({"type": "flanger", "delay_ms": float("inf")},
         r"flanger: 'delay_ms' inf needs more delay lines than any machine can hold"),
        ({"type": "ping_pong_delay", "delay_ms": 1e15}, r"ping_pong_delay: 'delay_ms' 1e\+15 needs [\d.]+ PiB"),
    ],
)
def test_memory_error_names_the_effect_the_key_and_both_sizes(spec, pattern):
    with pytest.raises(MemoryError, match=pattern):
        _kemra_core.process_pipeline(np.zeros((4, 3), np.float32), SR, [{"type": "gain"}, spec])
    with pytest.raises(MemoryError, match=pattern):
        Chain([spec], SR, 3)


def test_a_huge_delay_line_costs_only_what_is_used():
    # 2^28 samples (1 GiB) on one channel: built from pages the kernel zeroes, never copied.
    result = run_child("""
        import numpy as np, _kemra_core
        def peak_kib():  # VmHWM: ru_maxrss would carry over the forked copy of a large parent
            return int(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:")))
        baseline = peak_kib()
        ms = 2**28 / 48000 * 1000
        out = _kemra_core.process_pipeline(np.ones((4096, 1), np.float32), 48000,
                                           [{"type": "delay", "delay_ms": ms, "mix": 1}])
        print(baseline, peak_kib(), float(np.abs(out).max()))
    """)
    assert result.returncode == 0, result.stderr
    baseline_kib, peak_kib, loudest = result.stdout.split()
    assert int(peak_kib) - int(baseline_kib) < 1.2 * 2**20  # KiB: below 1.2 GiB over the baseline
    assert float(loudest) == 0.0  # the echo lies far beyond the buffer


def test_address_space_limit_and_whole_chain_are_counted():
    # Under an address-space limit 1.5 GiB above what is mapped, a 1 GiB line fits, one of 2 GiB
    # does not, and neither do two of 1 GiB in one chain: the chain is counted as a whole.
    result = run_child("""
        import resource, numpy as np, _kemra_core
        mapped = int(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmSize:"))) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 3 * 2**29, resource.RLIM_INFINITY))
        gib_ms = 2**28 / 48000 * 1000
        x = np.zeros((8, 1), np.float32)
        for specs in ([{"type": "delay", "delay_ms": gib_ms}],
                      [{"type": "delay", "delay_ms": 2 * gib_ms}],
                      [{"type": "delay", "delay_ms": gib_ms}, {"type": "gain"}, {"type": "delay", "delay_ms": gib_ms}]):
            try:
                _kemra_core.process_pipeline(x, 48000, specs)
                print("built")
            except MemoryError as error:
                print("MemoryError:", error)
    """)
    assert result.returncode == 0, result.stderr
    first, second, third = result.stdout.splitlines()
    assert first == "built"
    assert re.fullmatch(r"MemoryError: delay: 'delay_ms' 1\.1\d+e\+07 needs 2\.0 GiB of delay lines; 1\.\d GiB available",
                        second), second
    assert re.fullmatch(r"MemoryError: delay: 'delay_ms' 5\.\d+e\+06 needs 1\.0 GiB of delay lines; [45]\d\d\.\d MiB available",
                        third), third


def test_reset_reuses_the_state_it_holds():
    # Under an address-space limit 1.5 GiB above what is mapped, a chain holding a 1 GiB line is
    # built; a reset that built the chain afresh beside the old one would need a second GiB and be
    # refused. A reset re-zeroes the line in place instead: nothing is allocated, and the pages
    # the stream touched are given back.
    result = run_child("""
        import resource, numpy as np
        from kemra import Chain
        def status_kib(key):
            return int(next(l.split()[1] for l in open("/proc/self/status") if l.startswith(key)))
        resource.setrlimit(resource.RLIMIT_AS, (status_kib("VmSize:") * 1024 + 3 * 2**29, resource.RLIM_INFINITY))
        samples = 2**28 - 64
        chain = Chain([{"type": "delay", "delay_ms": samples / 48000 * 1000, "feedback": 0, "mix": 1},
                       {"type": "delay", "delay_ms": 1, "feedback": 0.5, "mix": 0.5}], 48000, 1)
        x = np.ones((2**22, 1), np.float32)  # 16 MiB written into the long line
        first = chain.process(x)
        touched = status_kib("VmRSS:")
        for _ in range(3):
            chain.reset()
        released = status_kib("VmRSS:")
        again = chain.process(x)
        print(touched - released, int(np.array_equal(first, again)))
    """)
    assert result.returncode == 0, result.stderr
    try:
        released_kib, same = map(int, result.stdout.split())
    except ValueError:
        pytest.fail(f"the child printed {result.stdout!r}, error output {result.stderr!r}")
    assert same == 1
    assert released_kib > 12 * 2**10  # most of the 16 MiB the long line had backed


def test_small_calls_read_no_memory_limits_and_large_ones_do():
    # The limits live in files under /proc and /sys: reading them costs tens of microseconds, so
    # they are looked at only once a call's state and output reach megabytes.
    def reads():
        with open("/proc/self/io") as f:
            return int(next(line.split()[1] for line in f if line.startswith("syscr:")))

    small, large = np.zeros((64, 2), np.float32), np.zeros((SR * 60, 2), np.float32)
    counts = []
    for x, specs in ((small, [{"type": "delay"}, {"type": "chorus"}]), (large, [])):
        _kemra_core.process_pipeline(x, SR, specs)
        before = reads()
        for _ in range(50):
            _kemra_core.process_pipeline(x, SR, specs)
        counts.append(reads() - before - 1)  # less the read of /proc/self/io itself
    assert counts[0] == 0 and counts[1] >= 50, counts
