# SPDX-License-Identifier: BSD-3-Clause
"""Kemra against its peers, side by side in one run.

Every row times our call and the peer's equivalent in round-robin (ours, peer, ours, peer, ...)
on the same 60 s of stereo at 48 kHz float32, and prints the median wall time and median CPU time
(all threads) of each, and the ratio ours / peer (below 1 means we are faster). Peers: NumPy,
scipy.signal and pedalboard (a general effects library); the last two are optional (`pip install
.[bench]`) and their rows are skipped when missing. A second table compares workers=2 with
workers=1 for every type, and the full chain of all types.

Each row is set against the ratio docs/speed.md records for it (the table after the line
`<!-- bench_peers ratios -->`: the row's label as printed here in the first column, the CPU-time
ratio in the last, a range counting by its worse end) and flagged SLIPPED when its CPU-time ratio
is more than 15 % worse than that; a summary of the flagged rows ends the table. docs/speed.md stays
the one place the ratios are written down: update its table when a change moves them for good.

    python bench/bench_peers.py [--peers-only]   (--peers-only: without the workers table)
"""

from __future__ import annotations

import re
import statistics
import sys
import time
from pathlib import Path

import numpy as np

import _kemra_core
from kemra.chains.reference import EFFECTS
from timing import SECONDS, SR

ROUNDS = 6
DOCS = Path(__file__).resolve().parent.parent / "docs" / "speed.md"
MARKER = "<!-- bench_peers ratios -->"
SLIP = 0.15  # a CPU-time ratio this much worse than the recorded one is flagged

try:
    import scipy.signal as sps
except ImportError:  # optional peer
    sps = None
try:
    import pedalboard as pb
except ImportError:  # optional peer
    pb = None


def measure(fns, rounds=ROUNDS):
    """Round-robin timing of several callables: per callable, the median wall and CPU seconds."""
    walls = [[] for _ in fns]
    cpus = [[] for _ in fns]
    for fn in fns:  # warm-up: first-touch page faults and lazy imports stay out of the figures
        fn()
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            w, c = time.perf_counter(), time.process_time()
            fn()
            cpus[i].append(time.process_time() - c)
            walls[i].append(time.perf_counter() - w)
    return [(statistics.median(w), statistics.median(c)) for w, c in zip(walls, cpus)]


def ours(x, specs, workers=1):
    return lambda: _kemra_core.process_pipeline(x, SR, specs, workers=workers)


def recorded_ratios(text):
    """{row label: recorded CPU-time ratio} from the table after MARKER in docs/speed.md; a range
    ("0.54-0.59", with an en dash or a hyphen) gives its worse (higher) end."""
    lines = text.splitlines()
    if MARKER not in lines:
        return {}
    table = []
    for line in lines[lines.index(MARKER) + 1:]:
        if line.startswith("|"):
            table.append(line)
        elif table or line.strip():
            break
    ratios = {}
    for line in table[2:]:  # after the header and its rule
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        numbers = re.findall(r"\d+(?:\.\d+)?", cells[-1])
        if numbers:
            ratios[cells[0].strip("`")] = max(float(n) for n in numbers)
    return ratios


def verdict(label, ratio, recorded):
    """The note printed after a row, and whether its ratio slipped."""
    if label not in recorded:
        return "no ratio recorded in docs/speed.md", False
    was = recorded[label]
    change = ratio / was - 1
    if change > SLIP:
        return f"SLIPPED: recorded {was:.2f}, {change:+.0%}", True
    return f"recorded {was:.2f} ({change:+.0%})", False


def print_row(label, peer_label, mine, theirs, note=""):
    (mw, mc), (pw, pc) = mine, theirs
    print(f"{label:<34}{mw * 1e3:9.2f} {mc * 1e3:9.2f}   {peer_label:<30}{pw * 1e3:9.2f} {pc * 1e3:9.2f}"
          f"   {mc / pc:6.2f} {mw / pw:6.2f}   {note}")
    sys.stdout.flush()


