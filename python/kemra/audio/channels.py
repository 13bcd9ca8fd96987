# SPDX-License-Identifier: BSD-3-Clause
"""Channel conversion of the input, before the chain (`kemra process --channels N`).

- mono to any count: every channel is a copy of the one.
- stereo to mono: float32(L + R) * 0.5, in float32.
- 5.1 (L, R, C, LFE, Ls, Rs, the WAV and FLAC order) to stereo: the ITU-R BS.775 downmix,
  L' = L + k C + k Ls and R' = R + k C + k Rs with k = float32(1/sqrt 2) = 0.70710677, evaluated
  left to right in float32; the LFE is dropped. Not scaled: full-scale material can reach
  1 + 2k (+7.7 dB), which the file layer counts as clipping for fixed-point outputs.

Any other pair of counts is refused.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy.typing as npt

from ..errors import AudioError
from .io import ReaderView

__all__ = ["DOWNMIX_K", "convert", "remix"]

DOWNMIX_K = np.float32(1 / np.sqrt(2))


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


class _Remixed(ReaderView):
    """An AudioReader whose chunks come out converted to `channels`; everything else is the reader's."""

    def __init__(self, reader: Any, channels: int) -> None:
        self._reader = reader
        self.channels = channels
        self._buffer = np.empty((0, reader.channels), dtype=np.float32)

    def read(self, frames: int, out: npt.NDArray[np.float32] | None = None,
             scratch: Any = None) -> npt.NDArray[np.float32]:
        if len(self._buffer) < frames:
            self._buffer = np.empty((frames, self._reader.channels), dtype=np.float32)
        return convert(self._reader.read(frames, out=self._buffer, scratch=scratch), self.channels, out)


def remix(reader: Any, channels: int | None, name: str) -> Any:
    """`reader` itself when no conversion is asked for or needed, else a converting view of it.
    An unsupported conversion closes the reader and raises AudioError naming `name`."""
    if channels is None or channels == reader.channels:
        return reader
    source = reader.channels
    if channels < 1 or not (source == 1 or (source, channels) in ((2, 1), (6, 2))):
        reader.close()
        raise AudioError(f"{name}: {_refusal(source, channels)}")
    return _Remixed(reader, channels)
