# SPDX-License-Identifier: BSD-3-Clause
"""What `kemra process` does to levels after the chain: a final gain that normalises the output
(loudness or true peak, computed in a first pass over the processed audio), silence fed through
the chain so that tails ring out, and the level report of input and output.
"""

from __future__ import annotations

# Imported where used: the command line reads the level targets' ranges from here while parsing,
# before NumPy is needed.

import math
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # NumPy and the meters are not loaded to check the command line's level options
    import numpy as np
    import numpy.typing as npt

    from .meters import Levels

__all__ = ["Levelling", "MAX_GAIN_DB", "TAIL_AUTO_CAP_S", "GainRefused", "normalisation_gain", "AutoTail",
           "report_entry", "LOUDNESS_TOLERANCE_LU", "Landing", "limited_loudness_gain", "land_loudness",
           "limiter_specs", "landing_miss", "TARGET_RANGE", "target_problem"]

# The levels a normalisation may aim at or limit to, in LUFS or dBTP: loudness below -70 LUFS is
# never measured (the absolute gate of the meter), and 10 above full scale is more than any
# file holds that is meant to be heard. Beyond these a target is a mistake, refused before any work.
TARGET_RANGE = (-70.0, 10.0)
MAX_GAIN_DB = 40.0
TAIL_AUTO_CAP_S = 60.0
TAIL_AUTO_QUIET_DB = -90.0
TAIL_AUTO_QUIET_S = 0.1
# A loudness target counts as met within this; the landing aims well inside it, so that an
# encoder's small change of level still lands.
LOUDNESS_TOLERANCE_LU = 0.1
_LANDING_AIM_LU = 0.03
_LANDING_PASSES = 6
# Below this many LU per dB of gain, more gain into the limiter no longer makes the output louder.
_SATURATED_SLOPE = 0.05


def target_problem(value: float, unit: str) -> str | None:
    """Why `value` cannot be a level target in `unit` (LUFS or dBTP), or None."""
    low, high = TARGET_RANGE
    if not math.isfinite(value):
        return f"{value} is not a finite number"
    if not low <= value <= high:
        return f"{value:g} {unit} is outside the range of targets, {low:g} to {high:g} {unit}"
    return None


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

    def __post_init__(self) -> None:
        for option, value, unit in (("--normalize-lufs", self.normalize_lufs, "LUFS"),
                                    ("--normalize-peak", self.normalize_peak, "dBTP"),
                                    ("--true-peak-limit", self.true_peak_limit, "dBTP")):
            problem = None if value is None else target_problem(value, unit)
            if problem is not None:
                raise ValueError(f"{option}: {problem}")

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


def limited_loudness_gain(levels: Levels, levelling: Levelling) -> float | None:
    """With --normalize-lufs and --true-peak-limit, when capping the gain at the true-peak limit
    would leave the output short of the loudness: the gain that reaches the loudness, whose peaks
    a true-peak limiter at the limit then holds (instead of a lower gain). None otherwise.
    Raises GainRefused beyond +40 dB."""
    target, limit = levelling.normalize_lufs, levelling.true_peak_limit
    if target is None or limit is None or levels.integrated_lufs is None or not math.isfinite(levels.true_peak_dbtp):
        return None
    gain = target - levels.integrated_lufs
    if levels.true_peak_dbtp + gain <= limit:
        return None
    if gain > MAX_GAIN_DB:
        raise GainRefused(f"reaching {target:g} LUFS needs {gain:+.1f} dB of gain, more than the {MAX_GAIN_DB:g} dB "
                          "allowed (is the file nearly silent?); nothing written")
    return gain


def limiter_specs(gain_db: float, ceiling_dbtp: float) -> list[dict[str, Any]]:
    """The effects appended to a chain to land its output: the gain, then the true-peak limiter."""
    return [{"type": "gain", "db": gain_db}, {"type": "true_peak_limiter", "ceiling_db": ceiling_dbtp}]


