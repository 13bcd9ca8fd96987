# SPDX-License-Identifier: BSD-3-Clause
"""The chunked walk against the old whole-buffer order, on the full chain of every type.

60 s of stereo at 48 kHz through every type (defaults, one after the other). "whole buffer"
runs each effect over the whole buffer before the next (the order before chunking); the other
rows walk the chain over cache-sized chunks. Ratios are against the whole-buffer order measured
in the same run (below 1 is faster).
"""

import numpy as np

import _kemra_testing
from kemra.chains.reference import EFFECTS
from timing import SECONDS, SR, best_time

CHAIN = [{"type": name} for name in EFFECTS]
# The machines are shared: more repeats steady the minimum.
REPEATS = 5


def main():
    x = np.random.default_rng(0).uniform(-0.5, 0.5, (SR * SECONDS, 2)).astype(np.float32)
    frames = x.shape[0]
    print(f"walk: {len(CHAIN)} types, {SECONDS} s stereo at {SR} Hz, best of {REPEATS}")
    for workers in (1, 2):
        whole = best_time(lambda: _kemra_testing.process_chunked(x, SR, CHAIN, frames, workers=workers), REPEATS)
        print(f"workers={workers} whole buffer          {whole:7.3f} s {SECONDS / whole:7.0f}x real time")
        rows = [("automatic chunks", 0)] + [(f"chunks of {n} frames", n) for n in (2048, 8192, 32768)]
        for label, chunk in rows:
            t = best_time(lambda: _kemra_testing.process_chunked(x, SR, CHAIN, chunk, workers=workers), REPEATS)
            print(f"workers={workers} {label:<24}{t:7.3f} s {SECONDS / t:7.0f}x real time"
                  f"   {t / whole:5.2f}x whole buffer")


if __name__ == "__main__":
    main()
