# SPDX-License-Identifier: BSD-3-Clause
"""The seven dynamics types on 60 s of stereo at 48 kHz.

Each type runs on material that keeps it on its active side (where the compressor, upward
compressor, expander and de-esser evaluate a power function for every sample) and on material
that leaves it idle, so the cost of the gain law shows as the difference between the two rows.
Ratios are against baselines measured in the same run: a NumPy copy (the floor every effect pays
for its output array) and, for the de-esser, SciPy's biquad filter over the same buffer (the
de-esser runs one such section per sample plus its envelope and gain).
"""


import numpy as np
import scipy.signal

import _kemra_core
from timing import SECONDS, SR, best_time

FRAMES = SR * SECONDS
SAMPLES = FRAMES * 2


def row(label, seconds, baselines):
    text = (f"{label:<52}{seconds * 1e3:9.1f} ms {SAMPLES / seconds / 1e6:8.1f} Msamples/s "
            f"{SECONDS / seconds:7.0f}x real time")
    for name, baseline in baselines:
        text += f"  {seconds / baseline:6.2f}x {name}"
    print(text)


def stereo(mono_left, mono_right=None):
    right = mono_left if mono_right is None else mono_right
    return np.ascontiguousarray(np.stack([mono_left, right], axis=1), dtype=np.float32)


def main():
    rng = np.random.default_rng(0)
    noise = rng.uniform(-1, 1, (FRAMES, 2)).astype(np.float32)
    # Music-like: noise under a level that jumps every 100 ms between -60 and 0 dBFS, so the
    # detectors cross their thresholds in both directions.
    steps = np.repeat(10 ** (rng.uniform(-60, 0, FRAMES // 4800 + 1) / 20), 4800)[:FRAMES]
    music = (noise * steps[:, None].astype(np.float32)).astype(np.float32)
    t = np.arange(FRAMES, dtype=np.float64) / SR
    sibilant = stereo(np.sin(2 * np.pi * 9000 * t).astype(np.float32),
                      np.sin(2 * np.pi * 7000 * t).astype(np.float32))
    low_tone = stereo((0.5 * np.sin(2 * np.pi * 220 * t)).astype(np.float32))

    cases = [
        ("compressor", "loud noise: active", noise),
        ("compressor", "noise at -30 dBFS: idle", noise * np.float32(0.03)),
        ("compressor", "music-like", music),
        ("upward_compression", "noise at -60 dBFS: active", noise * np.float32(0.001)),
        ("upward_compression", "loud noise: idle", noise),
        ("limiter", "loud noise x4", noise * np.float32(4)),
        ("limiter", "music-like", music),
        ("expander", "noise at -50 dBFS: active", noise * np.float32(0.003)),
        ("expander", "loud noise: idle", noise),
        ("noise_gate", "music-like", music),
        ("deesser", "9/7 kHz sines: active", sibilant),
        ("deesser", "220 Hz sine: idle", low_tone),
        ("deesser", "music-like", music),
        ("transient_shaper", "music-like", music),
    ]

    copy = best_time(lambda: np.copy(noise), repeats=5)
    row("numpy.copy", copy, [])
    # The de-esser's detector: a second-order Butterworth high-pass (Q = 1/sqrt 2) at 6500 Hz.
    sos = scipy.signal.butter(2, 6500, "highpass", fs=SR, output="sos").astype(np.float32)
    lfilter = best_time(lambda: scipy.signal.sosfilt(sos, sibilant, axis=0))
    row("scipy.signal.sosfilt (6500 Hz high-pass)", lfilter, [("numpy.copy", copy)])

    for type_name, label, x in cases:
        for workers in (1, 2):
            spec = {"type": type_name}
            t_run = best_time(lambda: _kemra_core.process_pipeline(x, SR, [spec], workers=workers))
            baselines = [("numpy.copy", copy)]
            if type_name == "deesser":
                baselines.append(("sosfilt", lfilter))
            row(f"{type_name} w={workers} ({label})", t_run, baselines)


if __name__ == "__main__":
    main()
