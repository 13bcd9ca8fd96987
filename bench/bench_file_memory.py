# SPDX-License-Identifier: BSD-3-Clause
"""Peak resident memory of `kemra process` on long files, against reading the file whole.

Writes a stereo 48 kHz 24-bit WAV of each length asked for (default 5 minutes; the figures in
docs/command-line.md come from `--minutes 30 180`), runs `kemra process` over it through a five-effect
chain in a child process and prints the child's peak resident size, its real-time factor, and
the peak of a child that only reads the same file whole into memory (what processing the file in
one piece needs at the least).

    python bench/bench_file_memory.py --minutes 30 180 [--keep DIR]
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import soundfile

SR = 48000
CHAIN = ["highpass frequency_hz=40", "compressor threshold_db=-20 ratio=3", "chorus", "delay", "limiter"]


def write_long(path: Path, minutes: float) -> None:
    rng = np.random.default_rng(1)
    block = SR * 60
    with soundfile.SoundFile(path, "w", SR, 2, "PCM_24") as f:
        remaining = int(minutes * 60 * SR)
        while remaining:
            n = min(block, remaining)
            t = np.arange(n)[:, None] / SR
            f.write((0.3 * np.sin(2 * np.pi * 220 * t) + 0.05 * rng.standard_normal((n, 2))).astype(np.float32))
            remaining -= n


def peak_mb_of(argv: list[str]) -> tuple[float, float]:
    """Runs a child to completion; returns its peak resident size in MB and its wall time."""
    script = ("import resource, subprocess, sys, time; s = time.perf_counter(); "
              "r = subprocess.run(sys.argv[1:]); w = time.perf_counter() - s; "
              "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, w, r.returncode)")
    done = subprocess.run([sys.executable, "-c", script, *argv], capture_output=True, text=True, check=True)
    kb, wall, code = done.stdout.split()
    if code != "0":
        raise SystemExit(f"child failed ({code}): {argv}")
    return int(kb) / 1024, float(wall)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, nargs="+", default=[5.0])
    parser.add_argument("--keep", type=Path, help="folder for the generated files (default: a temporary one)")
    args = parser.parse_args()
    kemra = str(Path(sys.executable).with_name("kemra"))
    with tempfile.TemporaryDirectory(dir=args.keep) as tmp:
        for minutes in args.minutes:
            source, target = Path(tmp) / "long.wav", Path(tmp) / "out.wav"
            write_long(source, minutes)
            effects = [a for e in CHAIN for a in ("-e", e)]
            rss, wall = peak_mb_of([kemra, "process", str(source), str(target), *effects])
            whole, _ = peak_mb_of([sys.executable, "-c", "import soundfile, sys; soundfile.read(sys.argv[1], dtype='float32')",
                                   str(source)])
            size = source.stat().st_size / 1e6
            print(f"{minutes:g} min stereo 48 kHz 24-bit ({size:.0f} MB on disk), five effects: "
                  f"peak resident {rss:.0f} MB, real-time factor {minutes * 60 / wall:.0f}x; "
                  f"reading it whole alone peaks at {whole:.0f} MB ({whole / rss:.1f}x)")
            source.unlink()
            target.unlink()


if __name__ == "__main__":
    main()
