# SPDX-License-Identifier: BSD-3-Clause
"""Edits of a file's length and ends, done on the input before the chain, streamed in chunks.

`kemra process --trim/--duration/--pad/--fade-in/--fade-out/--reverse/--speed` (and `Edits` in
Python) change the input the chain is fed, in this order:

1. trim: the frames from START up to END (or DURATION frames from START);
2. reverse: the trimmed frames back to front (spooled to a temporary file, then read backwards);
3. speed: tempo and pitch together, by resampling (kemra.audio.rates) as if the audio had been
   recorded at FACTOR times the rate: n frames become floor(n / FACTOR + 1/2);
4. trim silence: the silence at the ends cut down to a margin, and shorten pauses: each pause
   inside longer than MAX cut to MAX (kemra.audio.silence says how sound and silence are told
   apart, frame by frame);
5. fades: over the first and the last frames of what steps 1-4 give (the fade-out ends at the end
   of the file, or of the trim);
6. pad: silence before and after.

Times are seconds, or frames with an `f` suffix (`4800f`); seconds become round(seconds * rate)
frames at the input file's own rate (before any `--rate` conversion, which follows the edits).

Fades, frame-exact: a fade of F frames gives frame i of the fade-in (i = 0 .. F-1, from the first
frame) the gain g(x) with x = float32(i / F), so the first frame is silent and the gain reaches 1
at frame F; a fade-out is its mirror, frame j counted back from the last frame (j = 0 for the last)
gets g(float32(j / F)), so the last frame is silent. The curves, in float32:

- linear: g(x) = x;
- sine: g(x) = sin(x * pi/2), the equal-power quarter sine (a fade-in and a fade-out of the same
  length crossing sum to constant power);
- log: g(x) = (1000^x - 1) / 999, the tape-style fade that is linear in decibels over its last
  60 dB: its level rises by 6 dB for each tenth of the fade near the top, and it starts at 0 and
  ends at 1 exactly.

The sample is multiplied by g in float32. Memory stays bounded: the source is read in the
package's fixed chunks (CHUNK_FRAMES), a fade-out holds back its own F frames, and a reversed
stretch lives in a temporary file, never in memory.
"""

from __future__ import annotations

import math
import re
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from fractions import Fraction
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy.typing as npt

from ..errors import AudioError
from .io import CHUNK_FRAMES, ReaderView, take_pending
from .rates import Resampler, output_frames
from .silence import silence_edited

__all__ = ["CURVES", "Edits", "Span", "edit", "edited", "fade_gains", "parse_milliseconds", "parse_span"]

CURVES = ("linear", "sine", "log")
SPEED_RANGE = (0.1, 10.0)
_SPEED_DENOMINATOR = 1000  # FACTOR is taken as the nearest fraction with at most this denominator

_SPAN = re.compile(r"\s*(?:(\d+)\s*f|(\d+(?:\.\d*)?|\.\d+)(?:\s*s)?)\s*", re.IGNORECASE)


@dataclass(frozen=True)
class Span:
    """A length or a position: `value` seconds, or `value` frames when `frames`."""

    value: float
    frames: bool = False

    def at(self, rate: int) -> int:
        """The number of frames at `rate`."""
        return int(self.value) if self.frames else round(self.value * rate)

    def __str__(self) -> str:
        return f"{int(self.value)}f" if self.frames else f"{self.value:g}"


def parse_span(text: str | float | int | Span) -> Span:
    """`1.5` or `"1.5"` (seconds), `"4800f"` (frames); ValueError for anything else."""
    if isinstance(text, Span):
        return text
    if isinstance(text, bool):
        raise ValueError(f"{text!r} is not a time (seconds, or frames like 4800f)")
    if isinstance(text, (int, float)):
        if not math.isfinite(text) or text < 0:
            raise ValueError(f"{text!r} is not a time of 0 or more seconds")
        return Span(float(text))
    match = _SPAN.fullmatch(str(text))
    if match is None:
        raise ValueError(f"{text!r} is not a time (seconds like 1.5, or frames like 4800f)")
    if match.group(1) is not None:
        return Span(int(match.group(1)), frames=True)
    return Span(float(match.group(2)))