@dataclass(frozen=True)
class Landing:
    """How a loudness was landed under a true-peak ceiling: the gain before the limiter, the
    limiter's ceiling, the output's levels, and why the target was missed (None when met).
    `deficits` are what the tries found of the limiter's loss (see land_loudness), for a later
    landing of the same output under another ceiling."""

    gain_db: float
    ceiling_dbtp: float
    levels: Levels
    peak_reduction_db: float  # how far the limiter held the loudest peak down
    missed: str | None = None
    deficits: tuple[tuple[float, float], ...] = ()
    unsettled: bool = False  # missed only for want of tries: more would land it

    def report(self) -> dict[str, Any]:
        return {"ceiling_dbtp": self.ceiling_dbtp, "gain_db": self.gain_db,
                "peak_reduction_db": self.peak_reduction_db}


# The limiter's loss of loudness grows about as a power of how far the gain drives the peaks over
# the ceiling (from about 1.8 to 2.9 on speech through a podcast chain, whether it holds peaks down
# by 1 or by 18 dB); 2.5 is assumed until two tries measure it.
_DEFICIT_POWER = 2.5
_DEFICIT_POWERS = (1.0, 6.0)


def _deficit_gain(deficits: Sequence[tuple[float, float]], target_lufs: float, loudness_before: float,
                  onset_db: float) -> float | None:
    """The gain that the fitted loss model says lands on `target_lufs`, or None when the model
    cannot tell (no usable try).

    The output through gain g and the limiter reads L0 + g - R(o), where L0 is the loudness
    before the gain, o = g - onset the dB by which the gain drives the loudest true peak over the
    ceiling, and R the loss, 0 for o <= 0. R(o) = a * o**p is fitted to the two tries nearest the
    target (one try: p assumed)."""
    usable = [(o, r) for o, r in deficits if o > 1e-3 and r > 1e-4]
    if not usable:
        return None
    usable.sort(key=lambda pair: abs(loudness_before + onset_db + pair[0] - pair[1] - target_lufs))
    (o1, r1) = usable[0]
    power = _DEFICIT_POWER
    for o2, r2 in usable[1:]:
        if abs(math.log(o2 / o1)) > 1e-3:
            power = min(max(math.log(r2 / r1) / math.log(o2 / o1), _DEFICIT_POWERS[0]), _DEFICIT_POWERS[1])
            break
    scale = r1 / float(o1 ** power)

    def short(o: float) -> float:  # how far the model's output at overshoot o lies below the target
        return target_lufs - (loudness_before + onset_db + o - scale * float(o ** power))

    if short(0.0) <= 0.0:
        return target_lufs - loudness_before  # no peak needs holding
    # The model's output is loudest where its slope 1 - a p o^(p-1) falls to 0.
    top = float((1.0 / (scale * power)) ** (1.0 / (power - 1.0))) if power > 1.0 else MAX_GAIN_DB * 4
    top = min(top, MAX_GAIN_DB * 4)
    if short(top) > 0.0:
        # Beyond the model's reach: its loss grows too fast where it extrapolates far from the
        # tries (the true loss grows ever more slowly), so the loudest gain it knows is tried.
        return min(onset_db + top, MAX_GAIN_DB) if top < MAX_GAIN_DB * 4 else None
    low, high = 0.0, top
    for _ in range(60):
        middle = 0.5 * (low + high)
        if short(middle) > 0.0:
            low = middle
        else:
            high = middle
    return onset_db + 0.5 * (low + high)


