# SPDX-License-Identifier: BSD-3-Clause
"""Pitch and tempo changes (Signalsmith Stretch, through the `python-stretch` package), streamed.

python-stretch offers one call, over a whole signal: it starts the stretcher afresh, runs it over
the signal and its latency, and resets it. Its output depends on where a signal is cut into calls,
so `Stretcher` cuts the stream on a schedule of its own, never the caller's chunks: segments of
`segment_frames` input frames (SEGMENT_SECONDS at the stream's rate), each run in one call with
`context_frames` of the input on either side of it (CONTEXT_SECONDS), and joined to its neighbour
by a linear crossfade over the middle half-context either side of their common edge (where both
calls are clear of their own cut edges), the later call's output moved by at most SEARCH_SECONDS
to line up with the earlier's (each call starts its phases afresh). The output is therefore the same bits however the input
is fed, and memory stays at about one segment whatever the length of the stream.

Length rule: n input frames give `stretched_frames(n, tempo)` = floor(n / tempo + 1/2) output
frames (the library's own end is trimmed, or padded with silence, to that count).
Latency: a segment's output is given once the input reaches the segment's end plus its context,
and the last segment's at `flush()`; an input no longer than one segment comes out whole at the
flush, the same bits as one call of the library over it.

`kemra process --pitch/--tempo` changes the input before the chain (`stretched`), as `--rate`
does: the chain's times (delays, reverb tails) and frequencies stay as set in the output, and the
levels, the loudness landing and the true-peak limiter see what is written.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy.typing as npt

from ..errors import AudioError
from .encodings import SEMITONES_RANGE, STRETCH_MISSING, TEMPO_RANGE
from .io import ReaderView, checked_frames, take_pending

# Imported where used: python-stretch is an optional extra (`augment`), loaded only when a pitch
# or tempo change is asked for.

__all__ = ["MISSING", "SEGMENT_SECONDS", "CONTEXT_SECONDS", "SEMITONES_RANGE", "TEMPO_RANGE", "Stretcher",
           "stretch", "stretched", "stretched_frames"]

MISSING = STRETCH_MISSING
SEGMENT_SECONDS = 20.0  # input per call of the library
CONTEXT_SECONDS = 0.25  # input given on either side of a segment: two of the library's analysis blocks
SEARCH_SECONDS = 0.02  # how far a segment's output may move to line up with the one before
SEED = 0  # the library's phase randomisation is seeded, so that a run repeats to the bit


def stretched_frames(frames: int, tempo: float) -> int:
    """The length of `frames` frames played `tempo` times as fast: frames / tempo, rounded half up."""
    return int(math.floor(frames / tempo + 0.5))


def _library() -> Any:
    try:
        from python_stretch import Signalsmith  # type: ignore[import-untyped, import-not-found, unused-ignore]
    except ImportError:
        raise AudioError(MISSING) from None
    return Signalsmith


def _number(value: Any, name: str, low: float, high: float) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)) \
            or not low <= float(value) <= high:  # also refuses nan
        raise ValueError(f"{name} must be a number from {low:g} to {high:g}, not {value!r}")
    return float(value)


def _whole(value: Any, name: str, low: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < low:
        raise ValueError(f"{name} must be a whole number of at least {low}, not {value!r}")
    return int(value)


class Stretcher:
    """Streaming pitch (`semitones`) and tempo (`tempo` times as fast) change of float32
    (frames, channels) audio at `sample_rate`.

    `process(chunk)` returns what is ready (often nothing: output comes a segment at a time),
    `flush()` the rest; the output concatenated is the same bits for every way of cutting the input
    into chunks, and `stretched_frames(frames fed, tempo)` frames long. `reset()` starts a new
    stream. Raises AudioError (one line naming the extra to install) without python-stretch.
    """

    def __init__(self, sample_rate: int, channels: int, *, semitones: float = 0.0, tempo: float = 1.0,
                 segment_frames: int | None = None, context_frames: int | None = None) -> None:
        self.sample_rate = _whole(sample_rate, "sample_rate", 1)
        self.channels = _whole(channels, "channels", 1)
        self.semitones = _number(semitones, "semitones", *SEMITONES_RANGE)
        self.tempo = _number(tempo, "tempo", *TEMPO_RANGE)
        self._library = _library()
        segment = round(SEGMENT_SECONDS * self.sample_rate) if segment_frames is None else segment_frames
        context = math.ceil(CONTEXT_SECONDS * self.sample_rate) if context_frames is None else context_frames
        self.segment_frames = _whole(segment, "segment_frames", 2)
        self.context_frames = _whole(context, "context_frames", 2)
        if 2 * self.context_frames > self.segment_frames:
            raise ValueError("context_frames must be at most half of segment_frames")
        self.reset()

    @property
    def latency_frames(self) -> int:
        """Input frames fed, at most, before the output of the first of them comes out (short of a
        flush): a segment and its context."""
        return self.segment_frames + self.context_frames

    def reset(self) -> None:
        """Forget everything fed so far."""
        self._pieces: list[npt.NDArray[np.float32]] = []  # input held, from _held_start on
        self._held_start = 0
        self.frames_in = 0
        self.frames_out = 0
        self._next = 0  # the next segment to run
        self._tail: npt.NDArray[np.float32] | None = None  # the last segment's output over the next crossfade

    def _out(self, frame: int) -> int:
        return stretched_frames(frame, self.tempo)

    def _run(self, audio: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        """One call of the library over `audio`: about len(audio) / tempo frames, aligned with it."""
        if not len(audio):
            return np.zeros((0, self.channels), dtype=np.float32)
        stretcher = self._library.Stretch(SEED)
        stretcher.preset(self.channels, float(self.sample_rate))
        if self.semitones:
            stretcher.setTransposeSemitones(self.semitones)
        stretcher.timeFactor = self.tempo
        return np.ascontiguousarray(np.asarray(stretcher.process(np.ascontiguousarray(audio.T)),
                                               dtype=np.float32).T)

    def _input(self, start: int, end: int) -> npt.NDArray[np.float32]:
        """Input frames [start, end) (cut short at what was fed), all held."""
        if len(self._pieces) > 1:
            self._pieces = [np.concatenate(self._pieces)]
        held = self._pieces[0] if self._pieces else np.zeros((0, self.channels), dtype=np.float32)
        return held[start - self._held_start:end - self._held_start]

    def _let_go(self, before: int) -> None:
        if self._pieces and before > self._held_start:
            self._pieces = [self._pieces[0][before - self._held_start:].copy()]
            self._held_start = before

    def _segment(self, last: bool) -> npt.NDArray[np.float32]:
        """Runs the next segment; the output it completes."""
        k, size, context = self._next, self.segment_frames, self.context_frames
        start, end = k * size, (k + 1) * size
        low, high = max(0, start - context), self.frames_in if last else end + context
        result = self._run(self._input(low, high))
        offset = self._out(low)  # where the call's output starts in the stream's output
        if self._tail is not None:
            offset -= self._lag(result, offset)

        def part(a: int, b: int) -> npt.NDArray[np.float32]:  # the call's output over [a, b), padded with silence
            piece = np.zeros((b - a, self.channels), dtype=np.float32)
            got = result[max(0, a - offset):max(0, b - offset)]
            piece[:len(got)] = got
            return piece

        pieces = []
        begin = self.frames_out
        if self._tail is not None:  # the crossfade from the previous segment
            fade_end = self._out(start + context // 2)
            count = fade_end - begin
            weight = ((np.arange(count, dtype=np.float32) + np.float32(0.5)) / np.float32(count))[:, None]
            pieces.append(self._tail * (np.float32(1.0) - weight) + part(begin, fade_end) * weight)
            begin = fade_end
        if last:
            finish = self._out(self.frames_in)
            self._tail = None
        else:
            finish = self._out(end - context // 2)
            self._tail = part(finish, self._out(end + context // 2))
        pieces.append(part(begin, finish))
        self._next += 1
        self._let_go((self._next * size) - context)
        out = np.concatenate(pieces) if len(pieces) > 1 else pieces[0]
        self.frames_out += len(out)
        return out

    def _lag(self, result: npt.NDArray[np.float32], offset: int) -> int:
        """How far to move this call's output so that it lines up with the previous call's over
        their crossfade: the two start their phases afresh, and faded unaligned they cancel where
        they are out of phase. The move is at most SEARCH_SECONDS either way (a period of 25 Hz
        and above fits in the search, so each steady tone finds its match), relative to where the
        schedule puts it, so moves never add up along the stream."""
        tail = self._tail
        assert tail is not None
        reach = min(math.ceil(SEARCH_SECONDS * self.sample_rate), self.context_frames // 4)
        begin = self.frames_out
        count = len(tail)
        if not count or not reach:
            return 0
        lo = begin - reach - offset
        wide = np.zeros((count + 2 * reach, self.channels), dtype=np.float64)
        got = result[max(0, lo):max(0, lo + len(wide))]
        wide[max(0, -lo):max(0, -lo) + len(got)] = got
        size = 1 << (len(wide) + count - 1).bit_length()
        spectrum = np.zeros(size // 2 + 1, dtype=np.complex128)
        for c in range(self.channels):
            spectrum += np.fft.rfft(wide[:, c], size) * np.conj(np.fft.rfft(tail[:, c].astype(np.float64), size))
        products = np.fft.irfft(spectrum, size)[:2 * reach + 1]  # lag -reach .. reach
        power = np.cumsum(np.concatenate([[0.0], (wide ** 2).sum(axis=1)]))
        energy = power[count:count + 2 * reach + 1] - power[:2 * reach + 1]
        score = products / np.sqrt(energy + 1e-30)
        return int(np.argmax(score)) - reach

    def process(self, chunk: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        """The output that `chunk` completes, float32 (frames, channels)."""
        data = checked_frames(chunk, self.channels)
        if len(data):
            self._pieces.append(data.copy())
            self.frames_in += len(data)
        done = []
        while self.frames_in >= (self._next + 1) * self.segment_frames + self.context_frames:
            done.append(self._segment(last=False))
        return self._joined(done)

    def flush(self) -> npt.NDArray[np.float32]:
        """The rest of the output; afterwards the total is stretched_frames(frames fed, tempo)."""
        done = []
        size, last = self.segment_frames, False
        while not last and self._next * size < self.frames_in:
            # A remainder shorter than half the context past a segment's end joins that segment,
            # so that a crossfade never runs past the end of the stream.
            last = (self._next + 1) * size + self.context_frames // 2 >= self.frames_in
            done.append(self._segment(last))
        self._pieces, self._held_start = [], self.frames_in
        return self._joined(done)

    def _joined(self, pieces: list[npt.NDArray[np.float32]]) -> npt.NDArray[np.float32]:
        if not pieces:
            return np.zeros((0, self.channels), dtype=np.float32)
        return pieces[0] if len(pieces) == 1 else np.concatenate(pieces)


def stretch(audio: npt.ArrayLike, sample_rate: int, *, semitones: float = 0.0,
            tempo: float = 1.0) -> npt.NDArray[np.float32]:
    """float32 (frames, channels) `audio` shifted by `semitones` and played `tempo` times as fast:
    what a Stretcher fed it and flushed gives, stretched_frames(len(audio), tempo) frames."""
    data = np.asarray(audio, dtype=np.float32)
    if data.ndim != 2:
        raise ValueError(f"expected audio of shape (frames, channels), got {data.shape}")
    stretcher = Stretcher(sample_rate, data.shape[1], semitones=semitones, tempo=tempo)
    return np.concatenate([stretcher.process(data), stretcher.flush()])


class _Stretched(ReaderView):
    """An AudioReader whose chunks come out shifted in pitch and tempo; everything else is the
    reader's. The input is read on the package's one read schedule (CHUNK_FRAMES)."""

    def __init__(self, reader: Any, semitones: float, tempo: float, read_frames: int) -> None:
        self._reader = reader
        self._stretcher = Stretcher(reader.sample_rate, reader.channels, semitones=semitones, tempo=tempo)
        self._read_frames = read_frames
        self.frames = stretched_frames(reader.frames, tempo)
        claimed = reader.claimed_frames
        self.claimed_frames = None if claimed is None else stretched_frames(claimed, tempo)
        self.frames_read = 0
        self.integer_samples = False  # changed, so no longer the file's own integers
        self._pending: list[npt.NDArray[np.float32]] = []
        self._pending_frames = 0
        self._ended = False

    def _more(self) -> None:
        chunk = self._reader.read(self._read_frames)
        if len(chunk):
            out = self._stretcher.process(chunk)
        else:
            out, self._ended = self._stretcher.flush(), True
        if len(out):
            self._pending.append(out)
            self._pending_frames += len(out)

    def read(self, frames: int, out: npt.NDArray[np.float32] | None = None,
             scratch: Any = None) -> npt.NDArray[np.float32]:
        while self._pending_frames < frames and not self._ended:
            self._more()
        count = min(frames, self._pending_frames)
        dest = take_pending(self._pending, count, self.channels, out)
        self._pending_frames -= count
        self.frames_read += count
        return dest

    def close(self) -> None:
        self._reader.close()


def stretched(reader: Any, semitones: float, tempo: float, name: str, read_frames: int) -> Any:
    """`reader` shifted by `semitones` and played `tempo` times as fast (itself when neither
    changes anything)."""
    if not semitones and tempo == 1.0:
        return reader
    try:
        return _Stretched(reader, semitones, tempo, read_frames)
    except (ValueError, AudioError) as exc:
        reader.close()
        raise AudioError(f"{name}: {exc}") from None
