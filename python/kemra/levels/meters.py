# SPDX-License-Identifier: BSD-3-Clause
"""Level meters: sample peak, true peak, RMS and loudness (integrated, range, short-term).

A `Meter` is fed audio in chunks of any length and can be read at any time; the readings do not
depend on how the audio was cut into chunks. Loudness follows ITU-R BS.1770-4 (K-weighting,
400 ms blocks every 100 ms, an absolute gate at -70 LUFS and a relative gate 10 LU below the
absolute-gated level); loudness range follows EBU Tech 3342 (3 s windows every 100 ms, a relative
gate 20 LU below, the spread from the 10th to the 95th percentile).

True peak is the largest magnitude of the signal 4x oversampled by the interpolator of BS.1770-4
Annex 2 (48 taps in four phases), at every sample rate: above 48 kHz it simply oversamples more
finely than the Annex requires. The work per sample (the filters, in double precision) is done
by `_kemra_stream.MeterFilter`; this module designs the loudness filter and does the gating.

The meter keeps five numbers per 100 ms of audio, never the samples: about 14 MB for ten hours.
"""

from __future__ import annotations

import math
from array import array
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np

from _kemra_stream import MeterFilter

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy.typing as npt

    F64 = npt.NDArray[np.float64]

__all__ = ["Levels", "Meter", "Timeline", "channel_weights", "k_weighting", "level_db", "measure",
           "MIN_SAMPLE_RATE"]

# Analog prototype of the K-weighting pre-filter (a high shelf) and its RLB highpass. The bilinear
# transform of these reproduces the coefficients BS.1770 tabulates for 48 kHz, and extends them
# to any sample rate.
_SHELF_HZ = 1681.974450955533
_SHELF_GAIN_DB = 3.999843853973347
_SHELF_Q = 0.7071752369554196
_SHELF_BANDWIDTH = 0.4996667741545416
_HIGHPASS_HZ = 38.13547087602444
_HIGHPASS_Q = 0.5003270373238773

# Below twice the shelf frequency the shelf would lie above Nyquist: K-weighting is undefined.
MIN_SAMPLE_RATE = math.floor(2.0 * _SHELF_HZ) + 1

# BS.1770's block loudness is -0.691 + 10 log10(weighted mean square): the offset cancels the
# K-weighting's gain at 1 kHz, so that a 1 kHz sine on two channels reads its peak level in LUFS.
_LOUDNESS_OFFSET = -0.691
_ABSOLUTE_GATE_LUFS = -70.0
_RELATIVE_GATE_LU = -10.0
_RANGE_GATE_LU = -20.0
_RANGE_PERCENTILES = (10.0, 95.0)

_SEGMENTS_PER_SECOND = 10       # the 100 ms hop of both block lengths
_MOMENTARY_SEGMENTS = 4         # 400 ms
_SHORT_TERM_SEGMENTS = 30       # 3 s


def level_db(amplitude: float) -> float:
    """20 log10 of an amplitude; -inf for silence."""
    return 20.0 * math.log10(amplitude) if amplitude > 0.0 else -math.inf


def _loudness(energy: F64) -> F64:
    with np.errstate(divide="ignore"):
        return _LOUDNESS_OFFSET + 10.0 * np.log10(energy)


def k_weighting(sample_rate: int) -> F64:
    """The K-weighting filter at `sample_rate` as second-order sections (scipy's `sos` layout)."""
    if sample_rate < MIN_SAMPLE_RATE:
        raise ValueError(f"loudness needs a sample rate of at least {MIN_SAMPLE_RATE} Hz, got {sample_rate} Hz")
    k = math.tan(math.pi * _SHELF_HZ / sample_rate)
    vh = 10.0 ** (_SHELF_GAIN_DB / 20.0)
    vb = vh ** _SHELF_BANDWIDTH
    a0 = 1.0 + k / _SHELF_Q + k * k
    shelf = [(vh + vb * k / _SHELF_Q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / _SHELF_Q + k * k) / a0,
             1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / _SHELF_Q + k * k) / a0]
    k = math.tan(math.pi * _HIGHPASS_HZ / sample_rate)
    a0 = 1.0 + k / _HIGHPASS_Q + k * k
    # The numerator stays (1, -2, 1) as BS.1770 tabulates it, not divided by a0: the -0.691 offset
    # was calibrated on that filter, whose pass band sits 0.04 dB above unity.
    highpass = [1.0, -2.0, 1.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / _HIGHPASS_Q + k * k) / a0]
    return np.array([shelf, highpass], dtype=np.float64)


