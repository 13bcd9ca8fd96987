# SPDX-License-Identifier: BSD-3-Clause
"""Conversions against their peers, from one 10-minute 48 kHz stereo 16-bit WAV:

- AAC out: `kemra process in.wav out.m4a --bitrate 128` against
  `ffmpeg -i in.wav -c:a aac -b:a 128k out.m4a` (both FFmpeg's native AAC encoder; kemra's
  through PyAV, then decoded whole to check the file before it is renamed over the target);
- a rate conversion without a chain: `kemra process in.wav out.wav --rate 44100` against
  `sox in.wav -r 44100 out.wav rate -h` (libsoxr's high quality in both; no chain runs in kemra).

Without an input, ffmpeg makes it: a 220 Hz tone under pink noise. Each tool runs `--runs` times,
alternating, so that load from other work on a shared machine falls on all alike; the table gives
medians of wall time and of processor time (user + system of the child), and their ratios to the
peer's. Needs ffmpeg and sox on PATH. Run: .venv/bin/python bench/bench_aac_out.py [IN.wav] --runs 5
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path


def _run(args: list[str], env: dict[str, str] | None = None) -> None:
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({done.returncode}):\n{done.stderr[-2000:]}")


def make_input(folder: Path, seconds: int) -> Path:
    path = folder / f"tone-{seconds}s.wav"
    _run(["ffmpeg", "-nostdin", "-v", "error", "-y",
          "-f", "lavfi", "-i", f"sine=frequency=220:sample_rate=48000:duration={seconds}",
          "-f", "lavfi", "-i", f"anoisesrc=color=pink:sample_rate=48000:duration={seconds}:amplitude=0.1",
          "-filter_complex", "[0][1]amix=inputs=2,aformat=channel_layouts=stereo", "-c:a", "pcm_s16le", str(path)])
    return path


def kemra(args: list[str], cache: Path) -> Callable[[], None]:
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)  # start-up as a user sees it: from compiled bytecode
    env["PYTHONPYCACHEPREFIX"] = str(cache)
    command = [sys.executable, "-m", "kemra", "process", *args]
    return lambda: _run(command, env)


def _timed(work: Callable[[], None]) -> tuple[float, float]:
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    work()
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), wall


def compare(title: str, tools: list[tuple[str, Callable[[], None]]], runs: int) -> None:
    """The last tool is the peer the ratios are to."""
    for _, work in tools:  # untimed: bytecode compiled, the input in the page cache
        work()
    cpu: dict[str, list[float]] = {name: [] for name, _ in tools}
    wall: dict[str, list[float]] = {name: [] for name, _ in tools}
    for run in range(runs):
        for name, work in (tools if run % 2 == 0 else tools[::-1]):
            seconds, elapsed = _timed(work)
            cpu[name].append(seconds)
            wall[name].append(elapsed)
    peer = tools[-1][0]
    reference = statistics.median(wall[peer]), statistics.median(cpu[peer])
    print(f"\n{title}; medians of {runs} runs")
    print(f"{'tool':10} {'wall s':>7} {'ratio':>6} {'processor s':>11} {'ratio':>6}")
    for name, _ in tools:
        w, c = statistics.median(wall[name]), statistics.median(cpu[name])
        print(f"{name:10} {w:7.3f} {w / reference[0]:6.2f} {c:11.3f} {c / reference[1]:6.2f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", type=Path, nargs="?", help="a stereo WAV (default: 10 minutes made by ffmpeg)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=600, help="length of the made input")
    parser.add_argument("--only", choices=("aac", "rate"), help="run one of the two comparisons")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-aac-") as folder:
        out = Path(folder)
        source = args.input or make_input(out, args.seconds)
        cache = out / "pycache"
        if args.only in (None, "aac"):
            compare(f"{source.name} to AAC at 128 kb/s", [
                ("kemra", kemra([str(source), str(out / "kemra.m4a"), "--bitrate", "128"], cache)),
                ("ffmpeg", lambda: _run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(source), "-c:a", "aac",
                                         "-b:a", "128k", str(out / "ffmpeg.m4a")])),
            ], args.runs)
            sizes = {name: (out / f"{name}.m4a").stat().st_size for name in ("kemra", "ffmpeg")}
            print("sizes: " + ", ".join(f"{name} {size / 1e6:.2f} MB" for name, size in sizes.items()))
        if args.only in (None, "rate"):
            compare(f"{source.name} to 44100 Hz, no chain", [
                ("kemra", kemra([str(source), str(out / "kemra.wav"), "--rate", "44100"], cache)),
                ("sox", lambda: _run(["sox", str(source), "-r", "44100", str(out / "sox.wav"), "rate", "-h"])),
            ], args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
