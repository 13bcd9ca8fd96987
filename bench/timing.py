# SPDX-License-Identifier: BSD-3-Clause
"""Shared by the benchmark scripts: the buffer they time and the best-of-N timer."""

import time

SR = 48000
SECONDS = 60


def best_time(fn, repeats=3):
    """The shortest of `repeats` runs, in seconds: the least disturbed by a shared machine."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def best_times(*fns, repeats=5):
    """Best wall time of each function, the runs interleaved so that load from other processes
    on a shared machine falls on all of them alike."""
    best = [float("inf")] * len(fns)
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - start)
    return best