def parse_milliseconds(text: str | float | int | Span) -> Span:
    """`200` or `"200"` milliseconds, `"1600f"` frames; ValueError for anything else."""
    if isinstance(text, Span):
        return text
    span = parse_span(text)
    return span if span.frames else Span(span.value / 1000.0)


def _pair(text: str | None) -> tuple[Span | None, Span | None]:
    if text is None:
        return None, None
    first, _, second = str(text).partition(":")
    return (parse_span(first) if first.strip() else None), (parse_span(second) if second.strip() else None)


@dataclass(frozen=True)
class Edits:
    """What to do to the input before the chain (see the module's text for the order)."""

    start: Span | None = None
    end: Span | None = None  # a position in the file, not a length
    duration: Span | None = None  # a length from `start`; not with `end`
    pad_before: Span | None = None
    pad_after: Span | None = None
    fade_in: Span | None = None
    fade_out: Span | None = None
    curve: str = "linear"
    reverse: bool = False
    speed: float | None = None
    trim_silence: bool = False
    shorten_pauses: Span | None = None  # the longest pause kept
    silence_threshold: float = -50.0  # dBFS
    silence_min: Span = Span(0.01)  # the shortest sound (and pause) that counts as one
    silence_margin: Span = Span(0.1)  # kept before the first sound and after the last

    @classmethod
    def make(cls, *, trim: str | None = None, duration: str | float | None = None, pad: str | None = None,
             fade_in: str | float | None = None, fade_out: str | float | None = None, curve: str = "linear",
             reverse: bool = False, speed: float | None = None, trim_silence: bool = False,
             shorten_pauses: str | float | None = None, silence_threshold: float = -50.0,
             silence_min: str | float = 0.01, silence_margin: str | float = 0.1) -> Edits:
        """From the command line's words: `trim="START[:END]"`, `pad="BEFORE[:AFTER]"`, times as
        seconds or `NNNNf` frames; `shorten_pauses` in milliseconds (or `NNNNf` frames).
        ValueError names what is wrong."""
        start, end = _pair(trim)
        before, after = _pair(pad)
        edits = cls(start, end, None if duration is None else parse_span(duration), before, after,
                    None if fade_in is None else parse_span(fade_in),
                    None if fade_out is None else parse_span(fade_out), curve, reverse, speed,
                    bool(trim_silence), None if shorten_pauses is None else parse_milliseconds(shorten_pauses),
                    silence_threshold, parse_span(silence_min), parse_span(silence_margin))
        edits.check()
        return edits

    def check(self) -> None:
        if self.end is not None and self.duration is not None:
            raise ValueError("give the trim's END or --duration, not both")
        if self.curve not in CURVES:
            raise ValueError(f"unknown fade curve {self.curve!r} (use one of: {', '.join(CURVES)})")
        if self.speed is not None:
            if isinstance(self.speed, bool) or not isinstance(self.speed, (int, float)) or not (
                    SPEED_RANGE[0] <= self.speed <= SPEED_RANGE[1]):
                raise ValueError(f"speed {self.speed!r} is out of range ({SPEED_RANGE[0]:g} to {SPEED_RANGE[1]:g})")
        if isinstance(self.silence_threshold, bool) or not isinstance(self.silence_threshold, (int, float)) or not (
                -200.0 <= self.silence_threshold <= 0.0):
            raise ValueError(f"silence threshold {self.silence_threshold!r} is out of range (-200 to 0 dBFS)")
        for name in ("start", "end", "duration", "pad_before", "pad_after", "fade_in", "fade_out", "shorten_pauses",
                     "silence_min", "silence_margin"):
            value = getattr(self, name)
            if value is not None and not isinstance(value, Span):
                raise ValueError(f"{name} must be a Span, not {value!r}")

    def __bool__(self) -> bool:
        return any(getattr(self, name) not in (None, False) for name in (
            "start", "end", "duration", "pad_before", "pad_after", "fade_in", "fade_out", "reverse", "speed",
            "trim_silence", "shorten_pauses"))

    def silence_edits(self) -> bool:
        """Whether the length depends on the samples (so is known only at the end)."""
        return self.trim_silence or self.shorten_pauses is not None

    def speed_ratio(self) -> Fraction | None:
        """FACTOR as the fraction the resampler runs at (None: no change of speed)."""
        if self.speed is None:
            return None
        ratio = Fraction(self.speed).limit_denominator(_SPEED_DENOMINATOR)
        return None if ratio == 1 else ratio

    def frames(self, source_frames: int, rate: int) -> int:
        """The edited length of a source of `source_frames` frames."""
        start = self.start.at(rate) if self.start is not None else 0
        stop = self._stop(rate)
        n = max(0, min(source_frames, stop if stop is not None else source_frames) - start)
        ratio = self.speed_ratio()
        if ratio is not None:
            n = output_frames(n, ratio.numerator, ratio.denominator)
        return n + self._pads(rate)

    def _stop(self, rate: int) -> int | None:
        start = self.start.at(rate) if self.start is not None else 0
        if self.end is not None:
            return max(start, self.end.at(rate))
        if self.duration is not None:
            return start + self.duration.at(rate)
        return None

    def problem(self, rate: int) -> str | None:
        """What is wrong with these edits at `rate` (an END before START), or None."""
        if self.end is not None:
            start = self.start.at(rate) if self.start is not None else 0
            if self.end.at(rate) < start:
                return f"the trim ends at {self.end} ({self.end.at(rate)} frames), before it starts ({start} frames)"
        return None

    def _pads(self, rate: int) -> int:
        return sum(span.at(rate) for span in (self.pad_before, self.pad_after) if span is not None)


