# SPDX-License-Identifier: BSD-3-Clause
"""Throughput of the biquad filters and the dynamic EQ on 60 s of stereo at 48 kHz.

The biquad rows are set side by side with scipy.signal.sosfilt running the same sections on the
same float32 data in the same process; the ratio is sosfilt's time over ours (above 1: faster).
The last rows time filters next to each other in one chain (which runs them as one cascade)
against the same filters in one call each, which give the same bits, in mono and stereo.
"""

import numpy as np
from scipy import signal

import _kemra_core
from timing import best_times

SR = 48000
SECONDS = 60
REPEATS = 5


def cookbook_sos(kind, f0, q, gain_db=0.0):
    """One second-order section in float32 (lowpass or peak), normalised by a0."""
    w0 = 2 * np.pi * f0 / SR
    sn, cs = np.sin(w0), np.cos(w0)
    alpha = sn / (2 * q)
    if kind == "lowpass":
        b = [(1 - cs) / 2, 1 - cs, (1 - cs) / 2]
        a = [1 + alpha, -2 * cs, 1 - alpha]
    else:
        A = 10 ** (gain_db / 40)
        b = [1 + alpha * A, -2 * cs, 1 - alpha * A]
        a = [1 + alpha / A, -2 * cs, 1 - alpha / A]
    return np.array([*b, *a], dtype=np.float64) / a[0]


def main():
    rng = np.random.default_rng(7)
    x = (0.25 * rng.standard_normal((SECONDS * SR, 2))).astype(np.float32)
    samples = x.size
    print(f"bench_tone: {SECONDS} s stereo at {SR} Hz ({samples} samples), best of {REPEATS}")
    header = f"{'row':<34}{'Msamples/s':>12}{'x realtime':>12}{'sosfilt Ms/s':>14}{'vs sosfilt':>12}"
    print(header)
    print("-" * len(header))

    rows = [
        ("lowpass 1 stage", {"type": "lowpass", "frequency_hz": 2000}, cookbook_sos("lowpass", 2000, 0.7071068), 1),
        ("lowpass 4 stages", {"type": "lowpass", "frequency_hz": 2000, "stages": 4},
         cookbook_sos("lowpass", 2000, 0.7071068), 4),
        ("peak_eq", {"type": "peak_eq", "frequency_hz": 1000, "gain_db": 6}, cookbook_sos("peak", 1000, 1.0, 6.0), 1),
        ("dynamic_eq", {"type": "dynamic_eq"}, None, 0),
    ]
    (copy,) = best_times(lambda: _kemra_core.process_pipeline(x, SR, []))
    print(f"{'empty chain (copy in and out)':<34}{samples / copy / 1e6:>12.1f}{SECONDS / copy:>12.0f}")
    for name, spec, section, stages in rows:
        for workers in (1, 2):
            def ours_fn():
                return _kemra_core.process_pipeline(x, SR, [spec], workers=workers)

            if section is None:
                (ours,) = best_times(ours_fn)
            else:
                sos = np.tile(section.astype(np.float32), (stages, 1))
                assert signal.sosfilt(sos, x, axis=0).dtype == np.float32
                ours, theirs = best_times(ours_fn, lambda: signal.sosfilt(sos, x, axis=0))
            line = f"{name + f' (workers={workers})':<34}{samples / ours / 1e6:>12.1f}{SECONDS / ours:>12.0f}"
            if section is not None:
                line += f"{samples / theirs / 1e6:>14.1f}{theirs / ours:>11.2f}x"
            print(line)

    chain = [{"type": "highpass", "frequency_hz": 80, "stages": 2}, {"type": "lowpass", "frequency_hz": 9000},
             {"type": "peak_eq", "frequency_hz": 2500, "gain_db": -4}]
    print(f"\n{'highpass (2 stages), lowpass, peak_eq':<40}{'one chain ms':>14}{'a call each ms':>16}{'ratio':>8}")
    for channels in (1, 2):
        y = np.ascontiguousarray(x[:, :channels])

        def separate(y=y):
            for spec in chain:
                y = _kemra_core.process_pipeline(y, SR, [spec])
            return y

        together, apart = best_times(lambda y=y: _kemra_core.process_pipeline(y, SR, chain), separate)
        assert np.array_equal(_kemra_core.process_pipeline(y, SR, chain), separate())
        print(f"{f'{channels} channel(s)':<40}{together * 1e3:>14.1f}{apart * 1e3:>16.1f}{apart / together:>7.2f}x")


if __name__ == "__main__":
    main()
