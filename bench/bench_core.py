# SPDX-License-Identifier: BSD-3-Clause
"""Engine overhead and the gain kernel against NumPy, on 60 s of stereo at 48 kHz.

Prints the best of several runs for each row and the ratio against a NumPy baseline measured
in the same run (ratios, not absolute times: the machines are shared and noisy).
"""


import numpy as np

import _kemra_core
from timing import SECONDS, SR, best_time

# Memory-bound rows take a few milliseconds: more repeats steady the minimum.
REPEATS = 15



def row(label, seconds, baseline=None, baseline_label=""):
    samples = SR * SECONDS * 2
    text = (f"{label:<34}{seconds * 1e3:9.2f} ms {samples / seconds / 1e6:9.1f} Msamples/s "
            f"{SECONDS / seconds:9.0f}x real time")
    if baseline is not None:
        text += f"   {seconds / baseline:5.2f}x {baseline_label}"
    print(text)


def main():
    x = np.random.default_rng(0).uniform(-1, 1, (SR * SECONDS, 2)).astype(np.float32)
    factor = np.float32(10 ** (-6 / 20))

    copy = best_time(lambda: np.copy(x), REPEATS)
    row("numpy.copy", copy)
    empty = best_time(lambda: _kemra_core.process_pipeline(x, SR, []), REPEATS)
    row("empty chain", empty, copy, "numpy.copy")

    scratch = np.copy(x)
    multiply = best_time(lambda: np.multiply(scratch, factor, out=scratch), REPEATS)
    row("numpy in-place multiply", multiply)
    for workers in (1, 2):
        gain = best_time(lambda: _kemra_core.process_pipeline(x, SR, [{"type": "gain", "db": -6}], workers=workers), REPEATS)
        row(f"gain (workers={workers})", gain, multiply, "numpy multiply")
    copy_and_multiply = best_time(lambda: np.multiply(x, factor), REPEATS)
    row("numpy x * g (new array)", copy_and_multiply)
    gain = best_time(lambda: _kemra_core.process_pipeline(x, SR, [{"type": "gain", "db": -6}]), REPEATS)
    row("gain (workers=1)", gain, copy_and_multiply, "numpy x * g")
    mono = np.ascontiguousarray(x[:, 0:1])
    mono_multiply = best_time(lambda: np.multiply(mono, factor), REPEATS)
    mono_gain = best_time(lambda: _kemra_core.process_pipeline(mono, SR, [{"type": "gain", "db": -6}]), REPEATS)
    print(f"{'mono gain (eight-wide path)':<34}{mono_gain * 1e3:9.2f} ms   {mono_gain / mono_multiply:5.2f}x numpy x * g")
    for spec in ({"type": "clip", "threshold": 0.5}, {"type": "distortion", "drive": 3}):
        for workers in (1, 2):
            t = best_time(lambda: _kemra_core.process_pipeline(x, SR, [spec], workers=workers), repeats=5)
            row(f"{spec['type']} (workers={workers})", t)


if __name__ == "__main__":
    main()
