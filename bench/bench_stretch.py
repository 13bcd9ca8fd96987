# SPDX-License-Identifier: BSD-3-Clause
"""CPU time of a pitch shift (+3 semitones) and a tempo change (1.25 times as fast) of 60 s of
stereo at 48 kHz: `kemra.stretch` (python-stretch on kemra's fixed segment schedule) against one
call of python-stretch over the whole signal (what the schedule costs) and audiomentations'
PitchShift and TimeStretch (both of their methods: Signalsmith Stretch, and librosa's phase
vocoder when librosa is installed). Best CPU time (this process, all threads) of interleaved
runs; the ratio is each against kemra.

    python bench/bench_stretch.py [--seconds 60] [--runs 3]
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import time
from collections.abc import Callable

import numpy as np

import kemra

RATE = 48000
SEMITONES = 3.0
TEMPO = 1.25


def music(seconds: float) -> np.ndarray:
    """Chords of decaying partials over a little noise: something a stretcher has to work at."""
    frames = round(seconds * RATE)
    rng = np.random.default_rng(0)
    t = np.arange(frames) / RATE
    out = 0.01 * rng.standard_normal((frames, 2))
    for start in np.arange(0.0, seconds, 0.5):
        notes = 110 * 2 ** (rng.integers(0, 36, 3) / 12)
        on = t >= start
        decay = np.where(on, np.exp(-(t - start) * 3.0), 0.0)
        for k, f in enumerate(notes):
            out[:, k % 2] += 0.1 * decay * np.sin(2 * np.pi * f * t)
    return out.astype(np.float32)


def one_call(x: np.ndarray, semitones: float, tempo: float) -> np.ndarray:
    from python_stretch import Signalsmith

    stretcher = Signalsmith.Stretch(0)
    stretcher.preset(x.shape[1], float(RATE))
    stretcher.setTransposeSemitones(semitones)
    stretcher.timeFactor = tempo
    return np.asarray(stretcher.process(np.ascontiguousarray(x.T))).T


def cpu_times(fns: dict[str, Callable[[], object]], runs: int) -> dict[str, float]:
    best = dict.fromkeys(fns, float("inf"))
    for _ in range(runs):
        for name, fn in fns.items():
            start = time.process_time()
            fn()
            best[name] = min(best[name], time.process_time() - start)
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    x = music(args.seconds)
    planar = np.ascontiguousarray(x.T)  # audiomentations takes (channels, frames)
    methods = ["signalsmith_stretch"] + (["librosa_phase_vocoder"] if importlib.util.find_spec("librosa") else [])
    have_peer = importlib.util.find_spec("audiomentations") is not None
    for task, semitones, tempo in (("pitch +3 semitones", SEMITONES, 1.0), ("tempo x1.25", 0.0, TEMPO)):
        fns: dict[str, Callable[[], object]] = {
            "kemra.stretch": lambda s=semitones, r=tempo: kemra.stretch(x, RATE, semitones=s, tempo=r),
            "python-stretch, one call": lambda s=semitones, r=tempo: one_call(x, s, r),
        }
        if have_peer:
            from audiomentations import PitchShift, TimeStretch

            for method in methods:
                if tempo == 1.0:
                    peer = PitchShift(min_semitones=semitones, max_semitones=semitones, method=method, p=1.0)
                else:
                    peer = TimeStretch(min_rate=tempo, max_rate=tempo, leave_length_unchanged=False, method=method,
                                       p=1.0)
                fns[f"audiomentations ({method})"] = lambda peer=peer: peer(planar, RATE)
        times = cpu_times(fns, args.runs)
        print(f"{task}, {args.seconds:g} s stereo at {RATE} Hz: best CPU seconds of {args.runs}")
        ours = times["kemra.stretch"]
        for name, seconds in times.items():
            print(f"  {name:42s} {seconds:7.2f} s  {seconds / ours:5.2f} x kemra")
    if not have_peer:
        print("audiomentations is not installed: no peer to compare with", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
