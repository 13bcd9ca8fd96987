# SPDX-License-Identifier: BSD-3-Clause
"""The rooms goals in one run: the FFT against FFTW, `convolution` against scipy's oaconvolve and
pedalboard's Convolution, and `reverb` against pedalboard's Reverb with its decay, echo density,
interaural correlation and DC measured from the core. Each part prints its own figures and goals
met or MISSED; this prints which parts met all of theirs.

    .venv/bin/python bench/bench_rooms.py [--quick]
"""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
PARTS = ("bench_fft.py", "bench_convolution.py", "bench_reverb.py")


def main() -> int:
    results = {}
    for part in PARTS:
        print(f"== {part}", flush=True)
        done = subprocess.run([sys.executable, str(HERE / part), *sys.argv[1:]], stdout=subprocess.PIPE, text=True)
        print(done.stdout, end="", flush=True)
        results[part] = done.returncode == 0 and "MISSED" not in done.stdout
    print("== rooms goals")
    for part, met in results.items():
        print(f"  {part}: {'every goal met' if met else 'MISSED (see above)'}")
    return 0 if all(results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
