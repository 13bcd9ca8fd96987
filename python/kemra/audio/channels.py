# SPDX-License-Identifier: BSD-3-Clause
"""Channel conversion of the input, before the chain (`kemra process --channels N`).

- mono to any count: every channel is a copy of the one.
- stereo to mono: float32(L + R) * 0.5, in float32.
- 5.1 (L, R, C, LFE, Ls, Rs, the WAV and FLAC order) to stereo: the ITU-R BS.775 downmix,
  L' = L + k C + k Ls and R' = R + k C + k Rs with k = float32(1/sqrt 2) = 0.70710677, evaluated
  left to right in float32; the LFE is dropped. Not scaled: full-scale material can reach
  1 + 2k (+7.7 dB), which the file layer counts as clipping for fixed-point outputs.

Any other pair of counts is refused.

`--remix MATRIX` (kemra.audio.matrices) instead applies one row of gains per output channel,
one gain per input channel: `remix` below, in a fixed float32 order.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy.typing as npt

from ..errors import AudioError
from .io import ReaderView
from .matrices import DOWNMIX_K as _K
from .matrices import Matrix, as_matrix

__all__ = ["DOWNMIX_K", "convert", "remix", "remixed"]

DOWNMIX_K = np.float32(_K)  # float32(1/sqrt 2); the named downmix layouts use the same value


def convert(chunk: npt.NDArray[np.float32], channels: int,
            out: npt.NDArray[np.float32] | None = None) -> npt.NDArray[np.float32]:
    """`chunk` (frames x source channels, float32) as `channels` channels, into `out` when given."""
    source = chunk.shape[1]
    dest = np.empty((len(chunk), channels), dtype=np.float32) if out is None else out[:len(chunk)]
    if source == channels:
        dest[:] = chunk
    elif source == 1:
        dest[:] = chunk
    elif source == 2 and channels == 1:
        np.add(chunk[:, 0], chunk[:, 1], out=dest[:, 0])
        dest *= np.float32(0.5)
    elif source == 6 and channels == 2:
        left, right, centre, surround_left, surround_right = (chunk[:, i] for i in (0, 1, 2, 4, 5))
        dest[:, 0] = left + DOWNMIX_K * centre + DOWNMIX_K * surround_left
        dest[:, 1] = right + DOWNMIX_K * centre + DOWNMIX_K * surround_right
    else:
        raise ValueError(_refusal(source, channels))
    return dest


def _refusal(source: int, channels: int) -> str:
    return (f"--channels {channels} from {source} channels: kemra converts mono to any count, stereo to mono "
            "and 5.1 to stereo")


def remix(audio: npt.ArrayLike, matrix: Matrix | str | Any,
          out: npt.NDArray[np.float32] | None = None) -> npt.NDArray[np.float32]:
    """`audio` (frames x inputs) through `matrix` (one row of gains per output channel: a Matrix,
    text such as "0.5,0.5" or "1,0;0,1;0.5,0.5", a layout's name such as "5.1-to-stereo", or rows
    of gains), as a new float32 (frames x outputs) array, or into `out`.

    The sum is in a fixed order, in float32: audio and gains are taken as float32, and output c is
    g[c][i] * x[i] over the inputs i whose gain is not zero, in index order, each product rounded
    to float32 and added left to right in float32 (a row of zeros gives +0.0). Inputs with a zero
    gain are left out, so a NaN in a dropped channel stays out of the others. It equals
    `x @ M.T` when every row has at most one non-zero gain, or at most two that are powers of two
    (products exact), for finite input and a non-zero result; otherwise a matrix product may add
    in another order or with fused multiply-adds, and differ in the last bits.
    Raises ValueError for a malformed matrix or a gain count other than the input's channels."""
    matrix = as_matrix(matrix)
    x = np.asarray(audio, dtype=np.float32)
    if x.ndim != 2:
        raise ValueError(f"audio must be 2-D (frames, channels), got {x.ndim}-D")
    if x.shape[1] != matrix.inputs:
        raise ValueError(_count_refusal(matrix, x.shape[1]))
    if out is not None and np.may_share_memory(out, x):
        raise ValueError("out must not overlap audio: a later row reads inputs an earlier one would overwrite")
    dest = np.empty((len(x), matrix.outputs), dtype=np.float32) if out is None else out[:len(x)]
    _mix(x, matrix, dest)
    return dest


def _mix(x: npt.NDArray[np.float32], matrix: Matrix, dest: npt.NDArray[np.float32]) -> None:
    product = np.empty(len(x), dtype=np.float32)  # NumPy ufuncs round each operation; none fuse
    for c, row in enumerate(matrix.rows):
        column = dest[:, c]
        first = True
        for i, gain in enumerate(row):
            if gain == 0.0:
                continue
            if first:
                np.multiply(x[:, i], np.float32(gain), out=column)
                first = False
            else:
                np.multiply(x[:, i], np.float32(gain), out=product)
                np.add(column, product, out=column)
        if first:
            column[:] = 0.0


def _count_refusal(matrix: Matrix, source: int) -> str:
    gains = "gain" if matrix.inputs == 1 else "gains"
    return (f"--remix {matrix.name} has {matrix.inputs} {gains} per row (one per input channel) and the input "
            f"has {source} channel{'' if source == 1 else 's'}")


class _Remixed(ReaderView):
    """An AudioReader whose chunks come out converted to `channels` (or through `matrix`, when
    given); everything else is the reader's."""

    def __init__(self, reader: Any, channels: int, matrix: Matrix | None = None) -> None:
        self._reader = reader
        self.channels = channels
        self._matrix = matrix
        self._buffer = np.empty((0, reader.channels), dtype=np.float32)

    def read(self, frames: int, out: npt.NDArray[np.float32] | None = None,
             scratch: Any = None) -> npt.NDArray[np.float32]:
        if len(self._buffer) < frames:
            self._buffer = np.empty((frames, self._reader.channels), dtype=np.float32)
        chunk = self._reader.read(frames, out=self._buffer, scratch=scratch)
        if self._matrix is None:
            return convert(chunk, self.channels, out)
        dest = np.empty((len(chunk), self.channels), dtype=np.float32) if out is None else out[:len(chunk)]
        _mix(chunk, self._matrix, dest)
        return dest


def remixed(reader: Any, channels: int | None, name: str, matrix: Matrix | str | Any = None) -> Any:
    """`reader` itself when no conversion is asked for or needed, else a converting view of it:
    to `channels` (convert), or through `matrix` (remix), chunk by chunk. An unsupported
    conversion, a matrix whose rows do not hold one gain per input channel, or both asked for,
    closes the reader and raises AudioError naming `name`."""
    if matrix is not None:
        try:
            matrix = as_matrix(matrix)
        except ValueError as e:
            reader.close()
            raise AudioError(f"{name}: --remix: {e}") from None
        if channels is not None:
            reader.close()
            raise AudioError(f"{name}: give --channels or --remix, not both")
        if matrix.inputs != reader.channels:
            reader.close()
            raise AudioError(f"{name}: {_count_refusal(matrix, reader.channels)}")
        return _Remixed(reader, matrix.outputs, matrix)
    if channels is None or channels == reader.channels:
        return reader
    source = reader.channels
    if channels < 1 or not (source == 1 or (source, channels) in ((2, 1), (6, 2))):
        reader.close()
        raise AudioError(f"{name}: {_refusal(source, channels)}")
    return _Remixed(reader, channels)
