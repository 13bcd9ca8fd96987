# SPDX-License-Identifier: BSD-3-Clause
"""Prints the long interpolator's coefficients that true_peak_limiter's detection uses
(kLongQuarter and kLongHalf in src/effects/dynamics/true_peak_limiter.cpp), so they can be remade.

The design is the one common resamplers use at their default settings when they upsample 4x, and
so what meters that measure true peak through such a resampler read: a full-band sinc (zeros at
the whole frames, so the frames themselves pass unchanged), 32 taps, each point's taps weighted by
a Kaiser window of beta 9 centred on that point and reaching 16 frames to either side of it. Each
point's taps are then scaled to sum to 1, so a constant signal reads as itself (the unscaled sums
differ from 1 by about 1e-5).

Coefficient k multiplies the sample k frames back from the newest; the quarter point lies a quarter
of a frame after the frame 16 back (15.75 back), the half point 15.5 back; the three-quarter point's
taps are the quarter point's reversed.

Run: python3 scripts/long_interpolator.py   (needs NumPy)
"""

from __future__ import annotations

import numpy as np

TAPS = 32
BETA = 9.0


def point_taps(fraction: float, taps: int = TAPS, beta: float = BETA) -> np.ndarray:
    """Coefficients for the point `fraction` of a frame after the frame taps/2 back from the newest,
    newest sample first, as float32."""
    back = np.arange(taps, dtype=np.float64)
    distance = back - (taps / 2 - fraction)  # from the point to each tap, in frames
    half_width = taps / 2
    window = np.i0(beta * np.sqrt(np.clip(1.0 - (distance / half_width) ** 2, 0.0, None))) / np.i0(beta)
    coefficients = np.sinc(distance) * window
    return (coefficients / coefficients.sum()).astype(np.float32)


def cpp_array(name: str, values: np.ndarray, per_line: int = 6) -> str:
    numbers = [f"{float(v):.9g}f" for v in values]
    lines = [", ".join(numbers[i:i + per_line]) + "," for i in range(0, len(numbers), per_line)]
    return f"constexpr float {name}[kLongTaps] = {{\n" + "".join(f"    {line}\n" for line in lines) + "};"


def main() -> None:
    print(cpp_array("kLongQuarter", point_taps(0.25)))
    print(cpp_array("kLongHalf", point_taps(0.5)))


if __name__ == "__main__":
    main()