def fade_gains(positions: npt.NDArray[np.int64], length: int, curve: str) -> npt.NDArray[np.float32]:
    """The gains g(float32(i / length)) of a fade-in at frames `positions` (see the module's text)."""
    x = (positions / length).astype(np.float32)
    if curve == "linear":
        return x
    if curve == "sine":
        return np.sin(x * np.float32(math.pi / 2))
    if curve == "log":
        return (np.power(np.float32(1000.0), x) - np.float32(1.0)) / np.float32(999.0)
    raise ValueError(f"unknown fade curve {curve!r}")


# --- the stages, each a generator of float32 (frames, channels) chunks --------------------------------

def _trimmed(read: Callable[[int], np.ndarray], start: int, stop: int | None) -> Iterator[np.ndarray]:
    """The source's frames [start, stop), read in the package's fixed chunks from its start."""
    position = 0
    while stop is None or position < stop:
        chunk = read(CHUNK_FRAMES)
        if not len(chunk):
            return
        low, high = position, position + len(chunk)
        position = high
        first = max(start, low) - low
        last = (min(stop, high) if stop is not None else high) - low
        if last > first:
            yield chunk[first:last]


def _reversed(chunks: Iterator[np.ndarray], channels: int) -> Iterator[np.ndarray]:
    """All of `chunks`, back to front: spooled to an unnamed temporary file, read from its end."""
    frame_bytes = 4 * channels
    with tempfile.TemporaryFile(prefix=".kemra-", suffix=".f32") as spool:
        frames = 0
        for chunk in chunks:
            spool.write(memoryview(np.ascontiguousarray(chunk, dtype=np.float32)).cast("B"))
            frames += len(chunk)
        end = frames
        while end > 0:
            count = min(CHUNK_FRAMES, end)
            end -= count
            block = np.empty((count, channels), dtype=np.float32)
            spool.seek(end * frame_bytes)
            got = spool.readinto(memoryview(block).cast("B"))
            if got != block.nbytes:
                raise OSError(f"the reversing spool came back short ({got} of {block.nbytes} bytes)")
            yield block[::-1]


def _sped(chunks: Iterator[np.ndarray], ratio: Fraction, channels: int) -> Iterator[np.ndarray]:
    resampler = Resampler(ratio.numerator, ratio.denominator, channels)
    for chunk in chunks:
        out = resampler.process(np.ascontiguousarray(chunk))
        if len(out):
            yield out
    last = resampler.flush()
    if len(last):
        yield last


