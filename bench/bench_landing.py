# SPDX-License-Identifier: BSD-3-Clause
"""Landing a long spoken file in an MP3: `kemra process IN out.mp3 --chain CHAIN --normalize-lufs -16
--true-peak-limit -1` against ffmpeg's two-pass loudnorm (pass 1 measures with print_format=json,
pass 2 applies the measured values with linear=true and writes the MP3 with libmp3lame's default
settings, at the input's sample rate), from the same input.

Each tool runs `--runs` times, the two alternating so that load from other work on a shared
machine falls on both alike; the table gives the medians of processor time (user + system of
the child processes: what the work costs, whatever else the machine runs) and of wall time, and
the ratio kemra / ffmpeg. Then the landing of every output, as ffmpeg's ebur128 filter
(`ebur128=peak=true`) and kemra's own meter read the decoded MP3: the goal is -16.0 +-0.1 LUFS
with a true peak at or below -1.0 dBTP.

Without IN and CHAIN (as `scripts/bench.sh` runs it), four minutes of synthetic talk (voiced
syllables on a wandering pitch, pauses and plosive bursts that peak well above the speech, as a
close microphone records them) go through a podcast chain: high-pass 80 Hz, compressor -24 dB 3:1,
a 3 kHz presence lift and a limiter at -1 dBFS.

`--baseline DIR` times a second kemra, the package found in DIR (for example an older tree
exported with `git archive`), in the same runs, so that a change is measured against what it
replaces under the same load.

Needs ffmpeg on PATH. Run: .venv/bin/python bench/bench_landing.py podcast.wav podcast.json --runs 5
"""

from __future__ import annotations

import argparse
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import soundfile

from kemra.levels.analysis import measure_file

TARGET_LUFS, CEILING_DBTP, LRA = -16.0, -1.0, 11.0
PODCAST_CHAIN = [{"type": "highpass", "frequency_hz": 80},
                 {"type": "compressor", "threshold_db": -24, "ratio": 3, "attack_ms": 5, "release_ms": 120},
                 {"type": "peak_eq", "frequency_hz": 3000, "gain_db": 2},
                 {"type": "limiter", "ceiling_db": -1}]


def synthetic_talk(folder: Path, seconds: float = 240.0, rate: int = 44100) -> tuple[Path, Path]:
    """Talk-like stereo with plosives peaking about -0.3 dBFS, as 16-bit WAV, and the chain file."""
    import numpy as np

    rng = np.random.default_rng(7)
    n = int(seconds * rate)
    out = np.zeros(n)
    at = 0
    while at < n:
        length = int(rng.uniform(0.08, 0.25) * rate)
        t = np.arange(length) / rate
        f0 = rng.uniform(95, 180) * (1 + 0.1 * t / t[-1])
        phase = 2 * np.pi * np.cumsum(f0) / rate
        formant = rng.choice([500, 1500, 2500])
        syllable = sum(np.sin(k * phase) * np.exp(-((k * f0.mean() - formant) / 800) ** 2) for k in range(1, 30))
        syllable *= np.minimum(1.0, t / 0.01) * np.minimum(1.0, (t[-1] - t) / 0.03) * rng.uniform(0.3, 1.0)
        if rng.random() < 0.3:
            burst = min(400, length)
            syllable[:burst] += rng.standard_normal(burst) * np.exp(-np.arange(burst) / 60) * 6
        end = min(n, at + length)
        out[at:end] += syllable[: end - at]
        at = end + int(rng.choice([0.02, 0.05, 0.4]) * rate)
    out *= 10 ** (-0.3 / 20) / np.abs(out).max()
    source, chain = folder / "talk.wav", folder / "podcast.json"
    soundfile.write(str(source), np.stack([out, np.roll(out, 3) * 0.9], axis=1), rate, subtype="PCM_16")
    chain.write_text(json.dumps(PODCAST_CHAIN))
    return source, chain


