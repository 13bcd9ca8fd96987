# SPDX-License-Identifier: BSD-3-Clause
"""The reverb against its goals: speed against pedalboard's Reverb, the decay per octave band,
the echo density and the stereo decorrelation of the tail, and no DC build-up.

- Speed: 60 s of stereo noise at 48 kHz through `reverb` (defaults, one worker) and through
  pedalboard's Reverb (defaults); CPU time of the calling thread, median of several passes, the
  passes interleaved so that load from other processes falls on both alike. Goal: ours at most
  0.5 x theirs.
- Decay: T30 (from the Schroeder energy decay curve of the octave-band impulse response, measured
  from the core's wet output) for settings from 0.2 s to 10 s, including mixed low/mid/high
  decays. Goal: within 5 % of decay_s in the 500 Hz, 1 kHz and 2 kHz bands, within 10 % of
  low_decay_s at 125 Hz and of high_decay_s at 8 kHz.
- Echo density: kurtosis of the decay-normalised tail from 100 ms on, goal 3 +- 0.5.
- Decorrelation: interaural cross-correlation of the tail at width 1, goal at most 0.3.
- DC: a distortion-like signal with a DC offset (0.3 + tanh of a loud tone) for 20 s: the wet
  output's mean over the last 5 s, goal below 1e-3 of the input's offset.

Prints each goal as met or MISSED; the exit status is 1 when one is missed.
Usage: python bench/bench_reverb.py [--quick]
"""

from __future__ import annotations

import statistics
import sys
import time
from pathlib import Path

import numpy as np

import _kemra_core

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from room_measures import iacc, t30, tail_kurtosis  # noqa: E402
from timing import SECONDS, SR  # noqa: E402

SPEED_GOAL = 0.5
# (decay_s, low_decay_s, high_decay_s)
DECAYS = [(0.2, 0.2, 0.2), (1.0, 1.0, 1.0), (10.0, 10.0, 10.0), (1.5, 1.8, 0.9), (2.0, 3.0, 1.0),
          (0.4, 0.6, 0.25), (2.0, 1.5, 3.0), (6.0, 8.0, 3.0)]
MID_BANDS = (500, 1000, 2000)


def impulse_response(spec: dict, seconds: float, channels: int = 2) -> np.ndarray:
    x = np.zeros((int(seconds * SR), channels), np.float32)
    x[0] = 1.0
    return _kemra_core.process_pipeline(x, SR, [{"type": "reverb", "mix": 1.0, "predelay_ms": 0.0, **spec}])


def cpu_time(fn) -> float:
    start = time.thread_time()
    fn()
    return time.thread_time() - start


def verdict(ok: bool) -> str:
    return "met" if ok else "MISSED"


def main() -> int:
    quick = "--quick" in sys.argv
    missed = 0
    from pedalboard import Reverb

    rng = np.random.default_rng(0)
    seconds = 10 if quick else SECONDS
    x = rng.uniform(-0.5, 0.5, size=(SR * seconds, 2)).astype(np.float32)
    planar = np.ascontiguousarray(x.T)
    peer = Reverb()
    ours_times, peer_times = [], []
    for _ in range(3 if quick else 7):
        ours_times.append(cpu_time(lambda: _kemra_core.process_pipeline(x, SR, [{"type": "reverb"}])))
        peer_times.append(cpu_time(lambda: peer.process(planar, SR)))
    ours, theirs = statistics.median(ours_times), statistics.median(peer_times)
    ratio = ours / theirs
    missed += ratio > SPEED_GOAL
    print(f"reverb, {seconds} s stereo at {SR} Hz, CPU time (median): ours {ours * 1e3:.1f} ms, "
          f"pedalboard Reverb {theirs * 1e3:.1f} ms, ratio {ratio:.3f} (goal <= {SPEED_GOAL}): "
          f"{verdict(ratio <= SPEED_GOAL)}")

    print("\nT30 per octave band from the impulse response (error against the set decay)")
    print(f"{'decay/low/high (s)':<20}{'125 Hz':>16}{'500 Hz':>16}{'1 kHz':>16}{'2 kHz':>16}{'8 kHz':>16}  goal")
    for mid, low, high in DECAYS:
        h = impulse_response({"decay_s": mid, "low_decay_s": low, "high_decay_s": high},
                             1.3 * max(mid, low, high) + 0.3)[:, 0]
        cells, ok = [], True
        for band, target, tolerance in [(125, low, 0.10), *[(b, mid, 0.05) for b in MID_BANDS], (8000, high, 0.10)]:
            measured = t30(h, SR, band)
            error = measured / target - 1
            ok &= abs(error) <= tolerance
            cells.append(f"{measured:7.3f} ({error * 100:+5.1f}%)")
        missed += not ok
        print(f"{f'{mid:g}/{low:g}/{high:g}':<20}" + "".join(f"{c:>16}" for c in cells) + f"  {verdict(ok)}")

    print("\nEcho density and decorrelation of the tail (width 1)")
    for mid, low, high in DECAYS:
        if mid < 0.5:
            continue  # below 0.5 s the tail after 100 ms is too short to judge
        h = impulse_response({"decay_s": mid, "low_decay_s": low, "high_decay_s": high}, min(2.0, mid) + 0.2)
        kurt = [tail_kurtosis(h[:, c], SR) for c in (0, 1)]
        corr = iacc(h[:, 0], h[:, 1], SR)
        ok_k = all(abs(k - 3) <= 0.5 for k in kurt)
        ok_c = corr <= 0.3
        missed += (not ok_k) + (not ok_c)
        print(f"{f'{mid:g}/{low:g}/{high:g}':<20} kurtosis {kurt[0]:.2f} / {kurt[1]:.2f} (goal 3 +- 0.5): "
              f"{verdict(ok_k)}; IACC {corr:.3f} (goal <= 0.3): {verdict(ok_c)}")

    t = np.arange(20 * SR) / SR
    offset = 0.3
    driven = (offset + np.tanh(4 * np.sin(2 * np.pi * 110 * t))).astype(np.float32)
    wet = _kemra_core.process_pipeline(np.repeat(driven[:, None], 2, axis=1), SR,
                                       [{"type": "reverb", "mix": 1.0, "decay_s": 10.0, "low_decay_s": 10.0}])
    drift = float(np.abs(wet[-5 * SR:].astype(np.float64).mean(axis=0)).max())
    ok = drift <= 1e-3 * offset
    missed += not ok
    print(f"\nDC: input offset {offset}, wet mean over the last 5 s of 20 s (decay 10 s): {drift:.2e} "
          f"(goal <= {1e-3 * offset:.1e}): {verdict(ok)}")
    print("\nall goals met" if missed == 0 else f"\n{missed} goal(s) MISSED")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