def channel_weights(channels: int) -> tuple[float, ...]:
    """BS.1770 channel weights by position: five channels are L R C Ls Rs, six are 5.1 (L R C LFE
    Ls Rs, the LFE not counted); any other count weighs every channel 1.0."""
    if channels == 5:
        return (1.0, 1.0, 1.0, 1.41, 1.41)
    if channels == 6:
        return (1.0, 1.0, 1.0, 0.0, 1.41, 1.41)
    return (1.0,) * channels


def _json_number(value: float | None) -> float | None:
    return value if value is not None and math.isfinite(value) else None


@dataclass(frozen=True)
class Levels:
    """The readings of a whole signal. Levels of silence are -inf; a loudness that no block
    passing the gates defines (silence, or audio shorter than one block) is None."""

    sample_rate: int
    channels: int
    frames: int
    sample_peak_dbfs: float
    true_peak_dbtp: float
    rms_dbfs: float
    integrated_lufs: float | None
    loudness_range_lu: float | None
    nonfinite_samples: int = 0

    @property
    def duration_s(self) -> float:
        return self.frames / self.sample_rate

    def as_dict(self) -> dict[str, Any]:
        """Plain JSON-able values; -inf (silence) becomes null, as JSON has no infinity."""
        return {
            "sample_rate": self.sample_rate,
            "channels": self.channels,
            "frames": self.frames,
            "duration_s": self.duration_s,
            "sample_peak_dbfs": _json_number(self.sample_peak_dbfs),
            "true_peak_dbtp": _json_number(self.true_peak_dbtp),
            "rms_dbfs": _json_number(self.rms_dbfs),
            "integrated_lufs": _json_number(self.integrated_lufs),
            "loudness_range_lu": _json_number(self.loudness_range_lu),
            "nonfinite_samples": self.nonfinite_samples,
        }


@dataclass(frozen=True)
class Timeline:
    """Readings every 100 ms. `times_s[i]` is the end of the i-th 100 ms segment; loudness values
    are those of the window ending there (NaN until the window has filled), peaks and RMS those of
    the segment itself."""

    times_s: F64
    momentary_lufs: F64
    short_term_lufs: F64
    sample_peak_dbfs: F64
    true_peak_dbtp: F64
    rms_dbfs: F64


def _windowed(energy: F64, frames: F64, width: int) -> F64:
    """Mean energy of every run of `width` consecutive segments."""
    if len(energy) < width:
        return np.zeros(0)
    sums = np.lib.stride_tricks.sliding_window_view(energy, width).sum(axis=1)
    counts = np.lib.stride_tricks.sliding_window_view(frames, width).sum(axis=1)
    result: F64 = sums / counts
    return result


def _gated_mean_loudness(energies: F64, relative_gate_lu: float) -> tuple[F64, float] | None:
    """The blocks that pass the absolute gate and the relative gate, and the gated loudness."""
    loudness = _loudness(energies)
    passed = energies[loudness > _ABSOLUTE_GATE_LUFS]
    if passed.size == 0:
        return None
    gate = float(_loudness(np.array([passed.mean()]))[0]) + relative_gate_lu
    passed = passed[_loudness(passed) > gate]
    return passed, float(_loudness(np.array([passed.mean()]))[0])


def _loudness_range(short_term: F64) -> float | None:
    gated = _gated_mean_loudness(short_term, _RANGE_GATE_LU)
    if gated is None:
        return None
    values = np.sort(_loudness(gated[0]))
    # The nearest-rank percentiles of EBU Tech 3342's reference code (1-based, rounded half up).
    low, high = (values[int(math.floor((len(values) - 1) * p / 100.0 + 0.5))] for p in _RANGE_PERCENTILES)
    return float(high - low)


