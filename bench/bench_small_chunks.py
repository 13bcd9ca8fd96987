# SPDX-License-Identifier: BSD-3-Clause
"""Small buffers: what one call costs, and streaming in chunks against pedalboard.

Prints, from one run:
- the fixed cost of a call: `Chain.process` (with `out=`) and `process_pipeline` of 64 frames
  through an empty chain, from the main thread and from another thread (medians of processor
  time per call, and wall time);
- 10 s of stereo streamed through highpass + compressor + gain in chunks of 32 to 65,536 frames,
  `kemra.Chain.process(chunk, out=...)` against a pedalboard chain called with `reset=False`
  (processor time, median of several passes, and the ratio ours / theirs).

Usage: python bench/bench_small_chunks.py [--quick]
"""

from __future__ import annotations

import statistics
import sys
import threading
import time

import numpy as np

import kemra
from _kemra_core import process_pipeline

SR = 48000
CHANNELS = 2
SECONDS = 10
CHUNKS = (32, 64, 128, 256, 512, 1024, 4096, 65536)

# The targets these figures are held to: CPU microseconds per call, and ratios to pedalboard.
CALL_GOALS_US = {"Chain.process(out=), main thread": 5.0, "process_pipeline, main thread": 20.0}
RATIO_GOALS = {32: 1.5, 128: 1.2, 512: 1.0}

CHAIN = [
    {"type": "highpass", "frequency_hz": 80.0},
    {"type": "compressor", "threshold_db": -18.0, "ratio": 4.0, "attack_ms": 10.0, "release_ms": 80.0},
    {"type": "gain", "db": -3.0},
]


def _per_call(fn, calls: int, passes: int) -> tuple[float, float]:
    """Median over `passes` of (processor seconds per call, wall seconds per call)."""
    cpu, wall = [], []
    for _ in range(passes):
        c0, w0 = time.thread_time(), time.perf_counter()
        for _ in range(calls):
            fn()
        cpu.append((time.thread_time() - c0) / calls)
        wall.append((time.perf_counter() - w0) / calls)
    return statistics.median(cpu), statistics.median(wall)


def _in_thread(fn):
    box = []
    worker = threading.Thread(target=lambda: box.append(fn()))
    worker.start()
    worker.join()
    return box[0]


def fixed_costs(quick: bool) -> None:
    calls, passes = (500, 5) if quick else (2000, 9)
    chunk = np.zeros((64, CHANNELS), np.float32)
    out = np.empty_like(chunk)
    chain = kemra.Chain([], SR, CHANNELS)

    def stream_call():
        chain.process(chunk, out=out)

    def pipeline_call():
        process_pipeline(chunk, SR, [])

    print("fixed cost of a 64-frame call through an empty chain (median per call)")
    print(f"{'call':<42}{'CPU us':>10}{'wall us':>10}  goal")
    for name, fn in (("Chain.process(out=), main thread", stream_call),
                     ("process_pipeline, main thread", pipeline_call)):
        cpu, wall = _per_call(fn, calls, passes)
        goal = CALL_GOALS_US[name]
        print(f"{name:<42}{cpu * 1e6:>10.2f}{wall * 1e6:>10.2f}  <= {goal:g} us CPU: "
              f"{'met' if cpu * 1e6 <= goal else 'MISSED'}")
    for name, fn in (("Chain.process(out=), other thread", stream_call),
                     ("process_pipeline, other thread", pipeline_call)):
        cpu, wall = _in_thread(lambda fn=fn: _per_call(fn, calls, passes))
        print(f"{name:<42}{cpu * 1e6:>10.2f}{wall * 1e6:>10.2f}")


def _pedalboard_chain():
    import pedalboard

    return pedalboard.Pedalboard([
        pedalboard.HighpassFilter(cutoff_frequency_hz=80.0),
        pedalboard.Compressor(threshold_db=-18.0, ratio=4.0, attack_ms=10.0, release_ms=80.0),
        pedalboard.Gain(gain_db=-3.0),
    ])


def streaming(quick: bool) -> None:
    rng = np.random.default_rng(7)
    signal = (0.3 * rng.standard_normal((SR * SECONDS, CHANNELS))).astype(np.float32)
    # pedalboard takes (channels, frames); each side gets its own layout, made once.
    planar = np.ascontiguousarray(signal.T)
    passes = 3 if quick else 7
    try:
        board = _pedalboard_chain()
    except ImportError:
        board = None
        print("pedalboard is not installed (pip install pedalboard): ours only")
    print(f"\n{SECONDS} s of stereo through highpass + compressor + gain, streamed in chunks "
          f"(processor time, median of {passes})")
    print(f"{'frames':>8}{'ours ms':>10}{'pedalboard ms':>15}{'ratio':>8}  goal")
    for frames in CHUNKS:
        pieces = [signal[s:s + frames] for s in range(0, len(signal), frames)]
        planar_pieces = [planar[:, s:s + frames] for s in range(0, len(signal), frames)]
        out = np.empty((frames, CHANNELS), np.float32)
        chain = kemra.Chain(CHAIN, SR, CHANNELS)

        def ours():
            chain.reset()
            for piece in pieces:
                chain.process(piece, out=out)

        ours_s = statistics.median(_cpu(ours) for _ in range(passes))
        if board is None:
            print(f"{frames:>8}{ours_s * 1e3:>10.1f}")
            continue

        def theirs():
            board.reset()
            for piece in planar_pieces:
                board(piece, SR, reset=False)

        theirs_s = statistics.median(_cpu(theirs) for _ in range(passes))
        ratio = ours_s / theirs_s
        goal = RATIO_GOALS.get(frames)
        verdict = "" if goal is None else f"  <= {goal:g}: {'met' if ratio <= goal else 'MISSED'}"
        print(f"{frames:>8}{ours_s * 1e3:>10.1f}{theirs_s * 1e3:>15.1f}{ratio:>8.2f}{verdict}")


def _cpu(fn) -> float:
    start = time.process_time()
    fn()
    return time.process_time() - start


def main() -> None:
    quick = "--quick" in sys.argv[1:]
    fixed_costs(quick)
    streaming(quick)


if __name__ == "__main__":
    main()
