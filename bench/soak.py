# SPDX-License-Identifier: BSD-3-Clause
"""Soak: 100,000 calls of mixed effect chains in one process, printing resident memory as it goes.

Every call builds and destroys its whole chain, so resident memory must settle after warm-up and
stay flat: any growth beyond allocator noise is a leak. A quarter of the calls fail on purpose
(a size beyond the machine's memory, an unknown type) after earlier effects were built, so the
clean-up paths are soaked too, and every 50th call is a long one stopped part-way by a signal
whose handler raises (as Ctrl-C's does), so the interrupted path is soaked as well. Usage: python bench/soak.py [calls]
"""

import os
import signal
import sys
import time

import numpy as np

import _kemra_core
from kemra.chains.reference import EFFECTS

TYPES = list(EFFECTS)


def resident_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def random_chain(rng):
    chain = []
    for _ in range(rng.integers(1, 5)):
        spec = {"type": TYPES[rng.integers(len(TYPES))]}
        if rng.random() < 0.5:
            spec["delay_ms"] = float(rng.uniform(1, 400))
            spec["rate_hz"] = float(rng.uniform(0.1, 8))
            spec["stages"] = int(rng.integers(1, 9))
            spec["frequency_hz"] = float(rng.uniform(50, 12000))
        chain.append(spec)
    return chain


class Stop(Exception):
    pass


def raise_stop(signum, frame):
    raise Stop


def main():
    signal.signal(signal.SIGALRM, raise_stop)
    long_call = [{"type": "gain"}, {"type": "lowpass", "stages": 2**20}, {"type": "delay"}]
    long_input = np.ones((64, 2), np.float32)
    interrupted = 0
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rng = np.random.default_rng(11)
    buffers = [rng.uniform(-1, 1, (int(rng.integers(0, 2048)), int(rng.integers(1, 7)))).astype(np.float32)
               for _ in range(32)]
    refused = [{"type": "delay", "delay_ms": 300.0}, {"type": "chorus"}, {"type": "ping_pong_delay", "delay_ms": 1e30}]
    unknown = [{"type": "phaser"}, {"type": "delay"}, {"type": "no_such_effect"}]
    checkpoints = sorted({min(calls, c) for c in (1_000, 10_000, calls)} | set(range(0, calls + 1, calls // 10 or 1)))
    readings = {}
    failures = 0
    start = time.perf_counter()
    for i in range(calls + 1):
        if i in checkpoints:
            readings[i] = resident_mib()
            print(f"{i:>8} calls  {readings[i]:8.1f} MiB resident  {time.perf_counter() - start:7.1f} s", flush=True)
        if i == calls:
            break
        x = buffers[i % len(buffers)]
        kind = i % 8
        try:
            if i % 50 == 25:
                signal.setitimer(signal.ITIMER_REAL, 0.005)
                try:
                    _kemra_core.process_pipeline(long_input, 48000, long_call, workers=2)
                except Stop:
                    interrupted += 1
                finally:
                    signal.setitimer(signal.ITIMER_REAL, 0)
            elif kind == 3:
                _kemra_core.process_pipeline(x, 48000, refused)
            elif kind == 7:
                _kemra_core.process_pipeline(x, 44100, unknown)
            else:
                _kemra_core.process_pipeline(x, 48000, random_chain(rng),
                                             block_size=int(rng.integers(0, 4096)), workers=int(rng.integers(1, 5)))
        except (MemoryError, RuntimeError):
            failures += 1
    warm = readings[min(10_000, calls)]
    print(f"{calls} calls ({failures} failed on purpose, {interrupted} interrupted) in {time.perf_counter() - start:.1f} s")
    print(f"resident after 1,000 calls: {readings[min(1_000, calls)]:.1f} MiB; after {min(10_000, calls):,}: "
          f"{warm:.1f} MiB; after {calls:,}: {readings[calls]:.1f} MiB; "
          f"growth after warm-up: {readings[calls] - warm:+.1f} MiB")


if __name__ == "__main__":
    main()
