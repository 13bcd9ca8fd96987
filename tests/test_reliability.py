# SPDX-License-Identifier: BSD-3-Clause
"""Whatever a caller passes, the core must not crash, hang, leak or race: non-finite and absurd
settings, sizes beyond the machine's memory, many threads at once and many calls in a row.
(The native sanitizer and fuzz harness in fuzz/ covers the same ground far more densely.)"""

import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from conftest import SR, assert_split_invariant, run
from kemra.chains.reference import EFFECTS

# Types with an integer `stages` key (the filters and the phaser).
STAGED = [name for name, info in EFFECTS.items() if "stages" in info.keys]

# Keys whose value sizes a buffer: an infinite length may be refused.
SIZE_KEYS = {(name, p.key) for name, info in EFFECTS.items() for p in info.params if p.sizes_memory}

# Keys that take a block of samples, by type; a number there is one sample.
SAMPLE_KEYS = {name: [p.key for p in info.params if p.samples] for name, info in EFFECTS.items()}

NON_FINITE = [math.nan, math.inf, -math.inf]
FLOAT_CASES = [(t, p.key, v) for t, info in EFFECTS.items() for p in info.params if not p.integer for v in NON_FINITE]


@pytest.fixture(scope="module")
def loud_and_quiet():
    """Three channels with a loud burst then near-silence, so envelopes both rise and fall."""
    rng = np.random.default_rng(99)
    x = rng.uniform(-1.0, 1.0, (900, 3)).astype(np.float32)
    x[450:] *= np.float32(0.01)
    return x


@pytest.mark.parametrize("effect_type, key, value", FLOAT_CASES,
                         ids=[f"{t}-{k}-{v}" for t, k, v in FLOAT_CASES])
def test_non_finite_parameters_give_a_defined_result(loud_and_quiet, effect_type, key, value):
    spec = {"type": effect_type, key: value}
    # The dynamic EQ decides its gain once per block: for it only the worker count may vary.
    fixed = {"block_size": 100} if effect_type == "dynamic_eq" else {}
    try:
        if fixed:
            out = run(loud_and_quiet, spec, **fixed)
            for workers in (2, 3, 64):
                assert np.array_equal(run(loud_and_quiet, spec, workers=workers, **fixed), out, equal_nan=True)
        else:
            out = assert_split_invariant(loud_and_quiet, spec)
    except (MemoryError, ValueError):
        if key in SAMPLE_KEYS.get(effect_type, ()):
            return  # a block of samples holding NaN or infinity is refused
        # Only an infinite length may be refused (|depth| counts, so -inf depth too).
        assert (effect_type, key) in SIZE_KEYS
        assert value == math.inf or (key == "depth_ms" and value == -math.inf)
        return
    # Defined means repeatable: the same call gives the same bits, whatever the split.
    assert out.shape == loud_and_quiet.shape and out.dtype == np.float32
    assert np.array_equal(run(loud_and_quiet, spec, **fixed), out, equal_nan=True)


@pytest.mark.parametrize("effect_type", STAGED)
@pytest.mark.parametrize("stages", [0, -1, -(2**31)])
def test_stage_counts_below_one_count_as_one(loud_and_quiet, effect_type, stages):
    spec = {"type": effect_type, "gain_db": 6.0}
    assert np.array_equal(run(loud_and_quiet, {**spec, "stages": stages}),
                          run(loud_and_quiet, {**spec, "stages": 1}), equal_nan=True)


# --- sizes beyond the machine's memory --------------------------------------------------------

PHYSICAL_BYTES = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")

# Runs one call in a child process whose address space is capped 1.5 GiB above what it already
# uses, so that a missing size check costs at most that much instead of the machine's memory.
# It prints the exception's name and the peak resident size in MiB.
_ABSURD = r"""
import resource, sys
import numpy as np
import _kemra_core
spec, channels = eval(sys.argv[1], {"inf": float("inf")}), int(sys.argv[2])
x = np.ones((16, channels), np.float32)
before = x.copy()
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 3 * 2**29, resource.RLIM_INFINITY))
try:
    _kemra_core.process_pipeline(x, 48000, [{"type": "gain", "db": 6}, spec])
    outcome = "returned"
except (MemoryError, ValueError) as error:
    outcome = type(error).__name__
assert np.array_equal(x, before)
# VmHWM, not ru_maxrss: Linux carries ru_maxrss over from the forked copy of a large parent.
print(outcome, int(next(l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:"))) // 1024)
"""


