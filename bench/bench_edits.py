# SPDX-License-Identifier: BSD-3-Clause
"""The edits of a file run against SoX, over 10 minutes of stereo 24-bit WAV at 48 kHz: a trim with
fades and padding (`kemra process --trim 60:540 --fade-in 2 --fade-out 3 --pad 1:1`, linear fades;
SoX `trim 60 =540 fade t 2 -0 3 pad 1 1`), a join of 10 one-minute files (`kemra join`; SoX
concatenating its inputs) and a mix of 3 ten-minute files at 0, -6 and -12 dB (`kemra mix`; SoX
`-m` with `-v` per input), and silence trimmed at the ends with pauses over 0.5 s shortened
(`kemra process --trim-silence --shorten-pauses 500`; SoX `silence -l 1 0.01 -50d -1 0.5 -50d`, which
keeps 0.5 s of each long pause rather than exactly 0.5 s but reads the same way). Median wall and CPU time (the child's, all threads) of alternating runs,
and kemra's ratio to SoX.

    python bench/bench_edits.py [--minutes 10] [--runs 3]
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_files import medians, write_input  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    sox = shutil.which("sox")
    if sox is None:
        print("sox is not installed: nothing to compare with")
        return 1
    seconds = args.minutes * 60
    start, end = seconds * 0.1, seconds * 0.9
    kemra = [sys.executable, "-m", "kemra"]
    with tempfile.TemporaryDirectory() as folder:
        where = Path(folder)
        source = where / "in.wav"
        write_input(source, "PCM_24", seconds)
        parts = [where / f"part{i}.wav" for i in range(10)]
        write_input(parts[0], "PCM_24", seconds / 10)
        for part in parts[1:]:
            shutil.copyfile(parts[0], part)
        others = [where / "in2.wav", where / "in3.wav"]
        for other in others:
            shutil.copyfile(source, other)
        trim = [f"{start:g}:{end:g}", "2", "3", "1:1"]
        tasks = {
            "trim + fades + pad": (
                [*kemra, "process", str(source), str(where / "k_trim.wav"), "--trim", trim[0], "--fade-in", "2",
                 "--fade-out", "3", "--pad", "1:1"],
                [sox, str(source), str(where / "s_trim.wav"), "trim", f"{start:g}", f"={end:g}", "fade", "t", "2",
                 "-0", "3", "pad", "1", "1"]),
            "join of 10 files": (
                [*kemra, "join", *map(str, parts), str(where / "k_join.wav")],
                [sox, *map(str, parts), str(where / "s_join.wav")]),
            "mix of 3 files": (
                [*kemra, "mix", str(source), f"{others[0]}@-6", f"{others[1]}@-12", str(where / "k_mix.wav")],
                [sox, "-m", "-v", "1", str(source), "-v", "0.5011872", str(others[0]), "-v", "0.2511886",
                 str(others[1]), str(where / "s_mix.wav")]),
            "trim silence + pauses": (
                [*kemra, "process", str(source), str(where / "k_silence.wav"), "--trim-silence",
                 "--shorten-pauses", "500"],
                [sox, str(source), str(where / "s_silence.wav"), "silence", "-l", "1", "0.01", "-50d", "-1", "0.5",
                 "-50d"]),
        }
        commands = [argv for pair in tasks.values() for argv in pair]
        times = medians(commands, args.runs)
    print(f"{args.minutes:g} min stereo 24-bit WAV at 48 kHz, median of {args.runs} runs")
    print(f"{'':<22}{'kemra wall':>11}{'cpu':>8}{'sox wall':>11}{'cpu':>8}{'ratio wall':>12}{'cpu':>7}")
    for index, label in enumerate(tasks):
        (kw, kc), (sw, sc) = times[2 * index], times[2 * index + 1]
        print(f"{label:<22}{kw:11.3f}{kc:8.3f}{sw:11.3f}{sc:8.3f}{kw / sw:12.2f}{kc / sc:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
