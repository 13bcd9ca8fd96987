# SPDX-License-Identifier: BSD-3-Clause
"""Throughput of the level meter (kemra.levels.meters) on 60 s of stereo music at 48 kHz.

Set beside pyloudnorm's integrated loudness of the same data in the same process (its filters and
gating only: no true peak, no loudness range, and it needs the whole signal in memory), and
beside a NumPy pass that only squares and sums the samples, the least any meter must do.
Ratios above 1 mean the meter is faster than the peer.
"""

import numpy as np
import pyloudnorm
from timing import best_times

from kemra.audio.io import CHUNK_FRAMES
from kemra.cli.demo import synthesise_music
from kemra.levels.meters import Meter

SECONDS = 60.0


def main():
    music, sample_rate = synthesise_music(SECONDS)
    as_double = music.astype(np.float64)
    reference = pyloudnorm.Meter(sample_rate)

    def ours():
        meter = Meter(sample_rate, music.shape[1])
        for start in range(0, len(music), CHUNK_FRAMES):
            meter.add(music[start:start + CHUNK_FRAMES])
        return meter.levels()

    def squares():
        return float(np.sum(np.square(as_double)))

    t_ours, t_peer, t_squares = best_times(ours, lambda: reference.integrated_loudness(as_double), squares)
    print(f"level meter, {SECONDS:.0f} s stereo 48 kHz in {CHUNK_FRAMES}-frame chunks "
          f"(peak, true peak, RMS, loudness, range):")
    print(f"  kemra.levels.meters          {t_ours * 1000:8.1f} ms  real-time factor {SECONDS / t_ours:7.0f}x")
    print(f"  pyloudnorm (LUFS only){t_peer * 1000:8.1f} ms  real-time factor {SECONDS / t_peer:7.0f}x  "
          f"ratio {t_peer / t_ours:5.2f}")
    print(f"  NumPy sum of squares  {t_squares * 1000:8.1f} ms  real-time factor {SECONDS / t_squares:7.0f}x  "
          f"ratio {t_squares / t_ours:5.2f}")


if __name__ == "__main__":
    main()
