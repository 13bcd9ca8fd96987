# SPDX-License-Identifier: BSD-3-Clause
"""The `convolution` effect against scipy.signal.oaconvolve and pedalboard's Convolution.

60 s of stereo at 48 kHz through a 2 s stereo impulse response (decaying noise, a different one
per channel). Each side computes the whole convolution in one call, from arrays made once:
ours is `process_pipeline` with one "convolution" entry (building its partition spectra
included), scipy's is `oaconvolve(x, ir, axes=0)` in float32 (its output is the full
convolution, frames + IR - 1), pedalboard's a `Convolution` plugin built from the same
response and run over the file. CPU time of the whole process (every thread counts), the
median of several interleaved passes, so that load from other processes falls on all alike.
Ratios ours / peer, with the goals 1.0 (oaconvolve) and 0.5 (pedalboard).

Also prints the accuracy of ours against a float64 convolution of the same float32 values (a
float64 FFT convolution, which is exact to about 1e-16 relative), on the first 10 s.

Usage: python bench/bench_convolution.py [--quick] [--sizes]
  --sizes: also the CPU time of one forward + inverse transform pair of our FFT per size, the
           figures the effect's choice of partition size is made from.
"""

from __future__ import annotations

import statistics
import sys
import time

import numpy as np

import _kemra_core

SR = 48000
SECONDS = 60
IR_SECONDS = 2.0
GOALS = {"scipy.signal.oaconvolve": 1.0, "pedalboard Convolution": 0.5}


def material(rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    n = SR * SECONDS
    t = np.arange(n) / SR
    tones = 0.2 * np.sin(2 * np.pi * np.array([220.0, 330.0]) * t[:, None])
    x = (tones + 0.1 * rng.standard_normal((n, 2))).astype(np.float32)
    m = int(IR_SECONDS * SR)
    decay = np.exp(-6.9 * np.arange(m) / m)[:, None]  # -60 dB over the response
    ir = (rng.standard_normal((m, 2)) * decay * 0.05).astype(np.float32)
    return x, ir


def cpu(fn) -> float:
    start = time.process_time()
    fn()
    return time.process_time() - start


def float64_reference(x: np.ndarray, ir: np.ndarray) -> np.ndarray:
    n = len(x) + len(ir) - 1
    size = 1 << (n - 1).bit_length()
    spectrum = np.fft.rfft(x.astype(np.float64), size, axis=0) * np.fft.rfft(ir.astype(np.float64), size, axis=0)
    return np.fft.irfft(spectrum, size, axis=0)[:n]


def print_fft_sizes() -> None:
    import _kemra_testing as kt

    print("our FFT, one forward + inverse pair, CPU time (the partition sizes' cost):")
    rng = np.random.default_rng(3)
    for n in [2**k for k in range(7, 17)]:
        plan = kt.FftPlan(n)
        x = rng.standard_normal(n).astype(np.float32)
        spectrum = np.empty(n // 2 + 1, np.complex64)
        back = np.empty(n, np.float32)
        calls = max(3, int(4e6 // n))
        samples = []
        for _ in range(5):
            start = time.process_time()
            for _ in range(calls):
                plan.forward(x, out=spectrum)
                plan.inverse(spectrum, out=back)
            samples.append((time.process_time() - start) / calls)
        print(f"  N = {n:>6}: {statistics.median(samples) * 1e9:>10.0f} ns")


def main() -> int:
    quick = "--quick" in sys.argv
    if "--sizes" in sys.argv:
        print_fft_sizes()
    passes = 3 if quick else 5
    rng = np.random.default_rng(5)
    x, ir = material(rng)
    spec = [{"type": "convolution", "impulse_response": ir, "impulse_response_rate": SR}]

    # Accuracy first, on an excerpt: ours lags by its partition, found from where its output
    # of the excerpt best matches the reference.
    excerpt = x[: 10 * SR]
    ours_out = _kemra_core.process_pipeline(np.concatenate([excerpt, np.zeros((65536, 2), np.float32)]), SR, spec)
    reference = float64_reference(excerpt, ir)[: len(excerpt)]
    lag = next(b for b in [0, *(2**k for k in range(6, 16))]
               if np.abs(ours_out[b:b + len(excerpt)] - reference).max() < 1e-3 * np.abs(reference).max())
    error = ours_out[lag:lag + len(excerpt)] - reference
    eps = np.finfo(np.float32).eps
    scale = np.sqrt(np.mean(excerpt.astype(np.float64) ** 2) * np.sum(ir.astype(np.float64) ** 2, axis=0))
    print(f"accuracy against float64 (first {len(excerpt) // SR} s, latency {lag} frames): RMS error "
          f"{np.sqrt(np.mean(error ** 2, axis=0)).max() / scale.min() / eps:.2f} eps and worst error "
          f"{np.abs(error).max(axis=0).max() / scale.min() / eps:.2f} eps of rms(x) * ||ir||_2")

    from scipy.signal import oaconvolve
    import pedalboard

    def ours():
        _kemra_core.process_pipeline(x, SR, spec)

    def scipy_oa():
        oaconvolve(x, ir, axes=0)

    board = pedalboard.Pedalboard([pedalboard.Convolution(ir.T.copy(), sample_rate=SR)])
    planar = np.ascontiguousarray(x.T)

    def pedalboard_run():
        board(planar, SR, reset=True)

    runs = {"ours": ours, "scipy.signal.oaconvolve": scipy_oa, "pedalboard Convolution": pedalboard_run}
    times: dict[str, list[float]] = {name: [] for name in runs}
    for _ in range(passes):
        for name, fn in runs.items():
            times[name].append(cpu(fn))
    medians = {name: statistics.median(t) for name, t in times.items()}
    samples = x.size
    print(f"{SECONDS} s stereo at {SR} Hz, {IR_SECONDS:g} s stereo impulse response; CPU time, "
          f"median of {passes} passes:")
    for name, t in medians.items():
        print(f"  {name:<26}{t * 1e3:>9.1f} ms{t * 1e9 / samples:>8.1f} ns a sample{SECONDS / t:>8.0f}x real time")
    met = True
    for peer, goal in GOALS.items():
        ratio = medians["ours"] / medians[peer]
        ok = ratio <= goal
        met = met and ok
        print(f"  ours / {peer}: {ratio:.2f} (goal <= {goal}): {'met' if ok else 'MISSED'}")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
