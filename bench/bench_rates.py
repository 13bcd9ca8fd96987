# SPDX-License-Identifier: BSD-3-Clause
"""What `--rate` adds to a file run: the simple chain of bench_files.py (high-pass 80 Hz, gain
-3 dB) over 10 minutes of stereo 24-bit WAV at 48 kHz, written as WAV at its own rate and at
44.1 kHz (libsoxr's high quality, the default), and the same in SoX (`rate -h`) for comparison.
Median wall and CPU time (the child's, all threads) of alternating runs; the goal is that the
conversion adds at most 30 % to the wall time of the run without it.

    python bench/bench_rates.py [--minutes 10] [--runs 5] [--to 44100]
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_files import CHAINS, kemra_command, medians, sox_command, write_input  # noqa: E402

GOAL = 1.30


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--to", type=int, default=44100, help="the output rate (default 44100)")
    args = parser.parse_args()
    effects, sox_effects = CHAINS["simple"]
    with tempfile.TemporaryDirectory() as folder:
        source = Path(folder) / "in.wav"
        write_input(source, "PCM_24", args.minutes * 60)
        commands = [kemra_command(sys.executable, source, Path(folder) / "same.wav", effects),
                    [*kemra_command(sys.executable, source, Path(folder) / "rate.wav", effects), "--rate", str(args.to)]]
        sox = shutil.which("sox")
        if sox:
            commands += [sox_command(sox, source, Path(folder) / "sox_same.wav", sox_effects),
                         [*sox_command(sox, source, Path(folder) / "sox_rate.wav", sox_effects), "rate", "-h",
                          str(args.to)]]
        times = medians(commands, args.runs)
    labels = ["kemra, 48 kHz", f"kemra, --rate {args.to}", "sox, 48 kHz", f"sox, rate -h {args.to}"]
    print(f"{args.minutes:g} min stereo 24-bit WAV, highpass + gain, median of {args.runs}")
    print(f"{'':<24}{'wall s':>9}{'cpu s':>9}")
    for label, (wall, cpu) in zip(labels, times):
        print(f"{label:<24}{wall:9.3f}{cpu:9.3f}")
    ratio = times[1][0] / times[0][0]
    print(f"kemra with / without --rate, wall: {ratio:.2f} (CPU {times[1][1] / times[0][1]:.2f})"
          f"   goal <= {GOAL:.2f}: {'met' if ratio <= GOAL else 'MISSED'}")
    if sox:
        print(f"sox with / without rate, wall: {times[3][0] / times[2][0]:.2f}; "
              f"kemra --rate / sox rate, wall: {times[1][0] / times[3][0]:.2f}")
    return 0 if ratio <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