def _faded_in(chunks: Iterator[np.ndarray], length: int, curve: str) -> Iterator[np.ndarray]:
    position = 0
    for chunk in chunks:
        if position < length:
            count = min(len(chunk), length - position)
            chunk = np.array(chunk, dtype=np.float32)
            gains = fade_gains(np.arange(position, position + count), length, curve)
            chunk[:count] *= gains[:, np.newaxis]
        position += len(chunk)
        yield chunk


def _faded_out(chunks: Iterator[np.ndarray], length: int, curve: str, channels: int) -> Iterator[np.ndarray]:
    """Holds back the last `length` frames until the end is known, then fades them."""
    held = np.empty((0, channels), dtype=np.float32)
    for chunk in chunks:
        held = np.concatenate([held, chunk])
        if len(held) > length:
            yield held[:len(held) - length]
            held = held[len(held) - length:].copy()
    if len(held):
        back = np.arange(len(held) - 1, -1, -1)  # frames counted back from the last
        held = held * fade_gains(back, length, curve)[:, np.newaxis]
        yield held


def _padded(chunks: Iterator[np.ndarray], before: int, after: int, channels: int) -> Iterator[np.ndarray]:
    while before > 0:
        n = min(CHUNK_FRAMES, before)
        before -= n
        yield np.zeros((n, channels), dtype=np.float32)
    yield from chunks
    while after > 0:
        n = min(CHUNK_FRAMES, after)
        after -= n
        yield np.zeros((n, channels), dtype=np.float32)


def stream(chunks: Iterator[np.ndarray], edits: Edits, rate: int, channels: int) -> Iterator[np.ndarray]:
    """The stages after the trim over `chunks` (already trimmed)."""
    if edits.reverse:
        chunks = _reversed(chunks, channels)
    ratio = edits.speed_ratio()
    if ratio is not None:
        chunks = _sped(chunks, ratio, channels)
    if edits.silence_edits():
        chunks = silence_edited(
            chunks, channels, threshold_db=float(edits.silence_threshold), least=edits.silence_min.at(rate),
            margin=edits.silence_margin.at(rate) if edits.trim_silence else None,
            longest_pause=None if edits.shorten_pauses is None else edits.shorten_pauses.at(rate))
    if edits.fade_in is not None and edits.fade_in.at(rate) > 0:
        chunks = _faded_in(chunks, edits.fade_in.at(rate), edits.curve)
    if edits.fade_out is not None and edits.fade_out.at(rate) > 0:
        chunks = _faded_out(chunks, edits.fade_out.at(rate), edits.curve, channels)
    before = edits.pad_before.at(rate) if edits.pad_before is not None else 0
    after = edits.pad_after.at(rate) if edits.pad_after is not None else 0
    if before or after:
        chunks = _padded(chunks, before, after, channels)
    return chunks


class _Edited(ReaderView):
    """An AudioReader whose frames are the edited input; everything else is the reader's."""

    def __init__(self, reader: Any, edits: Edits) -> None:
        self._reader = reader
        rate = reader.sample_rate
        start = edits.start.at(rate) if edits.start is not None else 0
        self.frames = edits.frames(reader.frames, rate)
        # Trimmed silence and shortened pauses make the length an upper bound until the end.
        self.frames_estimated = bool(getattr(reader, "frames_estimated", False)) or edits.silence_edits()
        self.claimed_frames = None
        self.frames_read = 0
        self.integer_samples = False
        self._chunks = stream(_trimmed(reader.read, start, edits._stop(rate)), edits, rate, reader.channels)
        self._pending: list[np.ndarray] = []
        self._pending_frames = 0
        self._ended = False

    def read(self, frames: int, out: npt.NDArray[np.float32] | None = None,
             scratch: Any = None) -> npt.NDArray[np.float32]:
        while self._pending_frames < frames and not self._ended:
            chunk = next(self._chunks, None)
            if chunk is None:
                self._ended = True
                break
            if len(chunk):
                self._pending.append(chunk)
                self._pending_frames += len(chunk)
        count = min(frames, self._pending_frames)
        dest = take_pending(self._pending, count, self.channels, out)
        self._pending_frames -= count
        self.frames_read += count
        if self._ended and not self._pending_frames:
            # The length is now known for certain (a header may have claimed more than there was).
            self.frames = self.frames_read
        return dest

    def close(self) -> None:
        self._chunks.close()  # type: ignore[attr-defined]
        self._reader.close()

    def __exit__(self, *exc: object) -> None:
        self._chunks.close()  # type: ignore[attr-defined]
        self._reader.__exit__(*exc)