def land_loudness(measure: Callable[[float], Levels], gain_db: float, target_lufs: float, ceiling_dbtp: float,
                  peak_before_dbtp: float, loudness_before: float | None = None,
                  known: Sequence[tuple[float, float]] = (), passes: int = _LANDING_PASSES) -> Landing:
    """Corrects `gain_db` until `measure(gain)` (the output through that gain and a true-peak
    limiter at `ceiling_dbtp`) lands within 0.03 LU of `target_lufs`. The limiter lowers the
    loudness by more the harder the gain drives the peaks into it, so each try adds less
    loudness per dB than the last: with `loudness_before` (the loudness before the gain), the
    next gain comes from a model of that loss fitted to the tries (and to `known`, the losses
    an earlier landing of the same output measured: the limiter scales with its ceiling, so they
    hold under any ceiling), else it follows the slope of the last two. Stops, saying why, where
    more gain no longer makes the output louder (the ceiling holds it down), or would pass
    +40 dB, or after `passes` tries (the Landing is then `unsettled`). `peak_before_dbtp` is the
    true peak before the gain, for the model and the report of the limiter's action."""
    tried: list[tuple[float, Levels]] = []
    onset = ceiling_dbtp - peak_before_dbtp  # the gain above which the limiter acts
    modelled = loudness_before is not None and math.isfinite(onset)
    deficits: list[tuple[float, float]] = list(known) if modelled else []

    def landing(gain: float, levels: Levels, missed: str | None, unsettled: bool = False) -> Landing:
        held = max(0.0, peak_before_dbtp + gain - levels.true_peak_dbtp)
        return Landing(gain, ceiling_dbtp, levels, held, missed, tuple(deficits), unsettled)

    def closest() -> tuple[float, Levels]:
        return min(tried, key=lambda t: math.inf if t[1].integrated_lufs is None
                   else abs(target_lufs - t[1].integrated_lufs))

    if modelled and deficits:  # an earlier landing's tries already tell where to start
        start = _deficit_gain(deficits, target_lufs, loudness_before, onset)  # type: ignore[arg-type]
        gain_db = start if start is not None else gain_db
    for _ in range(passes):
        levels = measure(gain_db)
        tried.append((gain_db, levels))
        if levels.integrated_lufs is None:
            return landing(gain_db, levels, "no block is loud enough to measure loudness")
        if modelled:
            deficits.append((gain_db - onset, loudness_before + gain_db - levels.integrated_lufs))  # type: ignore[operator]
        miss = target_lufs - levels.integrated_lufs
        if abs(miss) <= _LANDING_AIM_LU:
            return landing(gain_db, levels, None)
        slope = 1.0
        if len(tried) >= 2:
            (g0, l0), (g1, l1) = tried[-2], tried[-1]
            slope = (l1.integrated_lufs - l0.integrated_lufs) / (g1 - g0) if g1 != g0 else 0.0  # type: ignore[operator]
            if miss > 0 and slope < _SATURATED_SLOPE:
                gain, best = closest()
                return landing(gain, best, f"the {round(ceiling_dbtp, 2):g} dBTP ceiling holds the loudness down "
                                           "(more gain into the limiter no longer makes it louder)")
        step = miss / max(slope, _SATURATED_SLOPE)
        if modelled:
            guess = _deficit_gain(deficits, target_lufs, loudness_before, onset)  # type: ignore[arg-type]
            # Trusted only where it moves the way the miss says (else the secant's step stands).
            if guess is not None and (guess - gain_db) * miss > 0 and guess != gain_db:
                step = guess - gain_db
        if gain_db + step > MAX_GAIN_DB:
            gain, best = closest()
            return landing(gain, best, f"it would need more than {MAX_GAIN_DB:g} dB of gain into the limiter")
        gain_db += step
    gain, best = closest()
    return landing(gain, best, f"the loudness did not settle within {passes} passes", unsettled=True)


def landing_miss(levels: Levels, levelling: Levelling) -> tuple[bool, bool]:
    """Whether `levels` miss the loudness target by more than 0.1 LU, and the true-peak limit."""
    loud = (levelling.normalize_lufs is not None and levels.integrated_lufs is not None
            and abs(levels.integrated_lufs - levelling.normalize_lufs) > LOUDNESS_TOLERANCE_LU)
    peak = levelling.true_peak_limit is not None and levels.true_peak_dbtp > levelling.true_peak_limit
    return loud, peak


def apply_gain(chunk: npt.NDArray[np.float32], gain_db: float) -> npt.NDArray[np.float32]:
    """The chunk scaled in float32, the precision the chain works in, in place."""
    if gain_db == 0.0 or not len(chunk):
        return chunk
    import numpy as np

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
        import numpy as np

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
                 gain_db: float | None, tail_frames: int, sample_rate: int,
                 limiter: dict[str, Any] | None = None) -> dict[str, Any]:
    """One file's object in the JSON report; `limiter` is Landing.report() when one held the peaks."""
    return {
        "input": source,
        "output": target,
        "input_levels": _levels(input_levels),
        "output_levels": _levels(output_levels),
        "gain_db": gain_db,
        "tail_s": tail_frames / sample_rate if sample_rate else 0.0,
        "limiter": limiter,
    }