def peer_rows(x):
    """(label, our callable, peer label, peer callable) for every pairing with an installed peer."""
    planar = np.ascontiguousarray(x.T)  # pedalboard's preferred (channels, frames) layout
    g = np.float32(10 ** (-6 / 20))
    rows = [
        ("empty chain", ours(x, []), "numpy.copy", lambda: np.copy(x)),
        ("gain -6 dB", ours(x, [{"type": "gain", "db": -6}]), "numpy x * g", lambda: x * g),
        ("clip 0.5", ours(x, [{"type": "clip", "threshold": 0.5}]), "numpy.clip", lambda: np.clip(x, -0.5, 0.5)),
    ]
    if sps is not None:
        sos = sps.butter(2, 8000, fs=SR, output="sos").astype(np.float32)
        rows.append(("lowpass, 1 section", ours(x, [{"type": "lowpass"}]), "scipy.signal.sosfilt",
                     lambda: sps.sosfilt(sos, x, axis=0)))
    if pb is not None:
        def board(*plugins):
            chain = pb.Pedalboard(list(plugins))
            return lambda: chain(planar, SR)

        modulated = {  # pedalboard's chorus set up like ours: centre delay, depth as a share of it
            "chorus": (18.0, 7.5, 0.9, 0.35, 0.12),
            "flanger": (2.5, 1.8, 0.25, 0.45, 0.35),
            "vibrato": (5.5, 3.5, 5.0, 1.0, 0.0),
        }
        rows += [
            ("compressor -20 dB 4:1", ours(x, [{"type": "compressor", "threshold_db": -20, "ratio": 4}]),
             "pedalboard Compressor", board(pb.Compressor(threshold_db=-20, ratio=4))),
            ("limiter", ours(x, [{"type": "limiter"}]), "pedalboard Limiter", board(pb.Limiter())),
            ("delay 250 ms", ours(x, [{"type": "delay", "delay_ms": 250}]), "pedalboard Delay",
             board(pb.Delay(delay_seconds=0.25))),
        ]
        for workers in (1, 2):
            for name, (delay, depth, rate, mix, feedback) in modulated.items():
                rows.append((name if workers == 1 else f"{name}, workers=2", ours(x, [{"type": name}], workers),
                             "pedalboard Chorus",
                             board(pb.Chorus(rate_hz=rate, depth=depth / (2 * delay), centre_delay_ms=delay,
                                             feedback=feedback, mix=mix))))
        rows.append(("phaser, 6 stages", ours(x, [{"type": "phaser", "stages": 6}]), "pedalboard Phaser",
                     board(pb.Phaser())))
        shared = [
            ({"type": "gain", "db": -3}, pb.Gain(gain_db=-3)),
            ({"type": "highpass", "frequency_hz": 40}, pb.HighpassFilter(cutoff_frequency_hz=40)),
            ({"type": "lowpass", "frequency_hz": 16000}, pb.LowpassFilter(cutoff_frequency_hz=16000)),
            ({"type": "peak_eq", "gain_db": 2}, pb.PeakFilter(gain_db=2)),
            ({"type": "low_shelf", "gain_db": 1}, pb.LowShelfFilter(gain_db=1)),
            ({"type": "high_shelf", "gain_db": -1}, pb.HighShelfFilter(gain_db=-1)),
            ({"type": "noise_gate"}, pb.NoiseGate(threshold_db=-45)),
            ({"type": "compressor"}, pb.Compressor(threshold_db=-18, ratio=4)),
            ({"type": "distortion"}, pb.Distortion()),
            ({"type": "chorus"}, pb.Chorus()),
            ({"type": "flanger"}, pb.Chorus(centre_delay_ms=2.5, feedback=0.35)),
            ({"type": "vibrato"}, pb.Chorus(rate_hz=5, centre_delay_ms=5.5, mix=1.0)),
            ({"type": "phaser"}, pb.Phaser()),
            ({"type": "delay"}, pb.Delay(delay_seconds=0.15, feedback=0.35, mix=0.2)),
            ({"type": "limiter"}, pb.Limiter()),
            ({"type": "clip"}, pb.Clipping(threshold_db=-0.2)),
        ]
        rows.append((f"the {len(shared)} shared types, chained", ours(x, [s for s, _ in shared]),
                     "pedalboard, same chain", board(*[p for _, p in shared])))
    return rows


def main(argv):
    x = np.random.default_rng(0).uniform(-0.5, 0.5, (SR * SECONDS, 2)).astype(np.float32)
    recorded = recorded_ratios(DOCS.read_text()) if DOCS.exists() else {}
    if not recorded:
        print(f"(no recorded ratios found in {DOCS} after {MARKER}: nothing to compare with)")
    print(f"{SECONDS} s stereo at {SR} Hz float32; medians of {ROUNDS} round-robin runs, in ms; "
          f"flagged when the CPU ratio is more than {SLIP:.0%} worse than docs/speed.md records")
    print(f"{'ours':<34}{'wall':>9} {'cpu':>9}   {'peer':<30}{'wall':>9} {'cpu':>9}   {'cpu x':>6} {'wall x':>6}")
    slipped = []
    for label, mine, peer_label, theirs in peer_rows(x):
        a, b = measure([mine, theirs])
        note, slip = verdict(label, a[1] / b[1], recorded)
        print_row(label, peer_label, a, b, note)
        if slip:
            slipped.append(f"{label}: {note}")
    print(f"\n{len(slipped)} ratio(s) slipped more than {SLIP:.0%}" + "".join(f"\n  {s}" for s in slipped))
    if "--peers-only" in argv:
        return

    print("\nworkers=2 against workers=1 (wall time; below 1 means two workers are faster). 'cores' is the"
          "\nCPU time of the two-worker call over its wall time: how much of a second core it got on this machine.")
    all_types = [{"type": name} for name in EFFECTS]
    one, two = measure([ours(x, all_types, 1), ours(x, all_types, 2)], rounds=3)
    print(f"{'all types chained':<22} w1 {one[0] * 1e3:8.1f} ms ({SECONDS / one[0]:5.1f}x real time)   "
          f"w2 {two[0] * 1e3:8.1f} ms ({SECONDS / two[0]:5.1f}x real time)   speed-up {one[0] / two[0]:5.2f}"
          f"   cores {two[1] / two[0]:4.2f}")
    for name in EFFECTS:
        one, two = measure([ours(x, [{"type": name}], 1), ours(x, [{"type": name}], 2)], rounds=3)
        print(f"{name:<22} w1 {one[0] * 1e3:8.2f} ms   w2 {two[0] * 1e3:8.2f} ms   ratio {two[0] / one[0]:5.2f}"
              f"   cores {two[1] / two[0]:4.2f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1:])