def _absurd_call(spec, channels):
    result = subprocess.run([sys.executable, "-c", _ABSURD, repr(spec), str(channels)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    outcome, peak_mib = result.stdout.split()
    return outcome, int(peak_mib)


def _ms_for_samples(samples):
    return samples / SR * 1000.0


# Each case needs more than the machine's memory in total. The "spread" cases stay below
# 128 MiB per channel, so only a check of the whole request (every channel) refuses them.
_SPREAD_CHANNELS = int(PHYSICAL_BYTES // (2**27)) + 8
ABSURD = [
    ({"type": "delay", "delay_ms": 1e30}, 2),
    ({"type": "delay", "delay_ms": 3.4e38}, 1),
    ({"type": "delay", "delay_ms": math.inf}, 2),
    ({"type": "ping_pong_delay", "delay_ms": 1e30}, 2),
    ({"type": "ping_pong_delay", "delay_ms": math.inf}, 2),
    ({"type": "chorus", "delay_ms": 1e30}, 2),
    ({"type": "flanger", "depth_ms": 1e30}, 2),
    ({"type": "vibrato", "depth_ms": -math.inf}, 2),
    ({"type": "phaser", "stages": 2**31 - 1}, 8),
    ({"type": "lowpass", "stages": 2**31 - 1}, 8),
    ({"type": "delay", "delay_ms": _ms_for_samples(2**25 - 64)}, _SPREAD_CHANNELS),
    ({"type": "ping_pong_delay", "delay_ms": _ms_for_samples(2**25 - 64)}, _SPREAD_CHANNELS),
    ({"type": "chorus", "delay_ms": _ms_for_samples(2**25 - 5000)}, _SPREAD_CHANNELS),
    ({"type": "phaser", "stages": 2**24 - 8}, _SPREAD_CHANNELS),
    ({"type": "highpass", "stages": 2**24 - 8}, _SPREAD_CHANNELS),
]


@pytest.mark.parametrize("spec, channels", ABSURD,
                         ids=[f"{s['type']}-{list(s)[1]}-{c}ch" for s, c in ABSURD])
def test_sizes_beyond_physical_memory_are_refused_before_allocating(spec, channels):
    outcome, peak_mib = _absurd_call(spec, channels)
    assert outcome in ("MemoryError", "ValueError")
    # Refused while the chain is built, before any of it was requested.
    assert peak_mib < 400, f"peak resident size {peak_mib} MiB: the state was allocated before the check"


@pytest.mark.parametrize("spec, channels", [
    ({"type": "delay", "delay_ms": 120_000.0, "mix": 1.0}, 2),
    ({"type": "ping_pong_delay", "delay_ms": 120_000.0, "mix": 1.0}, 2),
    ({"type": "chorus", "delay_ms": 60_000.0, "depth_ms": 60_000.0}, 2),
    ({"type": "phaser", "stages": 200_000}, 2),
    ({"type": "lowpass", "stages": 200_000}, 2),
], ids=["delay", "ping_pong_delay", "chorus", "phaser", "lowpass"])
def test_large_but_possible_sizes_still_work(spec, channels):
    x = np.full((8, channels), 0.25, np.float32)
    out = run(x, spec)
    assert out.shape == x.shape and np.all(np.isfinite(out))
    if spec["type"] in ("delay", "ping_pong_delay"):
        assert np.array_equal(out, np.zeros_like(x))  # the echo is two minutes away


# --- many threads, many calls ------------------------------------------------------------------

def _mixed_chains():
    """Sixteen chains (more once there are more than 48 types) that between them use every type,
    most with non-default settings."""
    names = list(EFFECTS)
    chains = []
    for i in range(max(16, -(-len(names) // 3))):
        chain = []
        for j in range(3):
            t = names[(i * 3 + j) % len(names)]
            spec = {"type": t}
            if {"stages", "gain_db"} <= set(EFFECTS[t].keys):
                spec.update(stages=2, gain_db=4.0)
            elif t == "delay":
                spec.update(delay_ms=3.0, feedback=0.6, mix=0.5)
            elif t in ("tremolo", "auto_pan", "rotary_speaker"):
                spec.update(rate_hz=7.0)
            chain.append(spec)
        chains.append(chain)
    assert {s["type"] for c in chains for s in c} == set(names)
    return chains


def test_sixteen_python_threads_match_serial_calls():
    rng = np.random.default_rng(2024)
    chains = _mixed_chains()
    jobs = []
    for i, chain in enumerate(chains):
        x = rng.uniform(-1, 1, (3000 + 37 * i, 1 + i % 6)).astype(np.float32)
        jobs.append((x, chain, {"workers": 1 + i % 4, "block_size": 64 + 101 * i}))
    serial = [run(x, chain, **kw) for x, chain, kw in jobs]
    results = [[] for _ in jobs]
    barrier = threading.Barrier(len(jobs))

    def work(i):
        x, chain, kw = jobs[i]
        barrier.wait()
        for _ in range(4):
            results[i].append(run(x, chain, **kw))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, want in enumerate(serial):
        assert len(results[i]) == 4
        for got in results[i]:
            assert np.array_equal(got, want, equal_nan=True), chains[i]


def _resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_repeated_calls_do_not_grow_resident_memory():
    """A short soak (bench/soak.py runs 100,000 calls): chains that own delay lines and
    per-channel state, and calls that fail half-way through the build, must free everything."""
    rng = np.random.default_rng(7)
    x = rng.uniform(-1, 1, (2048, 2)).astype(np.float32)
    chains = _mixed_chains()
    failing = [{"type": "delay", "delay_ms": 500.0}, {"type": "chorus"}, {"type": "delay", "delay_ms": 1e30}]
    unknown = [{"type": "delay", "delay_ms": 500.0}, {"type": "no_such_effect"}]

    def call(i):
        if i % 4 == 1:
            with pytest.raises(MemoryError):
                run(x, failing)
        elif i % 4 == 3:
            with pytest.raises(RuntimeError):
                run(x, unknown)
        else:
            run(x, chains[i % len(chains)], workers=2)

    for i in range(400):
        call(i)
    before = _resident_bytes()
    for i in range(2000):
        call(i)
    grown = _resident_bytes() - before
    # A leaked 500 ms delay line per failing call alone would add about 95 MiB here.
    assert grown < 16 * 2**20, f"resident memory grew by {grown / 2**20:.1f} MiB"
