# SPDX-License-Identifier: BSD-3-Clause
"""The real FFT building block against FFTW (through pyFFTW, planned with FFTW_MEASURE) and
numpy.fft: a forward and an inverse real transform of N points, N = 256 to 16,384.

Each side transforms the same batch of rows per call (2^14 samples, or one row) into arrays made
once, so the Python call is a small part of the time and the batch stays in cache; FFTW runs its
own plan for the batch, ours its plan row by row. Prints the CPU time per forward + inverse pair
(median of several passes; the passes of the three are interleaved, so load from other processes
falls on all alike) and the ratio ours / FFTW, with the goal of 1.3.

Usage: python bench/bench_fft.py [--quick]
"""

from __future__ import annotations

import statistics
import sys
import time

import numpy as np
import pyfftw

import _kemra_testing as kt

SIZES = [256, 512, 1024, 2048, 4096, 8192, 16384]
GOAL = 1.3


def cpu_per_pair(fn, calls: int) -> float:
    start = time.thread_time()
    for _ in range(calls):
        fn()
    return (time.thread_time() - start) / calls


def main() -> int:
    quick = "--quick" in sys.argv
    passes = 5 if quick else 21
    rng = np.random.default_rng(1)
    print(f"real FFT, forward + inverse, CPU time per pair of N-point transforms; ours on {kt.fft_auto_path()}")
    print(f"{'N':>7}{'rows':>6}{'ours us':>10}{'FFTW us':>10}{'numpy us':>10}{'ours/FFTW':>11}  goal <= {GOAL}")
    met = True
    for n in SIZES:
        rows = max(1, 2**14 // n)
        x = rng.standard_normal((rows, n)).astype(np.float32)

        plan = kt.FftPlan(n)
        spectrum = np.empty((rows, n // 2 + 1), np.complex64)
        back = np.empty((rows, n), np.float32)

        def ours():
            plan.forward(x, out=spectrum)
            plan.inverse(spectrum, out=back)

        fx = pyfftw.empty_aligned((rows, n), np.float32)
        fspec = pyfftw.empty_aligned((rows, n // 2 + 1), np.complex64)
        fback = pyfftw.empty_aligned((rows, n), np.float32)
        fx[:] = x
        forward = pyfftw.FFTW(fx, fspec, axes=(-1,), direction="FFTW_FORWARD", flags=("FFTW_MEASURE",))
        inverse = pyfftw.FFTW(fspec, fback, axes=(-1,), direction="FFTW_BACKWARD", flags=("FFTW_MEASURE",))
        fx[:] = x  # planning with FFTW_MEASURE overwrites the arrays

        def fftw():
            forward.execute()
            inverse.execute()  # unnormalised: FFTW's own work only

        def numpy_fft():
            np.fft.irfft(np.fft.rfft(x, axis=-1), n, axis=-1)

        # Same results before timing: ours against FFTW's (scaled by 1/N).
        ours()
        fftw()
        assert np.allclose(spectrum, fspec, rtol=1e-4, atol=1e-3 * np.sqrt(n))
        assert np.allclose(back, fback / n, atol=1e-4)

        calls = max(1, int(2e6 // (rows * n)))
        times = {"ours": [], "fftw": [], "numpy": []}
        for _ in range(passes):
            for name, fn in (("ours", ours), ("fftw", fftw), ("numpy", numpy_fft)):
                times[name].append(cpu_per_pair(fn, calls) / rows)
        ours_t, fftw_t, numpy_t = (statistics.median(times[k]) for k in ("ours", "fftw", "numpy"))
        ratio = ours_t / fftw_t
        met &= ratio <= GOAL
        print(f"{n:>7}{rows:>6}{ours_t * 1e6:>10.2f}{fftw_t * 1e6:>10.2f}{numpy_t * 1e6:>10.2f}{ratio:>11.2f}"
              f"  {'met' if ratio <= GOAL else 'MISSED'}")
    print(f"goal ours/FFTW <= {GOAL} for every N: {'met' if met else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
