# SPDX-License-Identifier: BSD-3-Clause
"""What a channel matrix costs per chunk: `kemra.remix` on one read chunk (CHUNK_FRAMES frames) of
noise, for the named layouts and a general 3-from-2 matrix, against the `--channels` conversion
where one does the same (5.1 to stereo) and against NumPy's `x @ M.T` (which adds in its own
order, so its bits may differ). Best of N, in microseconds per chunk and frames per second.

    python bench/bench_remix.py [--repeats 20]
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from timing import best_times  # noqa: E402

from kemra.audio.channels import convert, remix  # noqa: E402
from kemra.audio.io import CHUNK_FRAMES  # noqa: E402
from kemra.audio.matrices import parse_matrix  # noqa: E402

CASES = [("5.1-to-stereo", 6), ("7.1-to-stereo", 8), ("stereo-to-ms", 2), ("1,0;0,1;0.5,0.5", 2)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=20)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"{'matrix':>18} {'remix us':>9} {'x @ M.T us':>11} {'ratio':>6} {'Mframes/s':>10}")
    for text, inputs in CASES:
        x = rng.uniform(-1, 1, (CHUNK_FRAMES, inputs)).astype(np.float32)
        matrix = parse_matrix(text)
        m = np.array(matrix.rows, dtype=np.float32)
        out = np.empty((CHUNK_FRAMES, matrix.outputs), dtype=np.float32)
        mine, numpy_product = best_times(lambda: remix(x, matrix, out=out), lambda: x @ m.T, repeats=args.repeats)
        print(f"{text:>18} {mine * 1e6:9.0f} {numpy_product * 1e6:11.0f} {mine / numpy_product:6.2f} "
              f"{CHUNK_FRAMES / mine / 1e6:10.1f}")
        if text == "5.1-to-stereo":
            (channels,) = best_times(lambda: convert(x, 2, out=out), repeats=args.repeats)
            print(f"{'--channels 2':>18} {channels * 1e6:9.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
