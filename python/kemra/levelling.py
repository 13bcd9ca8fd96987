# SPDX-License-Identifier: BSD-3-Clause
"""What `kemra process` does to levels after the chain: a final gain that normalises the output
(loudness or true peak, computed in a first pass over the processed audio), silence fed through
the chain so that tails ring out, and the level report of input and output.
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from .levels import Levels

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy.typing as npt

__all__ = ["Levelling", "MAX_GAIN_DB", "TAIL_AUTO_CAP_S", "GainRefused", "normalisation_gain", "AutoTail",
           "report_entry"]

MAX_GAIN_DB = 40.0
TAIL_AUTO_CAP_S = 60.0
TAIL_AUTO_QUIET_DB = -90.0
TAIL_AUTO_QUIET_S = 0.1


class GainRefused(ValueError):
    """The normalisation would need more gain than MAX_GAIN_DB."""


@dataclass(frozen=True)
class Levelling:
    """The level options of one run. `normalize_peak` and `true_peak_limit` are in dBTP."""

    normalize_lufs: float | None = None
    normalize_peak: float | None = None
    true_peak_limit: float | None = None
    tail_s: float | None = None  # silence fed after the input; None: none
    tail_auto: bool = False  # feed silence until the output has gone quiet
    meter: bool = False  # measure input and output for the report

    @property
    def normalises(self) -> bool:
        return self.normalize_lufs is not None or self.normalize_peak is not None or self.true_peak_limit is not None

    @property
    def has_tail(self) -> bool:
        return self.tail_auto or bool(self.tail_s)


def normalisation_gain(levels: Levels, levelling: Levelling) -> tuple[float, str | None]:
    """The gain in dB that brings the measured output to the requested level, and a warning
    when there is nothing to normalise (the gain is then 0). Raises GainRefused beyond +40 dB.

    The true-peak limit caps the gain of either normalisation, or alone lowers a file whose true
    peak is above it (and leaves the others as they are)."""
    gain: float | None = None
    wanted = ""
    if levelling.normalize_lufs is not None:
        if levels.integrated_lufs is None:
            return 0.0, ("no block is loud enough to measure loudness (silence, or shorter than 0.4 s): "
                         "--normalize-lufs left the level unchanged")
        gain = levelling.normalize_lufs - levels.integrated_lufs
        wanted = f"{levelling.normalize_lufs:g} LUFS"
    elif levelling.normalize_peak is not None:
        if not math.isfinite(levels.true_peak_dbtp):
            return 0.0, "the output is digital silence: --normalize-peak left the level unchanged"
        gain = levelling.normalize_peak - levels.true_peak_dbtp
        wanted = f"{levelling.normalize_peak:g} dBTP"
    if levelling.true_peak_limit is not None and math.isfinite(levels.true_peak_dbtp):
        headroom = levelling.true_peak_limit - levels.true_peak_dbtp
        gain = min(headroom, 0.0 if gain is None else gain)
    if gain is None:
        return 0.0, None
    if gain > MAX_GAIN_DB:
        raise GainRefused(f"reaching {wanted} needs {gain:+.1f} dB of gain, more than the {MAX_GAIN_DB:g} dB "
                          "allowed (is the file nearly silent?); nothing written")
    return gain, None


def apply_gain(chunk: npt.NDArray[np.float32], gain_db: float) -> npt.NDArray[np.float32]:
    """The chunk scaled in float32, the precision the chain works in, in place."""
    if gain_db == 0.0 or not len(chunk):
        return chunk
    factor = np.float32(10.0 ** (gain_db / 20.0))
    return np.multiply(chunk, factor, out=chunk)


class AutoTail:
    """Decides where an automatic tail ends: output after the input's length is held back while
    it stays below -90 dBFS and released when something louder follows; once 100 ms have stayed
    quiet the tail is over, and what is held back is dropped. So a chain with nothing to ring
    out adds nothing, and a tail ends at its last audible frame."""

    def __init__(self, sample_rate: int) -> None:
        self.threshold = 10.0 ** (TAIL_AUTO_QUIET_DB / 20.0)
        self.quiet_frames = max(1, round(TAIL_AUTO_QUIET_S * sample_rate))
        self._held: list[npt.NDArray[np.float32]] = []
        self._quiet = 0

    @property
    def finished(self) -> bool:
        return self._quiet >= self.quiet_frames

    def take(self, chunk: npt.NDArray[np.float32]) -> Iterator[npt.NDArray[np.float32]]:
        """Yields the output that is certain to belong to the tail."""
        if not len(chunk):
            return
        loud = np.flatnonzero(np.abs(chunk).max(axis=1) >= self.threshold)
        if not len(loud):
            self._held.append(chunk)
            self._quiet += len(chunk)
            return
        last = int(loud[-1]) + 1
        yield from self._held
        self._held = [chunk[last:]] if last < len(chunk) else []
        self._quiet = len(chunk) - last
        yield chunk[:last]


def _levels(levels: Levels | None) -> dict[str, Any] | None:
    return None if levels is None else levels.as_dict()


def report_entry(source: str, target: str, input_levels: Levels | None, output_levels: Levels | None,
                 gain_db: float | None, tail_frames: int, sample_rate: int) -> dict[str, Any]:
    """One file's object in the JSON report."""
    return {
        "input": source,
        "output": target,
        "input_levels": _levels(input_levels),
        "output_levels": _levels(output_levels),
        "gain_db": gain_db,
        "tail_s": tail_frames / sample_rate if sample_rate else 0.0,
    }
