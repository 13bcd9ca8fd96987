# SPDX-License-Identifier: BSD-3-Clause
"""`kemra process` against SoX on whole files, side by side in one run.

Generates 10 minutes of stereo 48 kHz music-like material as 16-bit WAV, 24-bit WAV and 24-bit
FLAC, and runs each through a simple chain (high-pass 80 Hz, gain -3 dB) and a heavy one (five
filters, a compressor and the gain) with `kemra process` and with `sox`, writing WAV (the input's
sample format) and 24-bit FLAC. Every row prints the median wall time and the median CPU time (the
child's, all threads) of each, and the ratio ours / SoX (below 1 means we are faster); the runs
alternate, so load from other processes falls on both alike. A last row times a 1-second file,
where start-up is what counts.

    python bench/bench_files.py [--minutes 10] [--runs 3] [--keep DIR] [--only wav24] [--python PY]

`--python` times the `kemra` of another environment (another build, to compare before and after).

SoX comes from the system (`apt-get install sox libsox-fmt-all`); without it only our figures are
printed. Nothing here is asserted: the figures are for reading.
"""

from __future__ import annotations

import argparse
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile

SR = 48000

# The same work in both programs' words: the filters are second-order sections at Q 0.707 (SoX's
# defaults for these), the compressor a 3:1 hard knee at -20 dB.
CHAINS = {
    "simple": (["highpass frequency_hz=80", "gain db=-3"],
               ["highpass", "80", "gain", "-3"]),
    "heavy": (["highpass frequency_hz=80", "low_shelf frequency_hz=100 gain_db=3",
               "peak_eq frequency_hz=1000 q=1 gain_db=-2", "high_shelf frequency_hz=8000 gain_db=-2",
               "lowpass frequency_hz=16000", "compressor threshold_db=-20 ratio=3 attack_ms=5 release_ms=100",
               "gain db=-3"],
              ["highpass", "80", "bass", "3", "100", "equalizer", "1000", "1q", "-2", "treble", "-2", "8000",
               "lowpass", "16000", "compand", "0.005,0.1", "-90,-90,-20,-20,0,-13.33", "0", "gain", "-3"]),
}

INPUTS = {  # name: (extension, sample format)
    "wav16": ("wav", "PCM_16"),
    "wav24": ("wav", "PCM_24"),
    "flac24": ("flac", "PCM_24"),
}


def write_input(path: Path, subtype: str, seconds: float) -> None:
    """Tones and noise at about -14 dBFS RMS with peaks near -1 dBFS, written a minute at a time."""
    rng = np.random.default_rng(7)
    block = SR * 60
    with soundfile.SoundFile(path, "w", SR, 2, subtype) as f:
        done, total = 0, int(seconds * SR)
        while done < total:
            n = min(block, total - done)
            t = (done + np.arange(n))[:, None] / SR
            tone = 0.25 * np.sin(2 * np.pi * 110 * t) + 0.12 * np.sin(2 * np.pi * 1760 * t + np.array([0.0, 0.5]))
            swell = 0.5 + 0.45 * np.sin(2 * np.pi * 0.1 * t)
            f.write((swell * tone + 0.05 * rng.standard_normal((n, 2))).astype(np.float32))
            done += n