def _run(args: list[str], env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    done = subprocess.run(args, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({done.returncode}):\n{done.stderr[-2000:]}")
    return done


def _timed(work: Callable[[], str]) -> tuple[float, float, str]:
    """Processor time (user + system of the children), wall time, and what the work said."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.perf_counter()
    said = work()
    wall = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), wall, said


def kemra(source: Path, chain: Path, target: Path, package: Path | None = None) -> Callable[[], str]:
    env = dict(os.environ)
    if package is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(package), *filter(None, [env.get("PYTHONPATH")])])

    def work() -> str:
        done = _run([sys.executable, "-m", "kemra", "process", str(source), str(target), "--chain", str(chain),
                     "--normalize-lufs", f"{TARGET_LUFS:g}", "--true-peak-limit", f"{CEILING_DBTP:g}"], env)
        return " ".join(line.split(": ", 2)[-1] for line in done.stderr.splitlines() if "landed in" in line)
    return work


def _loudnorm(extra: str = "") -> str:
    return f"loudnorm=I={TARGET_LUFS:g}:TP={CEILING_DBTP:g}:LRA={LRA:g}{extra}"


def ffmpeg_two_passes(source: Path, target: Path) -> Callable[[], str]:
    rate = soundfile.info(str(source)).samplerate

    def work() -> str:
        probe = _run(["ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", str(source),
                      "-af", _loudnorm(":print_format=json"), "-f", "null", "-"])
        stats = json.loads(probe.stderr[probe.stderr.rindex("{"):probe.stderr.rindex("}") + 1])
        measured = (f":measured_I={stats['input_i']}:measured_TP={stats['input_tp']}"
                    f":measured_LRA={stats['input_lra']}:measured_thresh={stats['input_thresh']}"
                    f":offset={stats['target_offset']}:linear=true:print_format=json")
        second = _run(["ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-y", "-i", str(source),
                       "-af", _loudnorm(measured), "-ar", str(rate), "-c:a", "libmp3lame", str(target)])
        kind = json.loads(second.stderr[second.stderr.rindex("{"):second.stderr.rindex("}") + 1])
        return f"2 passes, {kind['normalization_type']} normalisation"
    return work


def ebur128(path: Path) -> tuple[float, float]:
    """ffmpeg's integrated loudness and true peak of a file (to 0.1, as the filter prints them)."""
    text = _run(["ffmpeg", "-nostdin", "-nostats", "-hide_banner", "-i", str(path), "-af", "ebur128=peak=true",
                 "-f", "null", "-"]).stderr
    summary = text[text.rindex("Summary:"):]
    loudness = float(re.search(r"I:\s+(-?[\d.]+|-inf) LUFS", summary).group(1))  # type: ignore[union-attr]
    peak = float(re.search(r"True peak:\s+Peak:\s+(-?[\d.]+|-inf) dBFS", summary).group(1))  # type: ignore[union-attr]
    return loudness, peak


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", type=Path, nargs="?", help="the audio to land (default: synthetic talk)")
    parser.add_argument("chain", type=Path, nargs="?", help="its chain file (default: a podcast chain)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--baseline", type=Path, help="a folder holding another kemra package, timed alongside")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="bench-landing-") as folder:
        out = Path(folder)
        if args.input is None or args.chain is None:
            args.input, args.chain = synthetic_talk(out)
        tools = [("kemra", kemra(args.input, args.chain, out / "kemra.mp3"), out / "kemra.mp3")]
        if args.baseline is not None:
            tools.append(("kemra baseline", kemra(args.input, args.chain, out / "baseline.mp3", args.baseline),
                          out / "baseline.mp3"))
        tools.append(("ffmpeg loudnorm", ffmpeg_two_passes(args.input, out / "ffmpeg.mp3"), out / "ffmpeg.mp3"))
        cpu: dict[str, list[float]] = {name: [] for name, _, _ in tools}
        wall: dict[str, list[float]] = {name: [] for name, _, _ in tools}
        said: dict[str, str] = {}
        for run in range(args.runs):
            for name, work, _ in (tools if run % 2 == 0 else tools[::-1]):
                seconds, elapsed, said[name] = _timed(work)
                cpu[name].append(seconds)
                wall[name].append(elapsed)
                print(f"  run {run + 1}: {name:16} {seconds:6.2f} s processor {elapsed:6.2f} s wall", flush=True)

        info = soundfile.info(str(args.input))
        print(f"\n{args.input.name}: {info.duration / 60:.1f} min, {info.samplerate} Hz, {info.channels} channels; "
              f"medians of {args.runs} runs")
        reference = statistics.median(cpu["ffmpeg loudnorm"]), statistics.median(wall["ffmpeg loudnorm"])
        print(f"{'tool':16} {'processor s':>11} {'ratio':>6} {'wall s':>7} {'ratio':>6}  passes")
        for name, _, _ in tools:
            c, w = statistics.median(cpu[name]), statistics.median(wall[name])
            print(f"{name:16} {c:11.2f} {c / reference[0]:6.2f} {w:7.2f} {w / reference[1]:6.2f}  {said[name]}")

        print(f"\nlanding (goal {TARGET_LUFS:g} +-0.1 LUFS, true peak at most {CEILING_DBTP:g} dBTP)")
        print(f"{'tool':16} {'I ebur128':>9} {'TP ebur128':>10} {'I kemra':>8} {'TP kemra':>9}  met")
        for name, _, target in tools:
            loud_ff, peak_ff = ebur128(target)
            ours = measure_file(target)
            loud, peak = ours.integrated_lufs, ours.true_peak_dbtp
            met = (abs(loud_ff - TARGET_LUFS) <= 0.1 and peak_ff <= CEILING_DBTP and loud is not None
                   and abs(loud - TARGET_LUFS) <= 0.1 and peak <= CEILING_DBTP)
            shown = f"{loud:8.2f}" if loud is not None else f"{'-':>8}"
            print(f"{name:16} {loud_ff:9.1f} {peak_ff:10.1f} {shown} {peak:9.2f}  {'yes' if met else 'NO'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
