# SPDX-License-Identifier: BSD-3-Clause
"""Rounding float samples into an integer file, with or without dither.

Every integer output is rounded to nearest, ties to even, at the file's own depth (full scale
2^(bits-1); +1.0, one step beyond the largest integer, saturates), in every container: WAV, AIFF,
FLAC and the rest hold the same integers for the same samples. `dither` adds noise before that
rounding (`_kemra_stream.dither_to_grid`):

- "none" (the default): plain rounding. Processing that changes nothing gives back the input's
  integers bit for bit, and an output depends only on the chain; the error of a loud signal is
  small and close to white, and a quiet or fading one keeps its rounding distortion.
- "tpdf": triangular noise of +-1 step (the sum of two uniform variables of +-1/2 step). The error
  becomes signal-independent white noise of mean 0 and variance 1/4 step^2 (1/12 of the rounding
  plus 1/6 of the noise), 4.8 dB above plain rounding's 1/12.
- "shaped": the same noise through first-order error feedback, so that the total error is
  highpass (none at DC, +6 dB at the Nyquist frequency) instead of white.

The noise is a function of the seed, the frame's index in the file and the channel only, so a file
is the same on every run and however it is cut into chunks. 32-bit outputs are never dithered:
float32 samples scaled to 2^31 are integers already, so rounding them makes no error to hide.
"""
from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from _kemra_stream import dither_to_grid

__all__ = ["DEFAULT_DITHER", "DITHERS", "Dithering", "check_dither", "round_to_integers"]

DITHERS = ("none", "tpdf", "shaped")
DEFAULT_DITHER = "none"


def check_dither(kind: str) -> str:
    if kind not in DITHERS:
        raise ValueError(f"dither must be one of {', '.join(DITHERS)}, not {kind!r}")
    return kind


class Dithering:
    """The dither of one output file, chunk after chunk: where the file has got to, and the
    shaping filter's state. Does nothing for "none" and for depths it does not apply to."""

    def __init__(self, kind: str, bits: int | None, channels: int, seed: int = 0) -> None:
        self.kind = check_dither(kind)
        self.bits = bits
        self.seed = int(seed) & ((1 << 64) - 1)
        self.frame = 0
        self.feedback = np.zeros(channels, dtype=np.float32)

    @property
    def active(self) -> bool:
        return self.kind != "none" and self.bits is not None and self.bits <= 24

    def apply(self, chunk: npt.NDArray[np.float32]) -> tuple[int, int]:
        """Dithers `chunk` (float32, C-contiguous, writeable, (frames, channels)) in place onto the
        file's grid, as the next frames of the file. Returns the counts of non-finite samples and
        of finite samples clipped."""
        if not self.active:
            return 0, 0
        assert self.bits is not None
        counts = dither_to_grid(chunk, self.bits, self.kind, self.seed, self.frame, self.feedback)
        self.frame += len(chunk)
        return counts


def round_to_integers(data: npt.NDArray[Any], bits: int, dithering: Dithering | None = None) -> npt.NDArray[Any]:
    """Float samples (already free of NaN, infinities and samples beyond full scale) as the
    integers libsndfile takes for a `bits`-bit file: rounded to nearest (ties to even) at that
    depth, saturated, and left-justified in int16 (8 and 16 bits) or int32 (24 bits), as
    `_kemra_stream.float_to_pcm` gives them. Computed in double precision, so float64 samples are
    rounded once; with an active `dithering`, in float32 through the dither."""
    if dithering is not None and dithering.active:
        chunk = np.array(data, dtype=np.float32, order="C")  # a copy: the caller's samples stay
        dithering.apply(chunk)
        data = chunk
    scale = float(1 << (bits - 1))
    values = np.clip(np.rint(np.asarray(data, dtype=np.float64) * scale), -scale, scale - 1.0).astype(np.int64)
    width = 16 if bits <= 16 else 32
    return np.ascontiguousarray((values << (width - bits)).astype(np.int16 if width == 16 else np.int32))
