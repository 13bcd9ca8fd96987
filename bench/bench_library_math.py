# SPDX-License-Identifier: BSD-3-Clause
"""The lane-wise library functions (powf, sinf, sincosf, tanf, tanhf over arrays, bit for bit the C
library's) on 5.76 M floats (60 s of stereo at 48 kHz), against NumPy's float32 equivalents, and
the effects that spend most of their time in them, alongside two that do not use them.

Process (CPU) time, medians of seven runs taken in turn; ratio = ours over NumPy's in the same run.
"""

from __future__ import annotations

import statistics
import sys
import time

import numpy as np

import _kemra_core
from timing import SECONDS, SR

ROUNDS = 7

try:
    import _kemra_testing as hooks

    library = {name: getattr(hooks, f"library_{name}") for name in ("powf", "sinf", "sincosf", "tanf", "tanhf")}
    vectorised = hooks.library_math_vectorised()
except ImportError:  # a tree from before the testing module (for comparisons with older builds)
    import _kemra_stream as hooks

    library = {name: getattr(hooks, f"_library_{name}") for name in ("powf", "sinf", "sincosf", "tanf", "tanhf")}
    vectorised = hooks._library_math_vectorised()


def cpu_medians(fns, rounds=ROUNDS):
    """Median process time of each callable, the runs taken in turn after one warm-up each."""
    times = [[] for _ in fns]
    for fn in fns:
        fn()
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.process_time()
            fn()
            times[i].append(time.process_time() - start)
    return [statistics.median(t) for t in times]


def main():
    x = np.random.default_rng(0).uniform(-1, 1, (SR * SECONDS, 2)).astype(np.float32)
    flat = x.reshape(-1)
    bases = np.abs(flat) + np.float32(0.01)
    angles = flat * np.float32(6.0)
    print(f"{flat.size / 1e6:.2f} M floats; CPU time, medians of {ROUNDS}; lane-wise here: "
          + ", ".join(name for name in library if vectorised.get(name)))
    rows = [
        ("powf(x, 0.7)", lambda: library["powf"](bases, 0.7), "numpy.power", lambda: np.power(bases, np.float32(0.7))),
        ("sinf", lambda: library["sinf"](angles), "numpy.sin", lambda: np.sin(angles)),
        ("sincosf", lambda: library["sincosf"](angles), "numpy.sin + numpy.cos",
         lambda: (np.sin(angles), np.cos(angles))),
        ("tanf", lambda: library["tanf"](angles * np.float32(0.12)), "numpy.tan",
         lambda: np.tan(angles * np.float32(0.12))),
        ("tanhf", lambda: library["tanhf"](angles), "numpy.tanh", lambda: np.tanh(angles)),
    ]
    for label, mine, peer, theirs in rows:
        a, b = cpu_medians([mine, theirs])
        print(f"{label:<16}{a * 1e3:8.1f} ms   {peer:<24}{b * 1e3:8.1f} ms   {a / b:5.2f}x")
        sys.stdout.flush()
    print(f"\neffects, {SECONDS} s stereo at {SR} Hz, defaults")
    for name in ("compressor", "chorus", "flanger", "vibrato", "lowpass", "limiter", "noise_gate"):
        (t,) = cpu_medians([lambda name=name: _kemra_core.process_pipeline(x, SR, [{"type": name}])])
        print(f"{name:<16}{t * 1e3:8.1f} ms")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