def edited(reader: Any, edits: Edits | None, name: str) -> Any:
    """`reader` itself when there is nothing to edit, else a view of it giving the edited frames.
    A trim that starts past the end of the file closes the reader and raises AudioError naming
    `name`."""
    if edits is None or not edits:
        return reader
    rate = reader.sample_rate
    if (problem := edits.problem(rate)) is not None:
        reader.close()
        raise AudioError(f"{name}: {problem}")
    if edits.start is not None and not getattr(reader, "frames_estimated", False) and \
            edits.start.at(rate) > reader.frames:
        frames = reader.frames
        reader.close()
        raise AudioError(f"{name}: the trim starts at {edits.start} ({edits.start.at(rate)} frames), past the "
                         f"end of the file ({frames} frames)")
    return _Edited(reader, edits)


def edit(audio: npt.ArrayLike, sample_rate: int, *, trim: str | None = None, duration: str | float | None = None,
         pad: str | None = None, fade_in: str | float | None = None, fade_out: str | float | None = None,
         curve: str = "linear", reverse: bool = False, speed: float | None = None, trim_silence: bool = False,
         shorten_pauses: str | float | None = None, silence_threshold: float = -50.0,
         silence_min: str | float = 0.01, silence_margin: str | float = 0.1) -> npt.NDArray[np.float32]:
    """The edits of `kemra process` over audio in memory: float32 (frames, channels) or (frames,)
    `audio` at `sample_rate`, trimmed, reversed, sped, silence-trimmed and pause-shortened, faded
    and padded (in that order) as a file of it would be; the same shape of array back. Times are
    seconds or `"4800f"` frames; `trim="START[:END]"`, `pad="BEFORE[:AFTER]"`; `shorten_pauses`
    is the longest pause kept, in milliseconds (or `"480f"` frames); `silence_threshold` in dBFS.
    ValueError for a bad argument."""
    edits = Edits.make(trim=trim, duration=duration, pad=pad, fade_in=fade_in, fade_out=fade_out, curve=curve,
                       reverse=reverse, speed=speed, trim_silence=trim_silence, shorten_pauses=shorten_pauses,
                       silence_threshold=silence_threshold, silence_min=silence_min,
                       silence_margin=silence_margin)
    array = np.array(audio, dtype=np.float32)  # a copy: the caller's array is never touched
    mono = array.ndim == 1
    if mono:
        array = array[:, np.newaxis]
    if array.ndim != 2 or array.shape[1] < 1:
        raise ValueError(f"expected audio of shape (frames, channels) or (frames,), got {array.shape}")
    if isinstance(sample_rate, bool) or not isinstance(sample_rate, (int, np.integer)) or sample_rate < 1:
        raise ValueError(f"sample_rate must be a whole number of Hz above 0, not {sample_rate!r}")
    rate = int(sample_rate)
    if (problem := edits.problem(rate)) is not None:
        raise ValueError(problem)
    position = 0

    def read(frames: int) -> np.ndarray:
        nonlocal position
        chunk = array[position:position + frames]
        position += len(chunk)
        return chunk

    start = edits.start.at(rate) if edits.start is not None else 0
    pieces = list(stream(_trimmed(read, start, edits._stop(rate)), edits, rate, array.shape[1]))
    result = np.concatenate(pieces) if pieces else np.empty((0, array.shape[1]), dtype=np.float32)
    return result[:, 0] if mono else result
