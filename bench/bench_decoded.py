# SPDX-License-Identifier: BSD-3-Clause
"""A decoded input against ffmpeg: `kemra process ep.m4a ep.flac --rate 44100 --channels 1 -e gain`
against `ffmpeg -i ep.m4a -ar 44100 -ac 1 ep.flac`, from the same AAC file.

Without inputs, ffmpeg makes them: a 220 Hz tone under pink noise, 48 kHz stereo, in AAC at
128 kb/s, one of 60 s and one of 10 minutes. kemra needs an effect to run; `gain` (0 dB) is the
cheapest. It writes 24-bit FLAC through libsoxr's high-quality converter, where ffmpeg writes
16 bits through its default resampler: the same command line, not the same result.

Each tool runs `--runs` times, alternating, so that load from other work on a shared machine
falls on all alike; the table gives medians of wall time and of processor time (user + system of
the child process), and their ratios to ffmpeg's. `--baseline DIR` times a second kemra, the
package found in DIR (an older tree exported with `git archive`, say), in the same runs, and checks
that its output holds the same samples as this kemra's.

Needs ffmpeg on PATH. Run: .venv/bin/python bench/bench_decoded.py [IN.m4a ...] --runs 7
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

import numpy as np
import soundfile


def _run(args: list[str], env: dict[str, str] | None = None) -> None:
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({done.returncode}):\n{done.stderr[-2000:]}")


def make_input(folder: Path, seconds: int) -> Path:
    """A tone under pink noise, 48 kHz stereo AAC in an M4A, made by ffmpeg."""
    path = folder / f"tone-{seconds}s.m4a"
    _run(["ffmpeg", "-nostdin", "-v", "error", "-y",
          "-f", "lavfi", "-i", f"sine=frequency=220:sample_rate=48000:duration={seconds}",
          "-f", "lavfi", "-i", f"anoisesrc=color=pink:sample_rate=48000:duration={seconds}:amplitude=0.1",
          "-filter_complex", "[0][1]amix=inputs=2,aformat=channel_layouts=stereo",
          "-c:a", "aac", "-b:a", "128k", str(path)])
    return path


def kemra(source: Path, target: Path, package: Path | None = None,
          cache: Path | None = None) -> Callable[[], None]:
    env = dict(os.environ)
    # Start-up as a user sees it: from compiled bytecode (kept in `cache`, out of the trees).
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    if cache is not None:
        env["PYTHONPYCACHEPREFIX"] = str(cache)
    if package is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(package), *filter(None, [env.get("PYTHONPATH")])])
    args = [sys.executable, "-m", "kemra", "process", str(source), str(target), "--rate", "44100", "--channels", "1",
            "-e", "gain"]
    return lambda: _run(args, env)


def ffmpeg(source: Path, target: Path) -> Callable[[], None]:
    args = ["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", str(source), "-ar", "44100", "-ac", "1", str(target)]
    return lambda: _run(args)


def _timed(work: Callable[[], None]) -> tuple[float, float]:
    """Processor time (user + system of the child) and wall time of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    work()
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), wall


def bench(source: Path, out: Path, runs: int, baseline: Path | None) -> None:
    cache = out / "pycache"
    tools = [("kemra", kemra(source, out / "kemra.flac", cache=cache / "kemra"), out / "kemra.flac")]
    if baseline is not None:
        tools.append(("kemra baseline", kemra(source, out / "baseline.flac", baseline, cache / "baseline"),
                      out / "baseline.flac"))
    tools.append(("ffmpeg", ffmpeg(source, out / "ffmpeg.flac"), out / "ffmpeg.flac"))
    for _, work, _ in tools:  # untimed: bytecode compiled, files in the page cache
        work()
    cpu: dict[str, list[float]] = {name: [] for name, _, _ in tools}
    wall: dict[str, list[float]] = {name: [] for name, _, _ in tools}
    for run in range(runs):
        for name, work, _ in (tools if run % 2 == 0 else tools[::-1]):
            seconds, elapsed = _timed(work)
            cpu[name].append(seconds)
            wall[name].append(elapsed)
    info = soundfile.info(str(out / "kemra.flac"))
    print(f"\n{source.name}: {info.duration:.0f} s out; medians of {runs} runs")
    reference = statistics.median(wall["ffmpeg"]), statistics.median(cpu["ffmpeg"])
    print(f"{'tool':16} {'wall s':>7} {'ratio':>6} {'processor s':>11} {'ratio':>6}")
    for name, _, _ in tools:
        w, c = statistics.median(wall[name]), statistics.median(cpu[name])
        print(f"{name:16} {w:7.3f} {w / reference[0]:6.2f} {c:11.3f} {c / reference[1]:6.2f}")
    if baseline is not None:
        ours, theirs = (soundfile.read(str(out / name), dtype="int32")[0] for name in ("kemra.flac", "baseline.flac"))
        same = ours.shape == theirs.shape and np.array_equal(ours, theirs)
        print(f"kemra and kemra baseline wrote {'the same' if same else 'DIFFERENT'} samples")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", type=Path, nargs="*", help="AAC (or other decoded) files (default: made by ffmpeg)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seconds", type=int, nargs="+", default=[60, 600], help="lengths of the made inputs")
    parser.add_argument("--baseline", type=Path, help="a folder holding another kemra package, timed alongside")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-decoded-") as folder:
        out = Path(folder)
        inputs = args.inputs or [make_input(out, seconds) for seconds in args.seconds]
        for source in inputs:
            bench(source, out, args.runs, args.baseline)
    return 0


if __name__ == "__main__":
    sys.exit(main())
