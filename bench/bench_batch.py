# SPDX-License-Identifier: BSD-3-Clause
"""Folder mode of `kemra process`: 100 ten-second stereo files, --jobs 1 against --jobs 2.

The files are 16-bit WAV at 48 kHz (what a folder of recordings usually holds), processed
through a small mastering chain by the same code the command line runs. Each job count runs
twice and the better wall time counts (the machines are shared and noisy); the figure to watch
is the ratio, which on two free cores should be close to 2, because the core releases the
interpreter lock while it processes and libsndfile while it reads and writes.
"""

import io
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import soundfile

from kemra.cli.demo import synthesise_music
from kemra.runs.folders import process_folder

FILES = 100
SECONDS = 10.0
CHAIN = [
    {"type": "highpass", "frequency_hz": 40},
    {"type": "peak_eq", "frequency_hz": 3000, "gain_db": 2.0, "q": 0.8},
    {"type": "compressor", "threshold_db": -20, "ratio": 3, "makeup_db": 3},
    {"type": "limiter", "ceiling_db": -1},
]


def make_folder(folder: Path, files: int = FILES, seconds: float = SECONDS, seed: int = 3) -> float:
    """Writes `files` takes of the demo music; returns their total duration in seconds."""
    music, sample_rate = synthesise_music(seconds)
    rng = np.random.default_rng(seed)
    for n in range(files):
        # every file differs a little: another level and a rotated start
        take = np.roll(music, int(rng.integers(0, len(music))), axis=0) * rng.uniform(0.5, 1.0)
        soundfile.write(folder / f"take_{n:03d}.wav", take, sample_rate, subtype="PCM_16")
    return files * seconds


def main() -> None:
    with tempfile.TemporaryDirectory(prefix="kemra-bench-") as tmp:
        source = Path(tmp) / "in"
        source.mkdir()
        audio_seconds = make_folder(source)
        walls = {}
        for jobs in (1, 2, 1, 2):
            summary = process_folder(source, Path(tmp) / f"out{jobs}", CHAIN, jobs=jobs, stream=io.StringIO())
            assert not summary.failed, summary.failed[0].error
            walls[jobs] = min(walls.get(jobs, float("inf")), summary.wall_seconds)
        print(f"batch: {FILES} files x {SECONDS:.0f} s stereo 48 kHz 16-bit WAV, chain of {len(CHAIN)} effects, "
              f"{os.cpu_count()} cores")
        for jobs, wall in walls.items():
            print(f"  --jobs {jobs}: {wall:7.2f} s wall, {FILES / wall:6.1f} files/s, "
                  f"real-time factor {audio_seconds / wall:6.0f}x")
        print(f"  speed-up of --jobs 2 over --jobs 1: {walls[1] / walls[2]:.2f}x (target at least 1.7x on two cores)")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
