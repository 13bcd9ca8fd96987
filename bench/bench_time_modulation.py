# SPDX-License-Identifier: BSD-3-Clause
"""Throughput of the time and modulation effects on 60 s of stereo at 48 kHz.

Prints samples per second, the real-time factor (seconds of audio per second of processing) and
the time relative to a NumPy copy of the same buffer timed in the same run (the memory-bound
floor). No common library offers equivalents of these effects with the same arithmetic, so the
copy is the only baseline.
"""


import numpy as np

import _kemra_core
from kemra.chains.reference import EFFECTS
from timing import SECONDS, SR, best_time


TYPES = [name for name, info in EFFECTS.items() if info.family in ("time", "modulation")]


def main():
    rng = np.random.default_rng(0)
    x = rng.uniform(-0.5, 0.5, size=(SR * SECONDS, 2)).astype(np.float32)
    samples = x.size

    copy_time = best_time(lambda: np.copy(x))
    print(f"time and modulation: {SECONDS} s stereo at {SR} Hz, best of 3")
    print(f"{'type':<16} {'workers':>7} {'Msamples/s':>11} {'x realtime':>11} {'vs copy':>9}")
    for kind in TYPES:
        for workers in (1, 2):
            elapsed = best_time(lambda: _kemra_core.process_pipeline(x, SR, [{"type": kind}],
                                                                     workers=workers))
            rate = samples / elapsed
            print(f"{kind:<16} {workers:>7} {rate / 1e6:11.1f} {SECONDS / elapsed:11.0f} "
                  f"{elapsed / copy_time:9.1f}")
    print("vs copy: time relative to a NumPy copy of the buffer (lower is better)")


if __name__ == "__main__":
    main()