def timed(argv: list[str]) -> tuple[float, float]:
    """Runs a child to completion: its wall time and CPU time (user + system, all its threads)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise SystemExit(f"failed ({done.returncode}): {' '.join(argv)}\n{done.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def medians(commands: list[list[str]], runs: int) -> list[tuple[float, float]]:
    """Median wall and CPU seconds of each command, the commands run in turn `runs` times after a
    warm-up round (which puts the input in the page cache)."""
    for argv in commands:
        timed(argv)
    samples: list[list[tuple[float, float]]] = [[] for _ in commands]
    for _ in range(runs):
        for i, argv in enumerate(commands):
            samples[i].append(timed(argv))
    return [(statistics.median(w for w, _ in s), statistics.median(c for _, c in s)) for s in samples]


def kemra_command(python: str, source: Path, target: Path, effects: list[str]) -> list[str]:
    return [python, "-m", "kemra", "process", str(source), str(target),
            *[a for e in effects for a in ("--effect", e)]]


def sox_command(sox: str, source: Path, target: Path, effects: list[str]) -> list[str]:
    # SoX writes the input's sample format to WAV; FLAC is asked for at 24 bits like ours.
    bits = ["-b", "24"] if target.suffix == ".flac" else []
    return [sox, str(source), *bits, str(target), *effects]


# The targets held to: the wall-time ratio to SoX for 24-bit WAV through the simple chain (to
# WAV at most 1.0; to FLAC no worse than the 0.59 measured before the file layer's speed work),
# and seconds of wall time for a 1-second file and for `kemra --help`.
RATIO_GOALS = {"wav24 -> wav, simple": 1.0, "wav24 -> flac, simple": 0.59}
SECONDS_GOALS = {"1-second wav24 -> wav, simple": 0.25, "kemra --help": 0.12}


def _verdict(value: float, goal: float | None, unit: str) -> str:
    if goal is None:
        return ""
    return f"   goal <= {goal:g}{unit}: {'met' if value <= goal else 'MISSED'}"


def row(label: str, mine: tuple[float, float], theirs: tuple[float, float] | None) -> None:
    (mw, mc) = mine
    if theirs is None:
        print(f"{label:<30}{mw:9.3f} {mc:9.3f}{_verdict(mw, SECONDS_GOALS.get(label), ' s')}")
    else:
        (pw, pc) = theirs
        verdict = _verdict(mw / pw, RATIO_GOALS.get(label), "") or _verdict(mw, SECONDS_GOALS.get(label), " s")
        print(f"{label:<30}{mw:9.3f} {mc:9.3f}   {pw:9.3f} {pc:9.3f}   {mw / pw:6.2f} {mc / pc:6.2f}{verdict}")
    sys.stdout.flush()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=10.0, help="length of the long inputs (default 10)")
    parser.add_argument("--runs", type=int, default=3, help="timed runs of each command (default 3)")
    parser.add_argument("--keep", type=Path, help="folder for the generated files (default: a temporary one)")
    parser.add_argument("--python", default=sys.executable, help="the Python whose kemra is timed (default: this one)")
    parser.add_argument("--only", nargs="+", choices=[*INPUTS, "short"], help="inputs to time (default: all)")
    args = parser.parse_args()
    sox = shutil.which("sox")
    if sox is None:
        print("sox is not installed: only our figures are printed (apt-get install sox libsox-fmt-all)")
    chosen = args.only or [*INPUTS, "short"]
    with tempfile.TemporaryDirectory(dir=args.keep) as tmp:
        folder = Path(tmp)
        print(f"{args.minutes:g}-minute stereo 48 kHz inputs; median of {args.runs} runs; seconds")
        print(f"{'input -> output, chain':<30}{'ours wall':>9} {'ours CPU':>9}   {'SoX wall':>9} {'SoX CPU':>9}"
              f"   {'wall ÷':>6} {'CPU ÷':>6}")
        for name, (ext, subtype) in INPUTS.items():
            if name not in chosen:
                continue
            source = folder / f"{name}.{ext}"
            write_input(source, subtype, args.minutes * 60)
            for out_ext in ("wav", "flac"):
                for chain, (ours, theirs) in CHAINS.items():
                    target, peer_target = folder / f"ours.{out_ext}", folder / f"sox.{out_ext}"
                    commands = [kemra_command(args.python, source, target, ours)]
                    if sox is not None:
                        commands.append(sox_command(sox, source, peer_target, theirs))
                    figures = medians(commands, args.runs)
                    row(f"{name} -> {out_ext}, {chain}", figures[0], figures[1] if sox is not None else None)
                    for path in (target, peer_target):
                        path.unlink(missing_ok=True)
            source.unlink()
        if "short" in chosen:
            source = folder / "short.wav"
            write_input(source, "PCM_24", 1.0)
            ours, theirs = CHAINS["simple"]
            commands = [kemra_command(args.python, source, folder / "ours.wav", ours)]
            if sox is not None:
                commands.append(sox_command(sox, source, folder / "sox.wav", theirs))
            figures = medians(commands, max(args.runs, 7))
            row("1-second wav24 -> wav, simple", figures[0], figures[1] if sox is not None else None)
            row("kemra --help", medians([[args.python, "-m", "kemra", "--help"]], max(args.runs, 7))[0], None)


if __name__ == "__main__":
    main()