class Meter:
    """Accumulates the readings of a stream of `channels`-channel audio at `sample_rate`.

    `add` takes chunks of shape (frames, channels) (or (frames,) for one channel), as float32.
    Non-finite samples are counted and measured as 0.0, so one NaN cannot poison the filters'
    state for the rest of the stream.
    """

    def __init__(self, sample_rate: int, channels: int) -> None:
        if channels < 1:
            raise ValueError(f"a meter needs at least one channel, got {channels}")
        self.sample_rate = int(sample_rate)
        self.channels = int(channels)
        self._filter = MeterFilter(k_weighting(self.sample_rate).tolist(), list(channel_weights(self.channels)))
        self._frames = 0
        self._nonfinite = 0
        self._energy_total = 0.0
        self._peak = 0.0
        self._true_peak = 0.0
        # The open 100 ms segment, and one entry per closed segment.
        self._open = [0.0, 0.0, 0.0, 0.0, 0]  # weighted energy, energy, peak, true peak, frames
        self._segments: tuple[array[float], ...] = tuple(array("d") for _ in range(5))

    @property
    def frames(self) -> int:
        return self._frames

    def _segment_end(self, index: int) -> int:
        """First frame after segment `index`; segments follow 100 ms of the rate, rounded down."""
        return (index + 1) * self.sample_rate // _SEGMENTS_PER_SECOND

    def add(self, chunk: npt.ArrayLike) -> None:
        x = np.asarray(chunk, dtype=np.float32)
        if x.ndim == 1 and self.channels == 1:
            x = x[:, np.newaxis]
        if x.ndim != 2 or x.shape[1] != self.channels:
            raise ValueError(f"expected a chunk of shape (frames, {self.channels}), got {x.shape}")
        frames = x.shape[0]
        if frames == 0:
            return
        readings, nonfinite = self._filter.process(x)
        self._nonfinite += nonfinite
        weighted_energy, energy, peak, true_peak = readings

        self._energy_total += float(energy.sum())
        self._peak = max(self._peak, float(peak.max()))
        self._true_peak = max(self._true_peak, float(true_peak.max()))

        start, first_frame = 0, self._frames
        while start < frames:
            end = min(frames, self._segment_end(len(self._segments[0])) - first_frame)
            piece = slice(start, end)
            self._open[0] += float(weighted_energy[piece].sum())
            self._open[1] += float(energy[piece].sum())
            self._open[2] = max(self._open[2], float(peak[piece].max()))
            self._open[3] = max(self._open[3], float(true_peak[piece].max()))
            self._open[4] += end - start
            if first_frame + end == self._segment_end(len(self._segments[0])):
                for store, value in zip(self._segments, self._open):
                    store.append(float(value))
                self._open = [0.0, 0.0, 0.0, 0.0, 0]
            start = end
        self._frames += frames

    def levels(self) -> Levels:
        """The readings of everything added so far (the meter can go on after this)."""
        weighted, frames = (np.array(store, dtype=np.float64) for store in (self._segments[0], self._segments[4]))
        momentary = _windowed(weighted, frames, _MOMENTARY_SEGMENTS)
        gated = _gated_mean_loudness(momentary, _RELATIVE_GATE_LU)
        samples = self._frames * self.channels
        return Levels(
            sample_rate=self.sample_rate,
            channels=self.channels,
            frames=self._frames,
            sample_peak_dbfs=level_db(self._peak),
            true_peak_dbtp=level_db(max(self._true_peak, self._filter.tail_true_peak())),
            rms_dbfs=level_db(math.sqrt(self._energy_total / samples)) if samples else -math.inf,
            integrated_lufs=None if gated is None else gated[1],
            loudness_range_lu=_loudness_range(_windowed(weighted, frames, _SHORT_TERM_SEGMENTS)),
            nonfinite_samples=self._nonfinite,
        )

    def timeline(self) -> Timeline:
        """Readings every 100 ms over the closed segments (a last partial segment is left out)."""
        weighted, energy, peak, true_peak, frames = (np.array(s, dtype=np.float64) for s in self._segments)
        count = len(frames)

        def padded(width: int) -> F64:
            values = np.full(count, np.nan)
            values[width - 1:] = _loudness(_windowed(weighted, frames, width))
            return values

        with np.errstate(divide="ignore"):
            return Timeline(
                times_s=np.cumsum(frames) / self.sample_rate,
                momentary_lufs=padded(_MOMENTARY_SEGMENTS),
                short_term_lufs=padded(_SHORT_TERM_SEGMENTS),
                sample_peak_dbfs=20.0 * np.log10(peak),
                true_peak_dbtp=20.0 * np.log10(true_peak),
                rms_dbfs=10.0 * np.log10(energy / (frames * self.channels)),
            )


def measure(audio: npt.ArrayLike, sample_rate: int) -> Levels:
    """The readings of a whole (frames, channels) or (frames,) signal in one call."""
    samples = np.asarray(audio)
    meter = Meter(sample_rate, 1 if samples.ndim == 1 else samples.shape[1])
    meter.add(samples)
    return meter.levels()
