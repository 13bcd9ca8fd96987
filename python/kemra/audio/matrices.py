# SPDX-License-Identifier: BSD-3-Clause
"""Channel matrices (`kemra process --remix`): their text form and the named layouts.

A matrix has one row of gains per output channel and one gain per input channel. As text, rows
are split by `;` and gains by `,`: `0.5,0.5` makes mono of stereo, `1,0;0,1;0.5,0.5` three
channels of two. Each gain is taken as the float32 nearest to it; a gain that is not a finite
number, an empty row and rows of different lengths are refused. The arithmetic is
`kemra.audio.channels.remix`; this module has no NumPy, so that the command line checks the
option before anything heavy is loaded.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Sequence
from typing import Any, NamedTuple

from .encodings import MAX_CHANNELS

__all__ = ["DOWNMIX_K", "LAYOUTS", "Matrix", "as_matrix", "parse_matrix"]


def _float32(value: float) -> float:
    """`value` rounded to the nearest float32 (ties to even), as a Python float."""
    return float(struct.unpack("<f", struct.pack("<f", value))[0])


DOWNMIX_K = _float32(1 / math.sqrt(2))  # 0.70710677: the ITU-R BS.775 centre and surround gain


class Matrix(NamedTuple):
    """Gains as float32 values (Python floats that a float32 holds exactly), `rows[out][in]`, and
    how the matrix was given (a layout's name or the text), for messages."""

    rows: tuple[tuple[float, ...], ...]
    name: str

    @property
    def inputs(self) -> int:
        return len(self.rows[0])

    @property
    def outputs(self) -> int:
        return len(self.rows)


_K = DOWNMIX_K
# Channel orders are the WAV and FLAC ones: 5.1 is L, R, C, LFE, Ls, Rs; 7.1 is L, R, C, LFE,
# Lb, Rb (back), Ls, Rs (side). The downmixes drop the LFE and are not scaled.
LAYOUTS: dict[str, tuple[tuple[float, ...], ...]] = {
    "5.1-to-stereo": ((1.0, 0.0, _K, 0.0, _K, 0.0),
                      (0.0, 1.0, _K, 0.0, 0.0, _K)),
    "7.1-to-stereo": ((1.0, 0.0, _K, 0.0, _K, 0.0, _K, 0.0),
                      (0.0, 1.0, _K, 0.0, 0.0, _K, 0.0, _K)),
    "stereo-to-ms": ((0.5, 0.5), (0.5, -0.5)),  # mid = (L + R) / 2, side = (L - R) / 2
    "ms-to-stereo": ((1.0, 1.0), (1.0, -1.0)),  # L = M + S, R = M - S
}

LAYOUT_HELP = ("5.1-to-stereo (L + k·C + k·Ls, R + k·C + k·Rs, k = 1/√2, LFE dropped), 7.1-to-stereo (the same "
               "with both surround pairs), stereo-to-ms (mid (L+R)/2, side (L-R)/2), ms-to-stereo (L = M+S, R = M-S)")


def _gains(row: Sequence[Any], where: str) -> tuple[float, ...]:
    gains = []
    for gain in row:
        try:
            value = float(gain)
        except (TypeError, ValueError):
            raise ValueError(f"{where}: {str(gain).strip()!r} is not a number") from None
        try:
            rounded = _float32(value)
        except OverflowError:  # beyond the largest float32
            rounded = math.inf
        if not math.isfinite(rounded):
            raise ValueError(f"{where}: {str(gain).strip()!r} is not a finite float32 gain")
        gains.append(rounded)
    return tuple(gains)


def _gains_text(count: int) -> str:
    return f"{count} gain" if count == 1 else f"{count} gains"


def _checked(rows: Sequence[Sequence[Any]], name: str) -> Matrix:
    if len(rows) == 0:
        raise ValueError("a matrix needs at least one row")
    if len(rows) > MAX_CHANNELS:
        raise ValueError(f"{len(rows)} rows is more than {MAX_CHANNELS} output channels")
    checked = tuple(_gains(row, f"row {i + 1}") for i, row in enumerate(rows))
    for i, row in enumerate(checked):
        if len(row) == 0:
            raise ValueError(f"row {i + 1} has no gains")
        if len(row) != len(checked[0]):
            raise ValueError(f"row {i + 1} has {_gains_text(len(row))} and row 1 has "
                             f"{_gains_text(len(checked[0]))}: every row has one gain per input channel")
    return Matrix(checked, name)


def parse_matrix(text: str) -> Matrix:
    """The matrix of `--remix TEXT`: a layout's name, or rows split by `;` of gains split by `,`.
    Raises ValueError (one line, without the option's name)."""
    name = text.strip()
    if name.lower() in LAYOUTS:
        return Matrix(LAYOUTS[name.lower()], name.lower())
    if not any(c.isdigit() for c in name):
        raise ValueError(f"{text!r} is neither a matrix of gains nor a layout (one of: {', '.join(LAYOUTS)})")
    rows = [[] if row.strip() == "" else row.split(",") for row in name.split(";")]
    return _checked(rows, name)


def as_matrix(matrix: Matrix | str | Any) -> Matrix:
    """A Matrix of a Matrix, of text or a layout's name (parse_matrix), or of rows of gains (a
    nested sequence or a 2-D array, one row per output channel)."""
    if isinstance(matrix, Matrix):
        return matrix
    if isinstance(matrix, str):
        return parse_matrix(matrix)
    try:
        rows = [list(row) for row in matrix]
    except TypeError:
        raise ValueError("a matrix is text, a layout's name or rows of gains (one row per output "
                         "channel)") from None
    matrix = _checked(rows, "")
    return matrix._replace(name=";".join(",".join(f"{g:g}" for g in row) for row in matrix.rows))
